// A first start runs only manual slots, and only a finished run ends it. A
// command of the first run's answer that asks for a restart must not leave
// the device without any further run: the restart is the manual run
// continued. A real store in a temporary data home, the test's own
// management server on 127.0.0.1 and the test connectivity back end; the
// store's clock is moved on instead of waiting for slots.
#include "tests/kivod/handlertestenv.h"
#include "tests/support/fakemanagementserver.h"
#include "tests/support/waituntil.h"

#include "common/clock.h"
#include "kivod/kivoserviceasynchandler.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/updater.h"

#include <QJsonArray>
#include <QSettings>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>

namespace {

constexpr int kTickMs = 20;
constexpr int kRunTimeoutMs = 30000;

QJsonObject screenAnswer(const QJsonArray &commands = QJsonArray())
{
    QJsonObject product{{QStringLiteral("name"), QStringLiteral("Phone")},
                        {QStringLiteral("code"), 42},
                        {QStringLiteral("price"), 199},
                        {QStringLiteral("commands"), commands}};
    for (const char *list : {"options", "features", "content", "logos", "special_offers", "all_content",
                             "special_content"})
        product.insert(QLatin1String(list), QJsonArray());
    const QJsonObject screen{{QStringLiteral("showcase"), 17},
                             {QStringLiteral("code"), QStringLiteral("SCR-1")},
                             {QStringLiteral("type"), QStringLiteral("main")}};
    return QJsonObject{{QStringLiteral("product_info"), product},
                       {QStringLiteral("binding"), QJsonObject{{QStringLiteral("screen"), screen}}}};
}

// A device on its first start: the settings file and the codes are there,
// no run has finished yet.
class FirstStartDevice
{
public:
    FirstStartDevice()
    {
        EXPECT_TRUE(env.databaseReady());
        EXPECT_TRUE(server.listen());
        server.setScreenReply(screenAnswer());
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"), server.apiRoot());
        settings.setValue(QStringLiteral("apiToken"), QStringLiteral("token-1"));
        settings.setValue(QStringLiteral("isFirstRun"), true);
        settings.sync();

        Clock::setNowForTesting([this] { return QDateTime::currentDateTime().addMSecs(clockOffsetMs); });
        KivoServiceAsyncHandler::setTickInterval(kTickMs);
        KivoServiceAsyncHandler::setNetworkWaitTimeout(500);
        KivoServiceAsyncHandler::setScheduledStartDelay(300);
        Updater::setItemPause(0);
        Updater::setRetryDelay(1);

        handler = std::make_unique<KivoServiceAsyncHandler>();
        store()->setProductCode(QStringLiteral("42"));
        store()->setShowcaseCode(QStringLiteral("17"));
        store()->setScreenCode(QStringLiteral("SCR-1"));
        store()->setWifiNetwork(QStringLiteral("shop-wifi"));
    }

    ~FirstStartDevice()
    {
        handler.reset();
        KivoServiceAsyncHandler::setTickInterval(-1);
        KivoServiceAsyncHandler::setNetworkWaitTimeout(-1);
        KivoServiceAsyncHandler::setScheduledStartDelay(-1);
        Updater::setItemPause(-1);
        Updater::setRetryDelay(-1);
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
        Clock::setNowForTesting({});
    }

    DataManager *store() const { return handler->dataManager(); }

    // Moves the clock past the next slot; the store keeps slots to the
    // second, so the clock moves past that second too.
    void makeNextSlotDue()
    {
        clockOffsetMs += std::max<qint64>(0, Clock::now().msecsTo(store()->scheduledUpdateSlot().datetime())) + 2000;
    }

    int screenRequests() const { return server.apiRequests(QStringLiteral("/screen/SCR-1")).size(); }

    bool waitForRunEnd(int count)
    {
        return waitUntil([&] { return screenRequests() >= count && !handler->isUpdateThreadRunning(); },
                         kRunTimeoutMs);
    }

    HandlerTestEnvironment env;
    FakeManagementServer server;
    std::atomic<qint64> clockOffsetMs{0};
    std::unique_ptr<KivoServiceAsyncHandler> handler;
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

TEST_P(FirstStartRestart, theRestartRunsAndEndsTheFirstStart)
{
    const RestartCase &c = GetParam();
    FirstStartDevice device;
    device.server.setScreenReply(screenAnswer(QJsonArray{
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
    device.server.setScreenReply(screenAnswer());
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
    device.server.setScreenReply(screenAnswer(QJsonArray{
            QJsonObject{{QStringLiteral("id"), QStringLiteral("c1")},
                        {QStringLiteral("name"), QStringLiteral("CHANGE_PRODUCT_CODE")},
                        {QStringLiteral("param"), QStringLiteral("77")}}}));
    device.handler->resetScheduledUpdateTime();
    device.makeNextSlotDue();
    ASSERT_TRUE(device.waitForRunEnd(1));
    EXPECT_FALSE(device.store()->scheduledUpdateSlot().isManual());
}

} // namespace
