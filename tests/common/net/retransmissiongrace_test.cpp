// What a request whose data stopped moving is given before its link is
// taken for dead, from what a connection's TCP_INFO shows of its
// retransmission timer, and for an answer whose sender's timer this side
// cannot see.

#include "common/net/retransmissiongrace.h"

#include <gtest/gtest.h>

#include <linux/tcp.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace {

struct Shown
{
    quint32 unacked = 0;
    quint8 retransmits = 0;
    quint8 backoff = 0;
    quint32 rtoMs = 0;
    quint32 sinceSentMs = 0;
    quint32 sinceAckMs = 0;
    quint32 rttMs = 0;
};

tcp_info infoOf(const Shown &shown)
{
    tcp_info info{};
    info.tcpi_unacked = shown.unacked;
    info.tcpi_retransmits = shown.retransmits;
    info.tcpi_backoff = shown.backoff;
    info.tcpi_rto = shown.rtoMs * 1000;
    info.tcpi_last_data_sent = shown.sinceSentMs;
    info.tcpi_last_ack_recv = shown.sinceAckMs;
    info.tcpi_rtt = shown.rttMs * 1000;
    return info;
}

struct WaitCase
{
    const char *name;
    Shown shown;
    // -1: nothing waits.
    qint64 untilAnsweredMs;
};

void PrintTo(const WaitCase &c, std::ostream *out)
{
    *out << c.name;
}

class RetransmissionWaits : public ::testing::TestWithParam<WaitCase>
{
};

} // namespace

TEST_P(RetransmissionWaits, TheNextRetransmissionAndItsAnswer)
{
    const WaitCase &c = GetParam();
    const tcp_info info = infoOf(c.shown);
    const std::optional<RetransmissionState> state = RetransmissionState::fromTcpInfo(info, sizeof(info));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(RetransmissionGrace::untilRetransmissionAnswered(*state), c.untilAnsweredMs);
}

INSTANTIATE_TEST_SUITE_P(
    Timer, RetransmissionWaits,
    ::testing::Values(
        // Everything acknowledged: no timer runs, a silent link is dead.
        WaitCase{"NothingUnacknowledged", {0, 0, 0, 7800, 9000, 9000, 3500}, -1},
        WaitCase{"NothingUnacknowledgedAfterRetransmissions", {0, 2, 2, 31200, 9000, 9000, 3500}, -1},
        // Backed off twice: the timer (already doubled) expires 31.2 s after
        // the last retransmission, 4 s ago; its answer takes a round trip.
        WaitCase{"BackedOff", {46, 2, 2, 31200, 4000, 16000, 3500}, 27200 + 3500},
        // Before any retransmission the timer ran from the last
        // acknowledgement, or from a segment sent since when nothing was in
        // flight: which one this side cannot tell, and it waits for the later.
        WaitCase{"BeforeTheFirstRetransmission", {46, 0, 0, 7800, 500, 6000, 3500}, 7300 + 3500},
        WaitCase{"BeforeTheFirstRetransmissionNothingSentSince", {46, 0, 0, 7800, 6000, 6500, 3500}, 1800 + 3500},
        // Overdue: a late system's try may still be answered within a
        // round trip; past that it failed at home (no route), and no answer
        // comes.
        WaitCase{"Overdue", {46, 3, 3, 8000, 8500, 30000, 1000}, 500},
        WaitCase{"OverdueBeyondItsAnswer", {46, 3, 3, 8000, 9000, 30000, 1000}, -1},
        // Either sign of a retransmission tells that one restarted the
        // timer, from the segment it sent: retransmissions on a timer that
        // did not double (a thin stream's linear time-outs), or a timer
        // doubled by probes of a closed window.
        WaitCase{"RetransmittedWithoutBackOff", {46, 1, 0, 8000, 3000, 1000, 1000}, 5000 + 1000},
        WaitCase{"BackedOffWithoutRetransmits", {46, 0, 1, 8000, 3000, 1000, 1000}, 5000 + 1000},
        // The answer is given at least TCP's least timer.
        WaitCase{"ShortRoundTrip", {3, 1, 1, 400, 100, 300, 2}, 300 + 200}),
    [](const ::testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

// A kernel that does not tell the timer leaves no grace.
TEST(RetransmissionStateTest, ShortTcpInfoTellsNothing)
{
    const tcp_info info = infoOf({46, 2, 2, 31200, 4000, 16000, 3500});
    EXPECT_FALSE(RetransmissionState::fromTcpInfo(info, offsetof(tcp_info, tcpi_rtt)).has_value());
    EXPECT_TRUE(RetransmissionState::fromTcpInfo(info, offsetof(tcp_info, tcpi_rcv_space)).has_value());
}

// An answer's sender retransmits after its first timer, then after ever
// doubled ones: an outage as long as the inactivity time-out is let pass.
TEST(AnswerSilenceTest, LetsAnOutageAsLongAsTheTimeOutPass)
{
    // Round trip 4 s: a first timer of 12.2 s, tries at 12.2 and 36.6 s
    // after the outage began; an outage of 10 s ends before the second,
    // which takes 4 s to arrive.
    EXPECT_EQ(RetransmissionGrace::answerSilenceAllowance(10000, 4000), 2 * 10000 + 200 + 3 * 4000 + 4000);
    // A short or unknown round trip: a first timer as long as the time-out.
    EXPECT_EQ(RetransmissionGrace::answerSilenceAllowance(10000, 100), 3 * 10000 + 100);
    EXPECT_EQ(RetransmissionGrace::answerSilenceAllowance(10000, 0), 3 * 10000);
    EXPECT_EQ(RetransmissionGrace::answerSilenceAllowance(2000, 10), 3 * 2000 + 10);
}
