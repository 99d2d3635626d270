#pragma once

#include <QtGlobal>

#include <functional>

class QNetworkReply;
class RequestProgress;

// The least a request must move to be a working link. A request slower than
// 1 KiB/s for a whole minute would take days for a content file and is no
// working link for an answer or a report either; the next link or a later
// retry does better. A slow link that keeps moving is never cut off: only
// a whole window below the floor ends a request. Bytes sent (as far as the
// peer acknowledged them) and received both count, as RequestProgress
// counts them.
class RateFloor
{
public:
    static constexpr int DefaultWindowMsecs = 60000;
    static constexpr qint64 DefaultBytesPerSecond = 1024;

    RateFloor() = default;
    // A value below 1 stands for its default.
    RateFloor(int windowMsecs, qint64 bytesPerSecond);

    int windowMsecs() const { return m_windowMsecs; }
    qint64 bytesPerSecond() const { return m_bytesPerSecond; }
    // At least one byte a window, however short the window.
    qint64 bytesPerWindow() const;

    // Checks reply once a window, from now until it finishes. A window that
    // moved fewer than bytesPerWindow() calls tooSlow with what it moved,
    // then gives the request up (RequestProgress::giveUp). The check is a
    // child of reply and goes with it.
    void watch(QNetworkReply *reply, RequestProgress *progress, std::function<void(qint64 moved)> tooSlow) const;

private:
    int m_windowMsecs = DefaultWindowMsecs;
    qint64 m_bytesPerSecond = DefaultBytesPerSecond;
};
