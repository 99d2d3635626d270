/*
 * Puts a timer on each watched reply that, once a window, compares the bytes RequestProgress moved
 * against a floor. A reply that falls short is given up.
 */
#include "common/net/ratefloor.h"

#include "common/net/requestprogress.h"

#include <QNetworkReply>
#include <QTimer>

RateFloor::RateFloor(int windowMsecs, qint64 bytesPerSecond)
    : m_windowMsecs(windowMsecs < 1 ? DefaultWindowMsecs : windowMsecs)
    , m_bytesPerSecond(bytesPerSecond < 1 ? DefaultBytesPerSecond : bytesPerSecond)
{
}

qint64 RateFloor::bytesPerWindow() const
{
    // The defaults give 1024 * 60000 / 1000 = 61440 bytes. 100 B/s over a 5 ms window rounds to 0
    // and is raised to 1.
    return qMax<qint64>(1, m_bytesPerSecond * m_windowMsecs / 1000);
}

void RateFloor::watch(QNetworkReply *reply, RequestProgress *progress, std::function<void(qint64)> tooSlow) const
{
    const qint64 floor = bytesPerWindow();
    // Parented to the reply, so the timer goes when the reply is destroyed.
    auto *check = new QTimer(reply);
    QObject::connect(check, &QTimer::timeout, reply, [reply, check, progress, floor, tooSlow] {
        if (reply->isFinished()) {
            check->stop();
            return;
        }
        // Counted per window, not since the start, so a fast start does not
        // carry a stalled rest.
        const qint64 moved = progress->takeMoved();
        if (moved >= floor)
            return;
        // Stopped first, so no later window fires for a reply being given up.
        check->stop();
        if (tooSlow)
            tooSlow(moved);
        RequestProgress::giveUp(reply);
    });
    QObject::connect(reply, &QNetworkReply::finished, check, &QTimer::stop);
    check->start(m_windowMsecs);
}
