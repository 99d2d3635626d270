// A first start runs only manual slots, and only a finished run ends it. A
// command of the first run's answer that asks for a restart, or a first
// attempt that fails, must not leave the device without any further run:
// the restart or the retry is the manual run continued. A real store in a temporary data home, the test's own
// management server on 127.0.0.1 and the test connectivity back end; the
// store's clock is moved on instead of waiting for slots.
#include "tests/kivod/triggerdevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

// A device on its first start: the settings file and the codes are there,
// no run has finished yet. Its clock stands still between the test's moves:
// each step finds the slots where the step before left them.
class FirstStartDevice : public TriggerDevice
{
public:
    explicit FirstStartDevice(Waits waits = Waits()) : TriggerDevice(waits, true) { freezeClock(); }
};

struct RestartCase
{
    const char *name;
    const char *command;
    const char *param;
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

class FirstStartRestart : public ::testing::TestWithParam<RestartCase>
{
};

TEST_P(FirstStartRestart, restartRunsAndEndsFirstStart)
{
    const RestartCase &c = GetParam();
    FirstStartDevice device;
    device.server.setScreenReply(TriggerDevice::screenAnswer(QJsonArray{
            QJsonObject{{QStringLiteral("id"), QStringLiteral("c1")},
                        {QStringLiteral("name"), QLatin1String(c.command)},
                        {QStringLiteral("param"), QLatin1String(c.param)}}}));

    // The manual run of a first start (as "-u" or resetScheduledUpdateTime
    // ask for it) is cut short by the command.
    device.handler->resetScheduledUpdateTime();
    device.makeNextSlotDue();
    ASSERT_TRUE(device.waitForRunEnd(1));
    EXPECT_TRUE(QSettings().value(QStringLiteral("isFirstRun"), true).toBool());
    const UpdateSlot restart = device.store()->scheduledUpdateSlot();
    EXPECT_TRUE(restart.isManual());
    EXPECT_LE(Clock::now().msecsTo(restart.datetime()), UpdateScheduler::kInvalidatedDelayMs);

    // The server has the command's result with the next request and sends
    // it no more.
    device.server.setScreenReply(TriggerDevice::screenAnswer());
    device.makeNextSlotDue();
    ASSERT_TRUE(device.waitForRunEnd(2));

    EXPECT_EQ(device.screenRequests(), 2);
    EXPECT_FALSE(QSettings().value(QStringLiteral("isFirstRun"), true).toBool());
    // The second request reported the command's result.
    const QJsonObject body =
            QJsonDocument::fromJson(device.server.apiRequests(QStringLiteral("/screen/SCR-1")).at(1).body).object();
    EXPECT_TRUE(QJsonDocument(body).toJson().contains("c1"));
}

const RestartCase kRestartCases[] = {
    {"changeProductCode", "CHANGE_PRODUCT_CODE", "77"},
    {"changeShowcaseCode", "CHANGE_SHOWCASE_CODE", "99"},
    {"setMainComputer", "SET_MAIN_COMPUTER", "1"},
};

INSTANTIATE_TEST_SUITE_P(Commands, FirstStartRestart, ::testing::ValuesIn(kRestartCases),
                         [](const ::testing::TestParamInfo<RestartCase> &info) {
                             return std::string(info.param.name);
                         });

// Without a first start the restart follows the ordinary invalidated slot.
TEST(FirstStartRestartAfterwards, anInvalidatedRunLaterIsRestartedAsBefore)
{
    FirstStartDevice device;
    QSettings().setValue(QStringLiteral("isFirstRun"), false);
    device.server.setScreenReply(TriggerDevice::screenAnswer(QJsonArray{
            QJsonObject{{QStringLiteral("id"), QStringLiteral("c1")},
                        {QStringLiteral("name"), QStringLiteral("CHANGE_PRODUCT_CODE")},
                        {QStringLiteral("param"), QStringLiteral("77")}}}));
    device.handler->resetScheduledUpdateTime();
    device.makeNextSlotDue();
    ASSERT_TRUE(device.waitForRunEnd(1));
    EXPECT_FALSE(device.store()->scheduledUpdateSlot().isManual());
}

// A first start whose asked-for attempt fails, and how it was made to
// fail; `restore` puts things right again for the retry.
struct FailureCase
{
    const char *name;
    std::function<void(TriggerDevice &)> fail;
    std::function<void(TriggerDevice &)> restore;
    qint64 delayMs; // the failure's delay
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FirstStartFailure : public ::testing::TestWithParam<FailureCase>
{
};

// The retry of a first start's failed attempt is manual, with the failure's
// delay: once that has passed the device tries again by itself, and the
// first start ends with the run that finishes.
void expectRetryByItself(FirstStartDevice &device, const LogCapture &log, qint64 delayMs,
                         const std::function<void(TriggerDevice &)> &restore)
{
    EXPECT_TRUE(QSettings().value(QStringLiteral("isFirstRun"), true).toBool());
    const UpdateSlot retry = device.store()->scheduledUpdateSlot();
    EXPECT_TRUE(retry.isManual());
    // Slots are kept to the second.
    EXPECT_LE(device.msecsToNextSlot(), delayMs);
    EXPECT_GT(device.msecsToNextSlot(), delayMs - 10000);

    // The tick never turned the retry away.
    EXPECT_EQ(countLines(log, kFirstRunCanceled), 0);

    const int requestsAfterFailure = device.screenRequests();
    restore(device);
    device.makeNextSlotDue();
    ASSERT_TRUE(waitUntil(
            [&] {
                return device.env.countEvents(kivara::EventType::UPDATE_FINISHED) == 1
                        && !device.handler->isUpdateThreadRunning();
            },
            TriggerDevice::kRunTimeoutMs))
            << "screen requests: " << device.screenRequests();
    EXPECT_EQ(device.screenRequests(), requestsAfterFailure + 1);
    EXPECT_FALSE(QSettings().value(QStringLiteral("isFirstRun"), true).toBool());
}

TEST_P(FirstStartFailure, retryFollowsByItselfAfterTheFailuresDelay)
{
    const FailureCase &c = GetParam();
    FirstStartDevice device;
    c.fail(device);
    LogCapture log;

    device.handler->resetScheduledUpdateTime();
    device.makeNextSlotDue();
    ASSERT_TRUE(waitUntil([&] { return device.env.countEvents(kivara::EventType::UPDATE_FAILED) == 1; },
                          TriggerDevice::kRunTimeoutMs));
    ASSERT_TRUE(waitUntil([&] { return !device.handler->isUpdateThreadRunning(); }));
    expectRetryByItself(device, log, c.delayMs, c.restore);
}

const FailureCase kFailureCases[] = {
    {"serverDown", [](TriggerDevice &device) { device.server.setScreenReplyStatus(503); },
     [](TriggerDevice &device) { device.server.setScreenReplyStatus(200); }, UpdateScheduler::kFailedDelayMs},
    // The network named in the settings never comes up: the wait for it
    // times out.
    {"noNetwork", [](TriggerDevice &device) { device.store()->setWifiNetwork(QString()); },
     [](TriggerDevice &device) { device.store()->setWifiNetwork(QString::fromLatin1(TriggerDevice::kNetwork)); },
     UpdateScheduler::kNetworkHangsUpDelayMs},
};

INSTANTIATE_TEST_SUITE_P(Failures, FirstStartFailure, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

// The platform reports that the connection to the network failed while a
// first start waits for it (the wait itself would last a minute): the
// retry is the manual run again, after the delay of a failed connection.
TEST(FirstStartConnectionFailure, retryFollowsByItselfAfterTheConnectionsDelay)
{
    FirstStartDevice device(TriggerWaits{60000, 300});
    // Nothing to connect to: the wait goes on until the failure ends it.
    device.store()->setWifiNetwork(QString());
    LogCapture log;

    device.handler->resetScheduledUpdateTime();
    device.makeNextSlotDue();
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kWaitWithoutName) == 1; }));
    device.handler->onFailedToConnect();

    expectRetryByItself(device, log, UpdateScheduler::kNetworkFailedDelayMs, [](TriggerDevice &restored) {
        restored.store()->setWifiNetwork(QString::fromLatin1(TriggerDevice::kNetwork));
    });
    EXPECT_EQ(countLines(log, kNetworkTimedOut), 0);
}

// Off a first start a failed run's retry is the ordinary slot.
TEST(FirstStartFailureAfterwards, aFailedRunLaterIsRetriedAsBefore)
{
    FirstStartDevice device;
    QSettings().setValue(QStringLiteral("isFirstRun"), false);
    device.server.setScreenReplyStatus(503);
    device.handler->resetScheduledUpdateTime();
    device.makeNextSlotDue();
    ASSERT_TRUE(waitUntil([&] { return device.env.countEvents(kivara::EventType::UPDATE_FAILED) == 1; },
                          TriggerDevice::kRunTimeoutMs));
    ASSERT_TRUE(waitUntil([&] { return !device.handler->isUpdateThreadRunning(); }));
    EXPECT_FALSE(device.store()->scheduledUpdateSlot().isManual());
}

} // namespace
