#pragma once

// A device as the daemon runs its update trigger, without the daemon: the
// RPC handler over its own store and settings in a temporary data home, the
// fake management server on 127.0.0.1 and the test connectivity back end
// (or the bearer back end over a fake platform). The trigger's waits are the
// test's, and the store's clock is moved on instead of waiting for slots.

#include "tests/kivod/callbacklistener.h"
#include "tests/kivod/fakebearer.h"
#include "tests/kivod/handlertestenv.h"
#include "tests/support/fakemanagementserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/waituntil.h"

#include "common/clock.h"
#include "kivod/kivoserviceasynchandler.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/updater.h"
#include "syncmodel/updatescheduler.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <memory>

// Lines of the trigger's log that tell where a run's start stands. A first
// start says the first once for each slot it puts aside.
inline const QString kFirstRunCanceled = QStringLiteral("First update should be manual. Update canceled.");
inline const QString kNetworkTimedOut = QStringLiteral("Could not connect to network");
inline const QString kWaitWithoutName = QStringLiteral("Cannot start update - wifi network setting is empty");

inline int countLines(const LogCapture &log, const QString &text)
{
    return log.textsContaining(text).size();
}

// The trigger's waits in a test: the longest wait for the network and the
// delayed start of an automatic slot. A wait below 0 keeps the built-in one.
struct TriggerWaits
{
    int networkWaitMs = 500;
    int startDelayMs = 300;
};

class TriggerDevice
{
public:
    using Waits = TriggerWaits;

    static constexpr int kTickMs = 20;
    static constexpr int kRunTimeoutMs = 30000;
    static constexpr const char *kNetwork = "shop-wifi";

    // `firstRun`: the "isFirstRun" setting to store before the handler
    // reads it; an invalid value stores none at all. The bearer, when
    // given, stands in for the platform's network management.
    explicit TriggerDevice(Waits waits = Waits(), const QVariant &firstRun = false, FakeBearer *bearer = nullptr)
    {
        EXPECT_TRUE(env.databaseReady());
        EXPECT_TRUE(server.listen());
        server.setScreenReply(screenAnswer());
        if (bearer)
            bearerInstall = std::make_unique<FakeBearer::Install>(*bearer, env);
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"), server.apiRoot());
        settings.setValue(QStringLiteral("apiToken"), QStringLiteral("token-1"));
        if (firstRun.isValid())
            settings.setValue(QStringLiteral("isFirstRun"), firstRun);
        else
            settings.remove(QStringLiteral("isFirstRun"));
        settings.sync();

        Clock::setNowForTesting([this] { return QDateTime::currentDateTime().addMSecs(clockOffsetMs); });
        KivoServiceAsyncHandler::setTickInterval(kTickMs);
        KivoServiceAsyncHandler::setNetworkWaitTimeout(waits.networkWaitMs);
        KivoServiceAsyncHandler::setScheduledStartDelay(waits.startDelayMs);
        Updater::setItemPause(0);
        Updater::setRetryDelay(1);

        handler = std::make_unique<KivoServiceAsyncHandler>();
        store()->setProductCode(QStringLiteral("42"));
        store()->setShowcaseCode(QStringLiteral("17"));
        store()->setScreenCode(QStringLiteral("SCR-1"));
        store()->setWifiNetwork(QString::fromLatin1(kNetwork));
    }

    // Every value a test may have changed goes back to the built-in one, so
    // that the next test in the process starts from them.
    ~TriggerDevice()
    {
        handler.reset();
        KivoServiceAsyncHandler::setTickInterval(-1);
        KivoServiceAsyncHandler::setNetworkWaitTimeout(-1);
        KivoServiceAsyncHandler::setScheduledStartDelay(-1);
        Updater::setItemPause(-1);
        Updater::setRetryDelay(-1);
        Updater::setProgressWindow(-1);
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
        Clock::setNowForTesting({});
    }

    TriggerDevice(const TriggerDevice &) = delete;
    TriggerDevice &operator=(const TriggerDevice &) = delete;

    // The server's answer for screen "SCR-1" of showcase 17, with product 42
    // and these commands.
    static QJsonObject screenAnswer(const QJsonArray &commands = QJsonArray())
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

    DataManager *store() const { return handler->dataManager(); }

    void advanceClock(qint64 msecs) { clockOffsetMs += msecs; }

    // From now on the store's clock moves by advanceClock() alone. A slot a
    // few seconds ahead (the restart of an invalidated run) then never comes
    // due by itself, however slowly a loaded machine gets through the steps
    // before the test moves the clock past it.
    void freezeClock()
    {
        const QDateTime frozenAt = QDateTime::currentDateTime();
        Clock::setNowForTesting([this, frozenAt] { return frozenAt.addMSecs(clockOffsetMs); });
    }

    // The next slot, an automatic one, becomes due.
    void makeScheduledSlotDue()
    {
        const UpdateSlot slot = store()->scheduledUpdateSlot();
        EXPECT_FALSE(slot.isManual());
        advanceClock(Clock::now().msecsTo(slot.datetime()) + 1000);
    }

    // Moves the clock past the next slot, whichever it is; the store keeps
    // slots to the second, so the clock moves past that second too.
    void makeNextSlotDue()
    {
        advanceClock(std::max<qint64>(0, msecsToNextSlot()) + 2000);
    }

    // Asks for an update as resetScheduledUpdateTime does and lets its slot
    // come. The store keeps slots to the second, and a slot of the current
    // second counts as ahead: the clock moves past that second, so that the
    // slot a run's end stores is never the manual one again.
    void requestManualUpdate()
    {
        handler->resetScheduledUpdateTime();
        advanceClock(UpdateScheduler::kRequestedDelayMs + 2000);
    }

    // Waits for `count` more ticks of the trigger to pass.
    bool waitForTicks(int count) const
    {
        const quint64 start = handler->ticks();
        return waitUntil([&] { return handler->ticks() >= start + count; });
    }

    int screenRequests() const { return server.apiRequests(QStringLiteral("/screen/SCR-1")).size(); }

    // Every run asks for the screen once.
    int runsStarted() const { return screenRequests(); }

    qint64 msecsToNextSlot() const { return Clock::now().msecsTo(store()->scheduledUpdateSlot().datetime()); }
    bool hasError(int bit) const { return (store()->getAllErrors() & bit) != 0; }

    // A due automatic slot without a network name to connect to: the
    // handler waits for the network.
    bool waitForTheNetwork(const LogCapture &log)
    {
        store()->setWifiNetwork(QString());
        makeScheduledSlotDue();
        return waitUntil([&] { return countLines(log, kWaitWithoutName) == 1; });
    }

    // Waits for the `count`-th run to start and its thread to end.
    bool waitForRunEnd(int count = 1)
    {
        return waitUntil([&] { return runsStarted() >= count && !handler->isUpdateThreadRunning(); },
                         kRunTimeoutMs);
    }

    bool subscribe(CallbackListener &listener)
    {
        handler->subscribe(listener.port(), kivara::KivoClientType::SCREENSAVER);
        return waitUntil([&] { return handler->hasSubscriber(); });
    }

    HandlerTestEnvironment env;
    FakeManagementServer server;
    std::unique_ptr<FakeBearer::Install> bearerInstall;
    std::atomic<qint64> clockOffsetMs{0};
    std::unique_ptr<KivoServiceAsyncHandler> handler;
};
