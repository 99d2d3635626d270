#pragma once

// A device as the daemon runs its update trigger, without the daemon: the
// RPC handler over its own store and settings, the fake management server
// on 127.0.0.1 and the test connectivity back end. The trigger's waits are
// the test's, and the store's clock is moved on instead of waiting for slots.

#include "tests/kivod/handlertestenv.h"
#include "tests/support/fakemanagementserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/waituntil.h"

#include "common/clock.h"
#include "kivod/kivoserviceasynchandler.h"
#include "serversync/knetworkaccessmanager.h"
#include "syncmodel/updatescheduler.h"
#include "serversync/updater.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>

#include <atomic>
#include <memory>

class TriggerDevice
{
public:
    static constexpr int kTickMs = 20;
    static constexpr const char *kNetwork = "shop-wifi";

    // A wait below 0 keeps the built-in one.
    struct Waits
    {
        int networkWaitMs = 500;
        int startDelayMs = 300;
    };

    // `firstRun`: the "isFirstRun" setting to store; an invalid value
    // stores none at all.
    explicit TriggerDevice(Waits waits, const QVariant &firstRun = false)
    {
        EXPECT_TRUE(env.databaseReady());
        EXPECT_TRUE(server.listen());
        server.setScreenReply(screenAnswer());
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

    ~TriggerDevice()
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

    static QJsonObject screenAnswer()
    {
        QJsonObject product{{QStringLiteral("name"), QStringLiteral("Phone")},
                            {QStringLiteral("code"), 42},
                            {QStringLiteral("price"), 199},
                            {QStringLiteral("commands"), QJsonArray()}};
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

    // The next slot, an automatic one, becomes due.
    void makeScheduledSlotDue()
    {
        const UpdateSlot slot = store()->scheduledUpdateSlot();
        EXPECT_FALSE(slot.isManual());
        advanceClock(Clock::now().msecsTo(slot.datetime()) + 1000);
    }

    // Asks for an update as resetScheduledUpdateTime does and moves the
    // clock past its slot's second.
    void requestManualUpdate()
    {
        handler->resetScheduledUpdateTime();
        advanceClock(UpdateScheduler::kRequestedDelayMs + 2000);
    }

    int screenRequests() const { return server.apiRequests(QStringLiteral("/screen/SCR-1")).size(); }

    bool waitForRunEnd(int count = 1)
    {
        return waitUntil([&] { return screenRequests() >= count && !handler->isUpdateThreadRunning(); }, 30000);
    }

    HandlerTestEnvironment env;
    FakeManagementServer server;
    std::atomic<qint64> clockOffsetMs{0};
    std::unique_ptr<KivoServiceAsyncHandler> handler;
};
