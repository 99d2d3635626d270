// The file server's decision whether a client still takes its answer, fed
// what a client's system shows through TCP_INFO at each check. On loopback
// the client's system answers every probe at once, so only here do probes
// and retransmissions go unanswered.

#include "serversync/fileserver/stalldecision.h"

#include <gtest/gtest.h>

#include <linux/tcp.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr qint64 CheckMs = 250;
constexpr qint64 TimeoutMs = 1000;
constexpr qint64 ShutWindowTimeoutMs = 3000;
// Long enough to see a client that answers but has no room dropped.
constexpr qint64 RunMs = 5000;

// TCP_INFO as Linux 5.4 and later answers it, and as older kernels do,
// which end before the window.
constexpr std::size_t WithWindow = sizeof(tcp_info);
constexpr std::size_t WithoutWindow = offsetof(tcp_info, tcpi_snd_wnd);

struct Shown
{
    qint64 acknowledged = 0;
    quint32 window = 0;
    int probes = 0;
    int retransmits = 0;
};

// The samples of checks every CheckMs from `fromMs` to `fromMs + untilMs`,
// the n-th as `link(n)` shows it.
std::vector<StallSample> checks(const std::function<Shown(int)> &link, std::size_t length = WithWindow,
                                qint64 untilMs = RunMs, qint64 fromMs = 0)
{
    std::vector<StallSample> samples;
    for (int n = 0; n * CheckMs <= untilMs; ++n) {
        const Shown shown = link(n);
        tcp_info info{};
        info.tcpi_bytes_acked = quint64(shown.acknowledged);
        info.tcpi_snd_wnd = shown.window;
        info.tcpi_probes = quint8(shown.probes);
        info.tcpi_retransmits = quint8(shown.retransmits);
        samples.push_back(StallSample::fromTcpInfo(info, length, fromMs + n * CheckMs).value());
    }
    return samples;
}

StallSample sample(qint64 atMs, qint64 acknowledged, qint64 windowEdge, bool awaitingAnswer)
{
    StallSample result;
    result.atMs = atMs;
    result.acknowledged = acknowledged;
    result.windowEdge = windowEdge;
    result.awaitingAnswer = awaitingAnswer;
    return result;
}

struct StallCase
{
    const char *name;
    // The first starts the clock.
    std::vector<StallSample> samples;
    // When the client is found stalled; -1: it is kept throughout.
    qint64 droppedAtMs;
};

void PrintTo(const StallCase &c, std::ostream *out)
{
    *out << c.name;
}

class StallDecisions : public ::testing::TestWithParam<StallCase>
{
};

} // namespace

TEST_P(StallDecisions, DropOnlyAClientThatTakesNothing)
{
    const StallCase &c = GetParam();
    ASSERT_GE(c.samples.size(), 2u);
    StallDecision decision;
    decision.start(c.samples.front());
    qint64 droppedAtMs = -1;
    for (std::size_t i = 1; i < c.samples.size() && droppedAtMs < 0; ++i) {
        if (decision.stalled(c.samples[i], TimeoutMs, ShutWindowTimeoutMs))
            droppedAtMs = c.samples[i].atMs;
    }
    EXPECT_EQ(droppedAtMs, c.droppedAtMs);
}

