#include "common/net/retransmissiongrace.h"

#include <linux/tcp.h>

namespace {

// Linux's floor of the retransmission timer (TCP_RTO_MIN).
constexpr qint64 MinimumTimeoutMsecs = 200;

} // namespace

std::optional<RetransmissionState> RetransmissionState::fromTcpInfo(const tcp_info &info, std::size_t length)
{
    if (length < offsetof(tcp_info, tcpi_rcv_rtt) + sizeof(info.tcpi_rcv_rtt))
        return std::nullopt;
    RetransmissionState state;
    state.unacknowledged = qint64(info.tcpi_unacked);
    state.retransmits = info.tcpi_retransmits;
    state.backoff = info.tcpi_backoff;
    state.timeoutMsecs = qint64(info.tcpi_rto) / 1000;
    state.sinceDataSentMsecs = qint64(info.tcpi_last_data_sent);
    state.sinceAcknowledgementMsecs = qint64(info.tcpi_last_ack_recv);
    state.roundTripMsecs = qint64(info.tcpi_rtt) / 1000;
    state.receivingRoundTripMsecs = qint64(info.tcpi_rcv_rtt) / 1000;
    return state;
}

namespace RetransmissionGrace {

qint64 untilRetransmissionAnswered(const RetransmissionState &state)
{
    if (state.unacknowledged <= 0 || state.timeoutMsecs <= 0)
        return -1;
    // A retransmission restarts the timer, doubled; before the first one
    // the timer was started by the last acknowledgement, or by a segment
    // sent when nothing was in flight.
    const qint64 armedAgo = state.retransmits > 0 || state.backoff > 0
        ? state.sinceDataSentMsecs
        : qMin(state.sinceDataSentMsecs, state.sinceAcknowledgementMsecs);
    // A timer overdue by more than the answer's round trip had its try
    // fail at home (no route, a full queue): nothing is on its way.
    const qint64 answered = state.timeoutMsecs - armedAgo + qMax<qint64>(MinimumTimeoutMsecs, state.roundTripMsecs);
    return answered > 0 ? answered : -1;
}

qint64 answerSilenceAllowance(qint64 inactivityMsecs, qint64 roundTripMsecs)
{
    const qint64 firstTimeout = qMax(inactivityMsecs, MinimumTimeoutMsecs + 3 * roundTripMsecs);
    return 2 * inactivityMsecs + firstTimeout + roundTripMsecs;
}

} // namespace RetransmissionGrace
