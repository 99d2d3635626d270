#pragma once

#include <QtGlobal>

#include <cstddef>
#include <optional>

struct tcp_info;

// What the client's system showed at one moment of an answer sent to it.
struct StallSample
{
    // On a monotonic clock.
    qint64 atMs = 0;
    // What the client's system acknowledged.
    qint64 acknowledged = 0;
    // The right edge of the window it offers: what it acknowledged plus the
    // room it announces, which moves on only when the client reads. -1 when
    // the system does not tell the window.
    qint64 windowEdge = -1;
    // Whether a probe of the client's shut window, or a retransmission,
    // waits for the client's system to answer it. Taken to wait when the
    // system does not tell.
    bool awaitingAnswer = true;

    // What a TCP_INFO answer of `length` bytes tells; nothing when it is too
    // short to tell the acknowledged bytes. The window is told from Linux
    // 5.4 on (tcpi_snd_wnd); an older kernel's shorter answer leaves the
    // edge at -1, and stalled() then gives no client more than the send
    // time-out.
    static std::optional<StallSample> fromTcpInfo(const tcp_info &info, std::size_t length, qint64 atMs);
};

// Whether a client that is sent an answer still takes it, decided from
// samples taken now and then. Progress is a byte acknowledged or a window
// edge beyond the furthest one seen. The acknowledged bytes alone stall for
// long at a reader's pace: once its receive buffer is full, the client's
// system announces room only after the reader freed a good part of it, and
// this side's system, which backs off while the window is shut (zero-window
// probes, and retransmissions of what the client had to drop for want of
// memory), sends again only at its next, ever later try. The window's edge
// moves with the client's reading, at the announcement, whatever this
// side's back-off.
class StallDecision
{
public:
    // From now on, stalled() measures from this sample.
    void start(const StallSample &sample);

    // Whether the client has taken no byte for `timeoutMs`, or, while its
    // system answers everything this side sends and only offers no room,
    // for `shutWindowTimeoutMs`; it notes the progress seen since the last
    // sample.
    bool stalled(const StallSample &sample, qint64 timeoutMs, qint64 shutWindowTimeoutMs);

private:
    qint64 m_acknowledgedMark = 0;
    qint64 m_edgeMark = -1;
    qint64 m_progressAtMs = 0;
    int m_unansweredChecks = 0;
};
