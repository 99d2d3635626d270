// The once-a-second update trigger and the handling of a run's outcome.
//
// The tick asks the store for the next slot; a due slot brings the named
// Wi-Fi network up (or waits for it, at most networkWaitTimeout()) and then
// runs one Updater on the reused thread named "updater". The outcome of the
// run is handled on that thread, inside the Updater's emission: the next
// slot is stored and the connection released before the run's last state
// change is queued to the main thread, so the subscriber hears of the end
// only after that.
//
// One trigger state at a time: idle, waiting for the network (the waiting
// flag), running (the update thread runs).

#include "kivod/kivoserviceasynchandler.h"

#include "common/clock.h"
#include "common/report/raven.h"
#include "common/settings/settingsfile.h"
#include "connectivity/connectivitymanager.h"
#include "platform/platformoperations.h"
#include "syncmodel/updatescheduler.h"
#include "syncmodel/updateslot.h"
#include "serversync/updater.h"
#include "store/storelock.h"

#include <QDebug>
#include <QStringList>
#include <QTimer>
#include <QTimerEvent>

#include <atomic>

namespace {

std::atomic<int> tickIntervalMs{KivoServiceAsyncHandler::DefaultTickIntervalMs};
std::atomic<int> networkWaitTimeoutMs{KivoServiceAsyncHandler::DefaultNetworkWaitTimeoutMs};
std::atomic<int> scheduledStartDelayMs{KivoServiceAsyncHandler::DefaultScheduledStartDelayMs};

void setWait(std::atomic<int> &wait, int msecs, int defaultMsecs)
{
    wait = msecs < 0 ? defaultMsecs : msecs;
}

// When the slot's run starts and what it is:
// "2026-12-17 21:40:00 (in 3600 s, urgent meta)". A first start runs no
// slot but one asked for, so an automatic one is said to wait for that.
QString nextRunText(const UpdateSlot &slot)
{
    if (!slot.isValid())
        return QStringLiteral("not scheduled");
    const qint64 secs = qMax<qint64>(0, (Clock::now().msecsTo(slot.datetime()) + 999) / 1000);
    QString text = QStringLiteral("%1 (in %2 s, %3 %4)")
                           .arg(slot.datetime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")))
                           .arg(secs)
                           .arg(slot.groupTypeMarker(false), UpdateSlot::typeToString(slot.type()));
    if (!slot.isManual() && SettingsFile().value(SettingKeys::kIsFirstRun))
        text += QStringLiteral(", once an update is asked for: a first start runs no other");
    return text;
}

// The run's last line: when the next one starts.
void logNextRun(DataManager *store)
{
    qInfo().noquote() << QStringLiteral("Next update run at %1").arg(nextRunText(store->scheduledUpdateSlot()));
}

// The settings an update run needs and lacks: a screen code, or else the
// codes and network to register one with; and the server to ask, which
// without apiRoot is one that never answers.
QString lackingSettings(DataManager *store)
{
    QStringList toRegister;
    if (store->productCode().isEmpty())
        toRegister << QStringLiteral("productCode");
    if (store->showcaseCode().isEmpty())
        toRegister << QStringLiteral("showcaseCode");
    if (store->wifiNetwork().isEmpty())
        toRegister << QStringLiteral("wifiNetwork");
    QString text = QStringLiteral("the settings lack screenCode");
    if (!toRegister.isEmpty())
        text += QStringLiteral(", and %1 to register the screen with").arg(toRegister.join(QStringLiteral(", ")));
    QStringList server;
    const SettingsFile settings;
    if (settings.value(SettingKeys::kApiRoot).trimmed().isEmpty())
        server << QStringLiteral("apiRoot");
    if (settings.value(SettingKeys::kApiToken).isEmpty())
        server << QStringLiteral("apiToken");
    if (!server.isEmpty())
        text += QStringLiteral("; %1 unset too").arg(server.join(QStringLiteral(", ")));
    return text;
}

} // namespace

void KivoServiceAsyncHandler::setTickInterval(int msecs)
{
    setWait(tickIntervalMs, msecs, DefaultTickIntervalMs);
}

int KivoServiceAsyncHandler::tickInterval()
{
    return tickIntervalMs;
}

void KivoServiceAsyncHandler::setNetworkWaitTimeout(int msecs)
{
    setWait(networkWaitTimeoutMs, msecs, DefaultNetworkWaitTimeoutMs);
}

int KivoServiceAsyncHandler::networkWaitTimeout()
{
    return networkWaitTimeoutMs;
}

void KivoServiceAsyncHandler::setScheduledStartDelay(int msecs)
{
    setWait(scheduledStartDelayMs, msecs, DefaultScheduledStartDelayMs);
}

int KivoServiceAsyncHandler::scheduledStartDelay()
{
    return scheduledStartDelayMs;
}

void KivoServiceAsyncHandler::timerEvent(QTimerEvent *event)
{
    Q_UNUSED(event)
    ++m_ticks;
    DataManager *store = dataManager();

    if (!store->isUpdating()) {
        const UpdateSlot slot = store->scheduledUpdateSlot();
        const bool firstRun = SettingsFile().value(SettingKeys::kIsFirstRun);
        if (firstRun && (!slot.isManual() || !slot.isValid())) {
            // Once for each slot put aside: a first start may wait for days
            // until a run is asked for, and the card keeps the log.
            const QString putAside = slot.toString();
            if (m_slotPutAside != putAside) {
                m_slotPutAside = putAside;
                qInfo().noquote() << QStringLiteral("First update should be manual. Update canceled. The slot "
                                                    "%1 waits until an update is asked for")
                                             .arg(slot.isValid() ? slot.toReadableString()
                                                                 : QStringLiteral("(none scheduled)"));
            }
            return;
        }
        m_slotPutAside.reset();
        // An invalid date-time is 0 ms away: due.
        if (Clock::now().msecsTo(slot.datetime()) <= 0)
            requestUpdate();
    }

    // Once the connection is up the run is on its way, however long the
    // connection took.
    if (m_waitingForNetwork && !m_runStartPending && Clock::steadyMsecs() - m_networkWaitStartMs > networkWaitTimeout())
        networkWaitTimedOut();
}

void KivoServiceAsyncHandler::networkWaitTimedOut()
{
    // A settings subscription on an RPC worker may end the wait meanwhile.
    if (!m_waitingForNetwork.exchange(false))
        return;
    DataManager *store = dataManager();
    store->recordEvent(kivara::EventType::UPDATE_FAILED, 0);
    countFailedAttempt();
    store->setErrors(kivara::Errors::HAVE_NO_NETWORK);
    rescheduleRetry(UpdateScheduler::NetworkConnectionHangsUp);
    qWarning().noquote() << QStringLiteral("Could not connect to network \"%1\" within %2 ms - the update run fails; "
                                           "next try at %3")
                                    .arg(store->wifiNetwork())
                                    .arg(networkWaitTimeout())
                                    .arg(nextRunText(store->scheduledUpdateSlot()));
    m_connectivityManager->cancel();
}

void KivoServiceAsyncHandler::requestUpdate()
{
    if (m_waitingForNetwork || m_updateThread.isRunning())
        return;

    DataManager *store = dataManager();
    if (store->isReadOnly()) {
        // Nothing a run brings could be kept, not even the deletion of what
        // it reported: it fails before it brings the network up or asks the
        // server, and is tried again as a failed run is.
        rescheduleRetry(UpdateScheduler::UpdateFailed);
        qWarning().noquote() << QStringLiteral("Update run failed: the store is read-only (its card's file system "
                                               "is) - next try at %1")
                                        .arg(nextRunText(store->scheduledUpdateSlot()));
        return;
    }
    if (!store->settingsValid()) {
        // Said once per try: the try moves the slot on. The store keeps
        // slots to the second, and the slot of a request made this very
        // second may come back, due at once: the next tick's try says it.
        store->rescheduleUpdate(UpdateScheduler::SettingsInvalid);
        const UpdateSlot next = store->scheduledUpdateSlot();
        if (Clock::now().msecsTo(next.datetime()) > 0) {
            qWarning().noquote() << QStringLiteral("Update run not started: %1 - next try at %2")
                                            .arg(lackingSettings(store), nextRunText(next));
        }
        return;
    }

    const QString network = store->wifiNetwork();
    if (!network.isEmpty() && m_connectivityManager->isConnectedToNetwork(network)) {
        qDebug() << "already connected";
        runUpdate();
        return;
    }

    const int wait = ++m_networkWait;
    m_runStartPending = false;
    m_networkWaitStartMs = Clock::steadyMsecs();
    m_waitingForNetwork = true;
    if (network.isEmpty()) {
        // Nothing to connect to: the wait ends as a failed attempt.
        qWarning() << "Cannot start update - wifi network setting is empty" << "- the update run fails after"
                   << networkWaitTimeout() << "ms and is tried again later";
        return;
    }

    // Blocks while the connection is tried, possibly for longer than the
    // wait may last. A connection that came up in the end gets its run: the
    // time-out test of this very tick, which follows before the connection's
    // notification arrives, must not take the wait for a failed one.
    m_connectivityManager->enableNetworking(network, true);
    if (wait == m_networkWait && m_waitingForNetwork && m_connectivityManager->isConnectedToNetwork(network))
        startRunOnceConnected();
}

void KivoServiceAsyncHandler::onNetworkingEnabledChanged()
{
    if (!m_connectivityManager->isNetworkingEnabled()) {
        qInfo() << "Networking disabled";
        // Without the connection the wait may time out again.
        m_runStartPending = false;
        return;
    }
    qInfo() << "Networking enabled";
    startRunOnceConnected();
}

void KivoServiceAsyncHandler::startRunOnceConnected()
{
    if (!m_waitingForNetwork || m_runStartPending)
        return;
    m_runStartPending = true;

    if (dataManager()->scheduledUpdateSlot().isManual()) {
        qInfo() << "Manual update starts with no delay";
        runUpdate();
        return;
    }

    qInfo() << "Non-manual update starts after 10secs";
    const int wait = m_networkWait;
    QTimer::singleShot(scheduledStartDelay(), Qt::CoarseTimer, this, [this, wait] {
        // The wait may have ended meanwhile (a settings subscription, a
        // failed connection, a run already started) or a new one begun.
        if (!m_waitingForNetwork || wait != m_networkWait) {
            qDebug() << "The wait for the network ended before the delayed update start";
            return;
        }
        runUpdate();
    });
}

void KivoServiceAsyncHandler::onFailedToConnect()
{
    if (m_waitingForNetwork.exchange(false))
        rescheduleRetry(UpdateScheduler::NetworkConnectionFailed);
}

void KivoServiceAsyncHandler::rescheduleRetry(UpdateScheduler::RescheduleUpdateReason reason)
{
    // A first start runs only manual slots, and its attempt was one: the
    // retry after a failure must be manual as well, or the tick would turn
    // it away until someone asks again.
    const bool firstRun = SettingsFile().value(SettingKeys::kIsFirstRun);
    dataManager()->rescheduleUpdate(UpdateScheduler::retryReason(reason, firstRun));
}

void KivoServiceAsyncHandler::runUpdate()
{
    m_waitingForNetwork = false;
    if (m_updateThread.isRunning())
        return;
    // What was asked for before this run is what this run does.
    m_updateAskedDuringRun = false;

    const WifiNetwork network =
            m_connectivityManager->hasActiveNetwork() ? m_connectivityManager->activeNetwork() : WifiNetwork();
    setReportTag(QStringLiteral("mac"), m_connectivityManager->hwAddress());
    setReportTag(QStringLiteral("wifi"), network.name);
    setReportTag(QStringLiteral("bssid"), network.hardwareAddress);
    qapp_raven_send_all_pending();

    auto *updater = new Updater(nullptr);
    connect(updater, &Updater::stateChanged, this, &KivoServiceAsyncHandler::updaterStateChanged,
            Qt::QueuedConnection);
    connect(updater, &Updater::updateStatus, this, &KivoServiceAsyncHandler::updaterStatusChanged,
            Qt::QueuedConnection);
    connect(updater, &Updater::finished, updater, [this, updater] { onUpdateFinished(updater); },
            Qt::DirectConnection);
    connect(updater, &Updater::failed, updater, [this, updater] { onUpdateFailed(updater); },
            Qt::DirectConnection);
    connect(updater, &Updater::updateInvalidated, updater, [this, updater] { onUpdateInvalidated(updater); },
            Qt::DirectConnection);
    connect(&m_updateThread, &QThread::started, updater, &Updater::run, Qt::QueuedConnection);
    // A run cut short by the daemon's stop goes with its thread as well.
    connect(&m_updateThread, &QThread::finished, updater, &QObject::deleteLater, Qt::DirectConnection);

    updater->moveToThread(&m_updateThread);
    m_updateThread.setObjectName(QStringLiteral("updater"));
    m_updateThread.start();
}

void KivoServiceAsyncHandler::onUpdateFinished(Updater *updater)
{
    DataManager *store = dataManager();
    if (!store->isMainComputer())
        m_connectivityManager->disableNetworking();
    store->rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
    SettingsFile().save(SettingsChange().set(SettingKeys::kFirstUpdate, false).set(SettingKeys::kIsFirstRun, false),
                        SettingsFile::Keep);
    runTimeCorrectionTask();
    store->setUpdateRetriesCount(0);
    m_connectivityManager->cleanupSystemResources();
    rescheduleAskedUpdate();
    logNextRun(store);
    endRun(updater);
}

void KivoServiceAsyncHandler::onUpdateFailed(Updater *updater)
{
    DataManager *store = dataManager();
    const bool noInfoFromServer = (store->getAllErrors() & kivara::Errors::NO_INFO_FROM_SERVER) != 0;
    rescheduleRetry(UpdateScheduler::UpdateFailed);
    if (store->hasProductInfo() || noInfoFromServer) {
        store->setUpdateRetriesCount(0);
        if (noInfoFromServer) {
            sentServicePropertyChanged(kivara::DataKey::INFO);
            sentServicePropertyChanged(kivara::DataKey::GROUP);
        }
    } else {
        countFailedAttempt();
    }
    if (!store->isMainComputer())
        m_connectivityManager->disableNetworking();
    m_connectivityManager->cleanupSystemResources();
    rescheduleAskedUpdate();
    logNextRun(store);
    endRun(updater);
}

void KivoServiceAsyncHandler::onUpdateInvalidated(Updater *updater)
{
    // The run is asked for again soon; the connection stays up for it. On a
    // first start the run was a manual one and the first start is not over:
    // the restart must be manual as well, or the tick would turn it away.
    DataManager *store = dataManager();
    rescheduleRetry(UpdateScheduler::UpdateInvalidated);
    store->setUpdateRetriesCount(0);
    rescheduleAskedUpdate();
    logNextRun(store);
    endRun(updater);
}

void KivoServiceAsyncHandler::rescheduleAskedUpdate()
{
    if (!m_updateAskedDuringRun.exchange(false))
        return;
    qInfo() << "An update was asked for during the run; it follows now";
    dataManager()->rescheduleUpdate(UpdateScheduler::UpdateRequested);
}

void KivoServiceAsyncHandler::endRun(Updater *updater)
{
    m_updateThread.quit();
    updater->deleteLater();
}

void KivoServiceAsyncHandler::countFailedAttempt()
{
    // One step: a settings update on an RPC worker resets the count, and
    // its reset must not fall between the read and the write.
    StoreLock lock;
    DataManager *store = dataManager();
    store->setUpdateRetriesCount(store->updateRetriesCount() + 1);
}