INSTANTIATE_TEST_SUITE_P(
    FileServer, StallDecisions,
    ::testing::Values(
        StallCase{"TakesSteadily", checks([](int n) { return Shown{1000 + n * 100, 5000}; }), -1},
        // Progress counts, whatever waits besides.
        StallCase{"TakesWhileAProbeWaits", checks([](int n) { return Shown{1000 + n * 100, 0, 1}; }), -1},
        // A reader slower than its buffer: nothing acknowledged while this
        // side's system backs off, but the room it announces grows.
        StallCase{"OnlyTheWindowEdgeMoves", checks([](int n) { return Shown{1000, quint32(n * 100), n % 2}; }), -1},
        // Room announced, taken back and announced again is no new room.
        StallCase{"TheWindowEdgeMovesBackAndForth",
                  checks([](int n) { return Shown{1000, quint32(5000 - n % 2 * 1000)}; }), 3250},
        // Acknowledgements that come while the window shrinks pull its edge
        // back; the room the reader frees afterwards only regains ground
        // already offered, and is no progress until the edge passes the
        // furthest one seen (at 0). The last acknowledgement came at 750.
        StallCase{"TheEdgeRegainsGroundAfterAShrinkingWindow", checks([](int n) {
                      if (n <= 3)
                          return Shown{1000 + n * 100, quint32(9000 - n * 400)};
                      return Shown{1300, quint32(7800 + (n - 3) * 40)};
                  }),
                  4000},
        // Its system answers everything and has no room: the longer wait,
        // then the drop at the first check past it.
        StallCase{"AnswersEverythingWithNoRoom", checks([](int) { return Shown{1000, 0}; }), 3250},
        StallCase{"AProbeAnsweredByTheNextCheck", checks([](int n) { return Shown{1000, 0, n % 2}; }), 3250},
        // Its system went quiet: the send time-out.
        StallCase{"AProbeUnansweredAtEveryCheck", checks([](int) { return Shown{1000, 0, 1}; }), 1250},
        StallCase{"ARetransmissionUnansweredAtEveryCheck", checks([](int) { return Shown{1000, 0, 0, 1}; }), 1250},
        StallCase{"ProbesAndRetransmissionsTakeTurns",
                  checks([](int n) { return Shown{1000, 0, n % 2, 1 - n % 2}; }), 1250},
        // A kernel before 5.4 does not tell the window: the send time-out,
        // however well its system answers.
        StallCase{"NoWindowTold", checks([](int) { return Shown{1000, 0}; }, WithoutWindow), 1250},
        StallCase{"NoWindowToldWhileTakingSteadily",
                  checks([](int n) { return Shown{1000 + n * 100, 0}; }, WithoutWindow), -1},
        // The fallback without TCP_INFO tells neither window nor answers.
        StallCase{"NothingTold", {sample(0, 1000, -1, true), sample(1000, 1000, -1, true), sample(1001, 1000, -1, true)},
                  1001},
        // The send time-out counts from the last progress.
        // The clock starts with the answer, at its first sample, whenever
        // the connection began: a client that goes quiet at once still gets
        // the whole send time-out, and one that answers the whole longer wait.
        StallCase{"TheClockStartsAtTheFirstSample", checks([](int) { return Shown{1000, 0, 1}; }, WithWindow, RunMs, 60000),
                  61250},
        StallCase{"TheLongerWaitStartsAtTheFirstSample", checks([](int) { return Shown{1000, 0}; }, WithWindow, RunMs, 60000),
                  63250},
        StallCase{"TheTimeOutCountsFromTheLastProgress",
                  checks([](int n) { return Shown{1000 + qMin(n, 3) * 100, 0, 1}; }), 2000},
        // Progress clears the unanswered checks, and the clock starts anew
        // from it; a late check (a busy machine) sees one unanswered probe.
        StallCase{"ProgressClearsTheUnansweredChecks",
                  {sample(0, 1000, 5000, true), sample(250, 1000, 5000, true), sample(500, 1000, 5000, true),
                   sample(1000, 1100, 5000, true), sample(2100, 1100, 5000, true), sample(2300, 1100, 5000, true)},
                  2300}),
    [](const ::testing::TestParamInfo<StallCase> &info) { return std::string(info.param.name); });

// Too short an answer to tell even the acknowledged bytes leaves the server
// to count them itself.
TEST(StallSampleTest, ShortTcpInfoTellsNothing)
{
    tcp_info info{};
    info.tcpi_bytes_acked = 1000;
    EXPECT_FALSE(StallSample::fromTcpInfo(info, offsetof(tcp_info, tcpi_bytes_acked), 0).has_value());
    EXPECT_TRUE(StallSample::fromTcpInfo(info, WithoutWindow, 0).has_value());
}
