// The update trigger while a run is stuck on a server that never answers:
// the handler over a real store in a temporary data home, the management
// server of the test's own on 127.0.0.1 and the test connectivity back end,
// with the run's progress window shortened.
#include "tests/kivod/triggerdevice.h"
#include "tests/support/localhttpserver.h"

#include <gtest/gtest.h>

namespace {

using kivara::EventType;

// The trigger's own waits: only a manual slot runs here, and it starts
// without a delay.
class StuckRunDevice : public TriggerDevice
{
public:
    StuckRunDevice() : TriggerDevice(Waits{-1, -1}) {}
};

} // namespace

TEST(StuckRun, updateAskedForDuringAStuckRunFollowsOnceItsWindowEndedIt)
{
    StuckRunDevice device;
    Updater::setProgressWindow(1500);
    // The request's own inactivity time-out (10 s) is far off.
    device.server.http().enqueue(HttpResponse::hang());
    LogCapture log;

    device.handler->resetScheduledUpdateTime();
    device.clockOffsetMs += UpdateScheduler::kRequestedDelayMs + 2000;
    ASSERT_TRUE(waitUntil([&] { return device.runsStarted() == 1; }));
    ASSERT_TRUE(device.handler->isUpdating());

    // Asked for while the run is stuck: the run's end must not swallow it.
    device.handler->resetScheduledUpdateTime();

    ASSERT_TRUE(device.waitForRunEnd(2)) << "runs started: " << device.runsStarted();
    EXPECT_TRUE(log.contains(QStringLiteral("(at most 1500 allowed)")));
    EXPECT_TRUE(log.contains(QStringLiteral("An update was asked for during the run; it follows now")));
    // The failed run's events went to the server with the second run's
    // request; that run finished.
    EXPECT_EQ(device.runsStarted(), 2);
    EXPECT_EQ(device.env.countEvents(EventType::UPDATE_FINISHED), 1);
    EXPECT_FALSE(device.handler->isUpdating());
}

TEST(StuckRun, runWithoutARequestDuringItIsNotFollowedByAnother)
{
    StuckRunDevice device;
    LogCapture log;

    device.handler->resetScheduledUpdateTime();
    device.clockOffsetMs += UpdateScheduler::kRequestedDelayMs + 2000;
    ASSERT_TRUE(device.waitForRunEnd(1));

    EXPECT_EQ(device.env.countEvents(EventType::UPDATE_FINISHED), 1);
    EXPECT_FALSE(log.contains(QStringLiteral("An update was asked for during the run")));
    EXPECT_FALSE(device.store()->scheduledUpdateSlot().isManual());
}
