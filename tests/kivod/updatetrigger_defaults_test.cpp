// The trigger's built-in values that every other trigger test sets for
// itself: the longest wait for the network, and what a device whose
// settings have no "isFirstRun" does.

#include "tests/kivod/holderapplication.h"
#include "tests/kivod/triggerdevice.h"

#include <gtest/gtest.h>

TEST(UpdateTriggerDefaults, networkWaitIsOneMinuteUntilATestSetsItsOwn)
{
    EXPECT_EQ(KivoServiceAsyncHandler::networkWaitTimeout(), 60000);
    KivoServiceAsyncHandler::setNetworkWaitTimeout(250);
    EXPECT_EQ(KivoServiceAsyncHandler::networkWaitTimeout(), 250);
    KivoServiceAsyncHandler::setNetworkWaitTimeout(-1);
    EXPECT_EQ(KivoServiceAsyncHandler::networkWaitTimeout(), 60000);
}

// With the built-in wait, many ticks into a wait for a network that is not
// there, nothing has timed out yet.
TEST(UpdateTriggerDefaults, builtInNetworkWaitOutlastsManyTicks)
{
    TriggerDevice device({-1, 300});
    LogCapture log;
    device.store()->setWifiNetwork(QString());
    device.makeScheduledSlotDue();
    ASSERT_TRUE(waitUntil(
        [&] { return countLines(log, QStringLiteral("Cannot start update - wifi network setting is empty")) == 1; }));
    QTest::qWait(40 * TriggerDevice::kTickMs);
    EXPECT_EQ(countLines(log, QStringLiteral("Could not connect to network")), 0);
    EXPECT_EQ(device.env.countEvents(kivara::EventType::UPDATE_FAILED), 0);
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
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kFirstRunCanceled) >= 5; }));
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
