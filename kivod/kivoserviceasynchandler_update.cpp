// The once-a-second update trigger and the handling of a run's outcome.
//
// Not in service yet: the handler's timer ticks and its connectivity
// signals arrive here, but no update run is started. The trigger (due slot,
// network wait with its time-out, the "updater" thread and the outcome
// handlers) comes with the update run itself.

#include "kivod/kivoserviceasynchandler.h"

#include <QTimerEvent>

void KivoServiceAsyncHandler::timerEvent(QTimerEvent *event)
{
    Q_UNUSED(event)
}

void KivoServiceAsyncHandler::requestUpdate()
{
}

void KivoServiceAsyncHandler::onNetworkingEnabledChanged()
{
}

void KivoServiceAsyncHandler::onFailedToConnect()
{
}

void KivoServiceAsyncHandler::runUpdate()
{
}
