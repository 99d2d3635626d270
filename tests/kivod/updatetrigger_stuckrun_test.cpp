// The update trigger while a run is stuck on a server that trickles its
// answer: the handler over a real store in a temporary data home, the
// management server of the test's own on 127.0.0.1 and the test
// connectivity back end, with the run's deadline shortened.
#include "tests/kivod/handlertestenv.h"
#include "tests/support/fakemanagementserver.h"
#include "tests/support/localhttpserver.h"
#include "tests/support/logcapture.h"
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

namespace {

using kivara::EventType;

constexpr int kTickMs = 20;
constexpr int kRunTimeoutMs = 30000;

QJsonObject screenAnswer()
{
    QJsonObject product{{QStringLiteral("name"), QStringLiteral("Phone")},
                        {QStringLiteral("code"), 42},
                        {QStringLiteral("price"), 199}};
    for (const char *list : {"options", "features", "content", "logos", "special_offers", "all_content",
                             "special_content", "commands"})
        product.insert(QLatin1String(list), QJsonArray());
    const QJsonObject screen{{QStringLiteral("showcase"), 17},
                             {QStringLiteral("code"), QStringLiteral("SCR-1")},
                             {QStringLiteral("type"), QStringLiteral("main")}};
    return QJsonObject{{QStringLiteral("product_info"), product},
                       {QStringLiteral("binding"), QJsonObject{{QStringLiteral("screen"), screen}}}};
}

class StuckRunDevice
{
public:
    StuckRunDevice()
    {
        EXPECT_TRUE(env.databaseReady());
        EXPECT_TRUE(server.listen());
        server.setScreenReply(screenAnswer());
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"), server.apiRoot());
        settings.setValue(QStringLiteral("apiToken"), QStringLiteral("token-1"));
        settings.setValue(QStringLiteral("isFirstRun"), false);
        settings.sync();

        Clock::setNowForTesting([this] { return QDateTime::currentDateTime().addMSecs(clockOffsetMs); });
        KivoServiceAsyncHandler::setTickInterval(kTickMs);
        Updater::setItemPause(0);
        Updater::setRetryDelay(1);

        handler = std::make_unique<KivoServiceAsyncHandler>();
        store()->setProductCode(QStringLiteral("42"));
        store()->setShowcaseCode(QStringLiteral("17"));
        store()->setScreenCode(QStringLiteral("SCR-1"));
        store()->setWifiNetwork(QStringLiteral("shop-wifi"));
    }

    ~StuckRunDevice()
    {
        handler.reset();
        KivoServiceAsyncHandler::setTickInterval(-1);
        Updater::setItemPause(-1);
        Updater::setRetryDelay(-1);
        Updater::setRunDeadline(-1);
        Clock::setNowForTesting({});
    }

    DataManager *store() const { return handler->dataManager(); }

    int runsStarted() const { return server.apiRequests(QStringLiteral("/screen/SCR-1")).size(); }

    bool waitForRunEnd(int count)
    {
        return waitUntil([&] { return runsStarted() >= count && !handler->isUpdateThreadRunning(); },
                         kRunTimeoutMs);
    }

    HandlerTestEnvironment env;
    FakeManagementServer server;
    std::atomic<qint64> clockOffsetMs{0};
    std::unique_ptr<KivoServiceAsyncHandler> handler;
};

} // namespace

TEST(StuckRun, updateAskedForDuringAStuckRunFollowsOnceItsDeadlineEndedIt)
{
    StuckRunDevice device;
    Updater::setRunDeadline(1500);
    // Each byte re-arms the inactivity timer; the request's own deadline is
    // far off.
    device.server.http().enqueue(HttpResponse::trickle("{", 50));
    LogCapture log;

    device.handler->resetScheduledUpdateTime();
    device.clockOffsetMs += UpdateScheduler::kRequestedDelayMs + 2000;
    ASSERT_TRUE(waitUntil([&] { return device.runsStarted() == 1; }));
    ASSERT_TRUE(device.handler->isUpdating());

    // Asked for while the run is stuck: the run's end must not swallow it.
    device.handler->resetScheduledUpdateTime();

    ASSERT_TRUE(device.waitForRunEnd(2)) << "runs started: " << device.runsStarted();
    EXPECT_TRUE(log.contains(QStringLiteral("The update run did not end within 1500 msecs")));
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
