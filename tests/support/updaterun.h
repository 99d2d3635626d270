#pragma once

// One update run as the daemon starts it, against the fake management
// server: a device with its own store and settings (UpdaterDevice), the
// screen answer the server gives (ScreenAnswer) and what the owner of the
// run saw of it (UpdateRunRecord).
//
//   UpdaterDevice device;
//   ScreenAnswer answer;
//   answer.content = {ScreenAnswer::contentItem(7, {device.server.fileUrl("a.m4v")}, md5Hex(bytes))};
//   device.server.serveFile("a.m4v", bytes);
//   device.answer(answer);
//   device.schedule(UpdateSlot::Full);
//   const UpdateRunRecord run = device.run();

#include "tests/support/fakemanagementserver.h"
#include "tests/support/testenvironment.h"

#include "serversync/knetworkaccessmanager.h"
#include "serversync/updater.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

// The screen answer of the fake server.
struct ScreenAnswer
{
    QString productCode = QStringLiteral("42");
    QString showcase = QStringLiteral("17");
    QString screenCode = QStringLiteral("SCR-1");
    QString pricetag;
    QJsonArray content, specialContent, allContent, options, features, logos, specialOffers, commands;
    // Without a screen the binding carries none.
    bool withScreen = true;
    QJsonObject physicalSize;
    // "product_info"/"group" when not empty.
    QJsonObject group;

    static QJsonObject contentItem(int id, const QStringList &links, const QString &checksum, int type = 0)
    {
        return QJsonObject{{QStringLiteral("id"), id},
                           {QStringLiteral("links"), QJsonArray::fromStringList(links)},
                           {QStringLiteral("checksum"), checksum},
                           {QStringLiteral("type"), type},
                           {QStringLiteral("playorder"), id},
                           {QStringLiteral("name"), QStringLiteral("item %1").arg(id)}};
    }

    QJsonObject toJson() const
    {
        QJsonObject product{{QStringLiteral("name"), QStringLiteral("Phone")},
                            {QStringLiteral("code"), productCode},
                            {QStringLiteral("price"), 199},
                            {QStringLiteral("options"), options},
                            {QStringLiteral("features"), features},
                            {QStringLiteral("content"), content},
                            {QStringLiteral("logos"), logos},
                            {QStringLiteral("special_offers"), specialOffers},
                            {QStringLiteral("all_content"), allContent},
                            {QStringLiteral("special_content"), specialContent},
                            {QStringLiteral("commands"), commands}};
        if (!group.isEmpty())
            product.insert(QStringLiteral("group"), group);
        QJsonObject binding;
        if (withScreen) {
            QJsonObject screen{{QStringLiteral("showcase"), showcase},
                               {QStringLiteral("code"), screenCode},
                               {QStringLiteral("type"), QStringLiteral("main")}};
            if (!physicalSize.isEmpty())
                screen.insert(QStringLiteral("physicalSize"), physicalSize);
            binding.insert(QStringLiteral("screen"), screen);
        }
        if (!pricetag.isEmpty())
            binding.insert(QStringLiteral("pricetag"), pricetag);
        return QJsonObject{{QStringLiteral("product_info"), product}, {QStringLiteral("binding"), binding}};
    }
};

// What the owner of a run saw of it.
struct UpdateRunRecord
{
    QList<int> states;
    QStringList statuses;
    QStringList outcomes; // "finished", "failed", "invalidated" in order
    bool ended = false;
};

// A device with its own store and settings, talking to the fake server.
class UpdaterDevice
{
public:
    explicit UpdaterDevice(bool mainComputer = false)
    {
        EXPECT_TRUE(server.listen());
        EXPECT_TRUE(env.openDefaultDatabase(run_migrations));
        env.setEnv("KIVOD_CONNECTIVITY", QStringLiteral("test"));
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"), server.apiRoot());
        settings.setValue(QStringLiteral("apiToken"), QStringLiteral("token-1"));
        settings.sync();
        store = std::make_unique<DataManager>();
        store->setProductCode(QStringLiteral("42"));
        store->setShowcaseCode(QStringLiteral("17"));
        store->setScreenCode(QStringLiteral("SCR-1"));
        store->setMainComputer(mainComputer);
        Updater::setItemPause(0);
        Updater::setRetryDelay(1);
    }

    ~UpdaterDevice()
    {
        Updater::setItemPause(-1);
        Updater::setRetryDelay(-1);
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
        store.reset();
    }

    void schedule(UpdateSlot::Type type)
    {
        store->saveUpdateSchedule({UpdateSlot(QDateTime::currentDateTime().addSecs(3600), type, 1, -1)});
        QSettings settings;
        settings.setValue(QStringLiteral("debugReloadUpdateSlot"), true);
        settings.sync();
    }

    void answer(const ScreenAnswer &answer) { server.setScreenReply(answer.toJson()); }

    QString contentPath(const QString &name) const { return store->contentDirectory() + QLatin1Char('/') + name; }

    // One run as the daemon starts it: an Updater without parent moved to a
    // thread of its own, run() on the thread's start; on its outcome the
    // thread stops and the object is deleted.
    UpdateRunRecord run(int timeoutMs = 30000)
    {
        UpdateRunRecord record;
        QMutex mutex;
        QObject context;
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("updater"));
        auto *updater = new Updater;
        QObject::connect(updater, &Updater::stateChanged, &context, [&](int state) { record.states << state; },
                         Qt::QueuedConnection);
        QObject::connect(updater, &Updater::updateStatus, &context,
                         [&](const QString &text) { record.statuses << text; }, Qt::QueuedConnection);
        auto outcome = [&, thread](const char *name) {
            QMutexLocker lock(&mutex);
            record.outcomes << QLatin1String(name);
            thread->quit();
        };
        QObject::connect(updater, &Updater::finished, updater, [=] { outcome("finished"); }, Qt::DirectConnection);
        QObject::connect(updater, &Updater::failed, updater, [=] { outcome("failed"); }, Qt::DirectConnection);
        QObject::connect(updater, &Updater::updateInvalidated, updater, [=] { outcome("invalidated"); },
                         Qt::DirectConnection);
        QObject::connect(thread, &QThread::started, updater, &Updater::run, Qt::QueuedConnection);
        QObject::connect(thread, &QThread::finished, updater, &QObject::deleteLater);
        updater->moveToThread(thread);
        thread->start();

        record.ended = QTest::qWaitFor([&] { return thread->isFinished(); }, timeoutMs);
        if (!record.ended) {
            ADD_FAILURE() << "the run did not end";
            thread->quit();
            thread->wait(10000);
        }
        // The queued states and texts of the run's last moments.
        QTest::qWait(20);
        delete thread;
        QMutexLocker lock(&mutex);
        return record;
    }

    TestEnvironment env;
    FakeManagementServer server;
    std::unique_ptr<DataManager> store;
};
