// The trigger's wait for the network around the connection's own changes: a
// manual slot starts as soon as the connection comes up, and a connection
// that goes down again before the delayed start of an automatic slot leaves
// the wait to its time-out.

#include "tests/kivod/holderapplication.h"
#include "tests/kivod/triggerdevice.h"

#include "connectivity/connectivitymanager.h"

#include <gtest/gtest.h>

namespace {

const QString kDelayedStart = QStringLiteral("Non-manual update starts after 10secs");

} // namespace

// Neither the delayed start nor the time-out could start the run within the
// test's wait: only the connection's coming up does.
TEST(UpdateNetworkWait, manualSlotStartsOnceTheConnectionComesUp)
{
    TriggerDevice device({60000, 60000});
    LogCapture log;
    device.store()->setWifiNetwork(QString());
    device.requestManualUpdate();
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kWaitWithoutName) == 1; }));
    ASSERT_EQ(device.screenRequests(), 0);

    ConnectivityManager connection;
    connection.enableNetworking(QString::fromLatin1(TriggerDevice::kNetwork), true);
    ASSERT_TRUE(device.waitForRunEnd());

    EXPECT_EQ(countLines(log, QStringLiteral("Manual update starts with no delay")), 1);
    EXPECT_EQ(countLines(log, kDelayedStart), 0);
    EXPECT_EQ(countLines(log, kNetworkTimedOut), 0);
    EXPECT_EQ(device.screenRequests(), 1);
    EXPECT_EQ(device.env.countEvents(kivara::EventType::UPDATE_FINISHED), 1);
}

// The connection came up and the run waits for its delayed start; then the
// connection goes again. The wait began long enough ago: it times out at
// once, as a wait that never saw a connection, and the delayed start that
// follows starts nothing.
TEST(UpdateNetworkWait, lostConnectionLetsWaitTimeOut)
{
    TriggerDevice device({300, 1500});
    LogCapture log;
    device.store()->setWifiNetwork(QString());
    device.makeScheduledSlotDue();
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kWaitWithoutName) == 1; }));

    ConnectivityManager connection;
    connection.enableNetworking(QString::fromLatin1(TriggerDevice::kNetwork), true);
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kDelayedStart) == 1; }));
    connection.disableNetworking();
    ASSERT_TRUE(waitUntil([&] { return countLines(log, QStringLiteral("Networking disabled")) >= 1; }));

    ASSERT_TRUE(waitUntil([&] { return countLines(log, kNetworkTimedOut) == 1; }));
    EXPECT_EQ(device.env.countEvents(kivara::EventType::UPDATE_FAILED), 1);
    EXPECT_TRUE((device.store()->getAllErrors() & kivara::Errors::HAVE_NO_NETWORK) != 0);
    // Past the delayed start: it found the wait over.
    ASSERT_TRUE(waitUntil([&] {
        return countLines(log, QStringLiteral("The wait for the network ended before the delayed update start")) == 1;
    }));
    EXPECT_EQ(device.screenRequests(), 0);
    EXPECT_FALSE(device.handler->isUpdateThreadRunning());
}

int main(int argc, char **argv)
{
    HolderApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "moc_holderapplication.cpp"
