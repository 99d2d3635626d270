#pragma once

// One update run as the daemon starts it, against the fake management
// server: a device with its own store and settings in a temporary data home
// (UpdaterDevice), the screen answer the server gives (ScreenAnswer) and what
// the owner of the run saw of it (UpdateRunRecord).
//
//   UpdaterDevice device;
//   ScreenAnswer answer;
//   answer.content = {contentJson(7, {device.server.fileUrl("a.m4v")}, md5Hex(bytes))};
//   device.server.serveFile("a.m4v", bytes);
//   device.answer(answer);
//   device.schedule(UpdateSlot::Full);
//   const UpdateRunRecord run = device.run();

#include "tests/support/fakemanagementserver.h"
#include "tests/support/testenvironment.h"

#include "serversync/kivaraapi.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/updater.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace updatertest {

// The identity the device starts with and the server answers for.
const char kScreen[] = "SCR-1";
const char kProduct[] = "42";
const char kShowcase[] = "17";

// Bytes of a file to serve, different for each seed.
inline QByteArray payload(int seed, int size = 4096)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed * 7) & 0xff);
    return bytes;
}

// One item of a content list of the answer; its play order is its id.
inline QJsonObject contentJson(int id, const QStringList &links, const QString &checksum, int type = 0)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("links"), QJsonArray::fromStringList(links)},
                       {QStringLiteral("checksum"), checksum},
                       {QStringLiteral("type"), type},
                       {QStringLiteral("playorder"), id},
                       {QStringLiteral("name"), QStringLiteral("item %1").arg(id)}};
}

inline QJsonObject commandJson(const QString &id, const QString &name, const QString &param)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("param"), param}};
}

// The screen answer of the fake server; as it is, an empty product of the
// device's own codes.
struct ScreenAnswer
{
    // The server sends codes as numbers or as texts; either may be set.
    QJsonValue productCode = 42;
    QJsonValue showcase = 17;
    QString screenCode = QString::fromLatin1(kScreen);
    QString pricetag;
    QJsonArray content, specialContent, allContent, options, features, logos, specialOffers, commands;
    // Without a screen the binding carries none.
    bool withScreen = true;
    // "binding"/"screen"/"physicalSize" when not empty.
    QJsonObject physicalSize;
    // "product_info"/"group" when not empty.
    QJsonObject group;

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

    // The answer as the server sends it, for replies built by hand.
    QByteArray toText() const { return QJsonDocument(toJson()).toJson(QJsonDocument::Compact); }
};

// What the owner of a run saw of it.
struct UpdateRunRecord
{
    QList<int> states;
    QStringList statuses;
    QStringList outcomes; // "finished", "failed", "invalidated" in order
    bool ended = false;

    int count(const char *outcome) const { return outcomes.count(QLatin1String(outcome)); }
};

// A device with its own store and settings, talking to the fake server.
// Until answer() the server's screen reply is its own empty document.
// `dataHome`, when given, is the directory that holds the database and the
// content directories (a card the test mounted there) instead of the tree's
// own; it must outlive the device.
class UpdaterDevice
{
public:
    explicit UpdaterDevice(bool mainComputer = false, const QString &dataHome = QString())
    {
        if (!dataHome.isEmpty()) {
            env.setDataHome(dataHome);
            env.setEnv("XDG_DATA_HOME", dataHome);
        }
        EXPECT_TRUE(server.listen());
        EXPECT_TRUE(env.openDefaultDatabase(run_migrations));
        env.setEnv("KIVOD_CONNECTIVITY", QStringLiteral("test"));
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"), server.apiRoot());
        settings.setValue(QStringLiteral("apiToken"), QStringLiteral("token-1"));
        settings.sync();
        store = std::make_unique<DataManager>();
        store->setProductCode(QString::fromLatin1(kProduct));
        store->setShowcaseCode(QString::fromLatin1(kShowcase));
        store->setScreenCode(QString::fromLatin1(kScreen));
        store->setMainComputer(mainComputer);
        Updater::setItemPause(0);
        Updater::setRetryDelay(1);
    }

    // Every bound a test may have shortened goes back to its default, so the
    // next test in the process starts from the daemon's own settings.
    ~UpdaterDevice()
    {
        Updater::setItemPause(-1);
        Updater::setRetryDelay(-1);
        Updater::setProgressWindow(-1);
        Updater::setStepProbeForTesting({});
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
        KNetworkAccessManager::setMaximumAnswerSize(-1);
        KNetworkAccessManager::setRateFloor(-1, -1);
        KivaraApi::setDocumentReaderForTesting({});
        store.reset();
    }

    UpdaterDevice(const UpdaterDevice &) = delete;
    UpdaterDevice &operator=(const UpdaterDevice &) = delete;

    // The next run is of this type.
    void schedule(UpdateSlot::Type type)
    {
        store->saveUpdateSchedule({UpdateSlot(QDateTime::currentDateTime().addSecs(3600), type, 1, -1)});
        QSettings settings;
        settings.setValue(QStringLiteral("debugReloadUpdateSlot"), true);
        settings.sync();
    }

    void answer(const ScreenAnswer &answer) { server.setScreenReply(answer.toJson()); }

    QString contentPath(const QString &name) const { return store->contentDirectory() + QLatin1Char('/') + name; }
    QString dataFile(const QString &name) const { return env.dataHome() + QLatin1Char('/') + name; }

    // Every ".part" file below the data home.
    QStringList partFiles() const
    {
        QStringList found;
        QDirIterator it(env.dataHome(), QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QLatin1String(".part")))
                found.append(path);
        }
        return found;
    }

    bool hasError(int bit) const { return (store->getAllErrors() & bit) != 0; }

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

} // namespace updatertest
