// The trigger's built-in values that every other trigger test sets for
// itself: the longest wait for the network, and what a device whose
// settings have no "isFirstRun" does.

#include "tests/kivod/holderapplication.h"
#include "tests/kivod/triggerdevice.h"

#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>

// The built-in wait for the network, which a test's own wait gives way to
// again (-1), is one minute on the monotonic clock: stepped over, the wait
// still lasts at 59 s and at exactly 60 s, and has failed at 61 s.
TEST(UpdateTriggerDefaults, builtInNetworkWaitIsOneMinute)
{
    std::atomic<qint64> steadyMs{1000000};
    // Each tick of a wait reads the clock once.
    std::atomic<int> reads{0};
    struct SteadyClock
    {
        SteadyClock(std::atomic<qint64> &ms, std::atomic<int> &count)
        {
            Clock::setSteadyForTesting([&ms, &count] {
                ++count;
                return ms.load();
            });
        }
        ~SteadyClock() { Clock::setSteadyForTesting({}); }
    } steady(steadyMs, reads);
    KivoServiceAsyncHandler::setNetworkWaitTimeout(250);
    TriggerDevice device({-1, 300});
    LogCapture log;
    device.store()->setWifiNetwork(QString());
    device.makeScheduledSlotDue();
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kWaitWithoutName) == 1; }));

    const auto someTicksPass = [&] {
        const int start = reads;
        return waitUntil([&] { return reads >= start + 5; });
    };
    for (const qint64 into : {59000, 60000}) {
        steadyMs = 1000000 + into;
        ASSERT_TRUE(someTicksPass()) << into;
        EXPECT_EQ(countLines(log, kNetworkTimedOut), 0) << into;
        EXPECT_EQ(device.env.countEvents(kivara::EventType::UPDATE_FAILED), 0) << into;
    }

    steadyMs = 1000000 + 61000;
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kNetworkTimedOut) == 1; }));
    EXPECT_EQ(device.env.countEvents(kivara::EventType::UPDATE_FAILED), 1);
    EXPECT_TRUE(device.hasError(kivara::Errors::HAVE_NO_NETWORK));
}

// A device set up with its codes but without the key (a fresh settings file
// filled in by hand or by the installer) counts as a first start: only an
// update that is asked for runs.
TEST(UpdateTriggerDefaults, missingFirstRunKeyWaitsForAnUpdateToBeAskedFor)
{
    TriggerDevice device({500, 300}, QVariant());
    ASSERT_FALSE(QSettings().contains(QStringLiteral("isFirstRun")));
    LogCapture log;

    device.makeScheduledSlotDue();
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kFirstRunCanceled) >= 1; }));
    ASSERT_TRUE(device.waitForTicks(5));
    EXPECT_EQ(countLines(log, kFirstRunCanceled), 1);
    EXPECT_EQ(device.screenRequests(), 0);
    EXPECT_FALSE(device.handler->isUpdateThreadRunning());

    device.requestManualUpdate();
    ASSERT_TRUE(device.waitForRunEnd());
    EXPECT_EQ(device.screenRequests(), 1);
    EXPECT_FALSE(QSettings().value(QStringLiteral("isFirstRun"), true).toBool());
}

int main(int argc, char **argv)
{
    HolderApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "moc_holderapplication.cpp"
