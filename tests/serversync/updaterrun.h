/*
 * Gives a test one device that runs updates against its own fake management server. The
 * constructor starts the server, opens a migrated database, writes the server's API root and a
 * token into the settings, and creates a DataManager. The DataManager holds the product, showcase
 * and screen codes that screenAnswer's default reply carries. schedule() stores the next slot, and
 * run() drives one Updater on a thread of its own until it reports an outcome. The destructor puts
 * back the static Updater and KNetworkAccessManager settings the device changed, so later tests
 * start from the defaults.
 */
#pragma once

// One update run of a device against the test's own management server: a
// migrated store in a temporary data home, the identity codes and the API
// root in the settings, and the run on a thread of its own as the daemon
// starts it.

#include "tests/support/fakemanagementserver.h"
#include "tests/support/testenvironment.h"

#include "serversync/knetworkaccessmanager.h"
#include "serversync/updater.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMutex>
#include <QSettings>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace updaterrun {

// Builds one command entry of a product; every field is passed as a string, id included.
inline QJsonObject commandJson(const QString &id, const QString &name, const QString &param)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("param"), param}};
}

// A screen answer with an empty product of code 42 on showcase 17.
inline QJsonObject screenAnswer(const QJsonArray &commands = QJsonArray(), const QJsonArray &content = QJsonArray(),
                                const QJsonValue &showcase = 17)
{
    // The defaults match what RunDevice stores: product code 42, showcase 17 and screen code
    // SCR-1, so an unchanged answer fits the device.
    QJsonObject product{{QStringLiteral("name"), QStringLiteral("Phone")},
                        {QStringLiteral("code"), 42},
                        {QStringLiteral("price"), 199},
                        {QStringLiteral("commands"), commands},
                        {QStringLiteral("content"), content}};
    // Every list key is present, as an empty array, so an answer built here never lacks one of
    // these lists.
    for (const char *list : {"options", "features", "logos", "special_offers", "all_content", "special_content"})
        product.insert(QLatin1String(list), QJsonArray());
    const QJsonObject screen{{QStringLiteral("showcase"), showcase},
                             {QStringLiteral("code"), QStringLiteral("SCR-1")},
                             {QStringLiteral("type"), QStringLiteral("main")}};
    return QJsonObject{{QStringLiteral("product_info"), product},
                       {QStringLiteral("binding"), QJsonObject{{QStringLiteral("screen"), screen}}}};
}

class RunDevice
{
public:
    RunDevice()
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
        server.setScreenReply(screenAnswer());
        // Both pauses are set per process; the destructor sets each back to -1, so a test that
        // forgets nothing still leaves them as it found them.
        Updater::setItemPause(0);
        Updater::setRetryDelay(1);
    }

    ~RunDevice()
    {
        Updater::setItemPause(-1);
        Updater::setRetryDelay(-1);
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
        store.reset();
    }

    // The next run is of this type.
    void schedule(UpdateSlot::Type type)
    {
        // The only stored slot lies an hour ahead and is of the given type; the flag written next
        // goes into the same settings the run reads.
        store->saveUpdateSchedule({UpdateSlot(QDateTime::currentDateTime().addSecs(3600), type, 1, -1)});
        QSettings settings;
        settings.setValue(QStringLiteral("debugReloadUpdateSlot"), true);
        settings.sync();
    }

    // Runs one update to its end; the outcomes ("finished", "failed",
    // "invalidated") in the order they came.
    QStringList run(int timeoutMs = 30000)
    {
        // outcomes and mutex live on this stack; the lambdas below touch them from the updater's
        // thread, so both sides lock.
        QStringList outcomes;
        QMutex mutex;
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("updater"));
        auto *updater = new Updater;
        // Each outcome is recorded, then quits the thread, so the first signal ends the run; any
        // signal emitted before the loop exits is recorded as well.
        auto outcome = [&, thread](const char *name) {
            QMutexLocker lock(&mutex);
            outcomes << QLatin1String(name);
            thread->quit();
        };
        QObject::connect(updater, &Updater::finished, updater, [=] { outcome("finished"); }, Qt::DirectConnection);
        QObject::connect(updater, &Updater::failed, updater, [=] { outcome("failed"); }, Qt::DirectConnection);
        QObject::connect(updater, &Updater::updateInvalidated, updater, [=] { outcome("invalidated"); },
                         Qt::DirectConnection);
        // Queued, so Updater::run starts inside the new thread's event loop after moveToThread has
        // taken effect.
        QObject::connect(thread, &QThread::started, updater, &Updater::run, Qt::QueuedConnection);
        // The updater is deleted once its thread has stopped, never from the test thread.
        QObject::connect(thread, &QThread::finished, updater, &QObject::deleteLater);
        updater->moveToThread(thread);
        thread->start();

        // qWaitFor keeps the test thread's events going while it waits; on time-out the failure is
        // recorded, and the thread is asked to quit and waited for up to 10 s before it is
        // deleted.
        if (!QTest::qWaitFor([&] { return thread->isFinished(); }, timeoutMs)) {
            ADD_FAILURE() << "the run did not end";
            thread->quit();
            thread->wait(10000);
        }
        delete thread;
        // Read under the lock, as the last outcome was written from the other thread.
        QMutexLocker lock(&mutex);
        return outcomes;
    }

    TestEnvironment env;
    FakeManagementServer server;
    std::unique_ptr<DataManager> store;
};

} // namespace updaterrun
