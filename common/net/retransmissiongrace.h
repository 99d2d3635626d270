#pragma once

#include <QtGlobal>

#include <cstddef>
#include <optional>

struct tcp_info;

// What a TCP connection's system tells of its retransmission timer, read
// through TCP_INFO.
struct RetransmissionState
{
    // Segments sent and not acknowledged.
    qint64 unacknowledged = 0;
    // Retransmissions by the timer since the last acknowledgement of new
    // data, and how often the timer was doubled for them.
    int retransmits = 0;
    int backoff = 0;
    // The timer's current length, doubled as often as backoff says (Linux
    // reports icsk_rto, which its timer doubles at each expiry).
    qint64 timeoutMsecs = 0;
    // Since the last segment with data left (a retransmission too), and
    // since the last acknowledgement came.
    qint64 sinceDataSentMsecs = 0;
    qint64 sinceAcknowledgementMsecs = 0;
    // The round trip as the connection measured it: from the
    // acknowledgements of what it sent, and from what it received (a
    // receiver's estimate, which includes the queue of a weak downlink);
    // 0 when not measured.
    qint64 roundTripMsecs = 0;
    qint64 receivingRoundTripMsecs = 0;

    // Nothing when the answer is too short to tell the timer.
    static std::optional<RetransmissionState> fromTcpInfo(const tcp_info &info, std::size_t length);
};

// How long a request whose data stopped moving is given before its link is
// taken for dead, beyond its inactivity time-out.
//
// A link that comes back is not a dead link. After an outage TCP sends again
// only at its retransmission timer, which doubles at each try: on a weak
// link whose deep queue makes the round trip seconds long, the timer is
// several seconds to start with, and after an outage of a few seconds the
// first acknowledgement comes well after the link is back, later than any
// inactivity time-out of seconds. Only a link that stays dead must end the
// request, and the rate floor of the clients ends that one in any case
// (within about two of its windows): the grace is bounded by it, never by
// itself.
namespace RetransmissionGrace {

// While bytes this side sent wait for their acknowledgement and the timer
// runs for them: the ms until its next expiry and one round trip (at least
// TCP's least timer, 200 ms) for the answer to that retransmission. -1 when
// nothing waits, or when the timer is overdue by more than that round trip
// (its try failed at home, and nothing is on its way). Before the first
// retransmission the timer runs from the last acknowledgement or the last
// segment sent, whichever came later.
qint64 untilRetransmissionAnswered(const RetransmissionState &state);

// The longest silence in an answer that is under way before its link is
// taken for dead: this side cannot see the sender's timer, only what its
// own connection measured of the round trip (roundTripMsecs, 0 when
// unknown), which early in a connection misses most of a weak downlink's
// queue. The sender retransmits one timer after its last segment that
// passed, then after ever doubled timers; so after an outage of O ms its
// next try comes at most 2·O plus its first timer after the outage began.
// An outage as long as the inactivity time-out is let pass: the sender's
// first timer is taken as the time-out, or Linux's floor (200 ms) plus
// three round trips (it is the smoothed round trip plus four times its
// variation) when that is longer, and its segment one round trip to arrive.
qint64 answerSilenceAllowance(qint64 inactivityMsecs, qint64 roundTripMsecs);

} // namespace RetransmissionGrace
