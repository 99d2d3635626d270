// A first start runs only manual slots, and only a finished run ends it. A
// command of the first run's answer that asks for a restart must not leave
// the device without any further run: the restart is the manual run
// continued. A real store in a temporary data home, the test's own
// management server on 127.0.0.1 and the test connectivity back end; the
// store's clock is moved on instead of waiting for slots.
#include "tests/kivod/triggerdevice.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// A device on its first start: the settings file and the codes are there,
// no run has finished yet.
class FirstStartDevice : public TriggerDevice
{
public:
    FirstStartDevice() : TriggerDevice(Waits(), true) {}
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

} // namespace
