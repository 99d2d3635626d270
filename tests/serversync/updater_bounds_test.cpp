// An update run against a hostile management server on 127.0.0.1: answers
// too large to read, answers and downloads that trickle, a run that goes on
// past its deadline, memory that runs out while an answer is read. The
// bounds are shortened; a real store in a temporary data home keeps what the
// run did.
#include "tests/support/fakemanagementserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"

#include "serversync/kivaraapi.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/updater.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <ostream>

namespace {

constexpr qint64 kCap = 64 * 1024;
constexpr int kRunTimeoutMs = 20000;

QJsonObject screenAnswer(const QJsonArray &content = QJsonArray())
{
    QJsonObject product{{QStringLiteral("name"), QStringLiteral("Phone")},
                        {QStringLiteral("code"), 42},
                        {QStringLiteral("price"), 199},
                        {QStringLiteral("content"), content}};
    for (const char *list : {"options", "features", "logos", "special_offers", "all_content", "special_content",
                             "commands"})
        product.insert(QLatin1String(list), QJsonArray());
    const QJsonObject screen{{QStringLiteral("showcase"), 17},
                             {QStringLiteral("code"), QStringLiteral("SCR-1")},
                             {QStringLiteral("type"), QStringLiteral("main")}};
    return QJsonObject{{QStringLiteral("product_info"), product},
                       {QStringLiteral("binding"), QJsonObject{{QStringLiteral("screen"), screen}}}};
}

QByteArray screenAnswerText()
{
    return QJsonDocument(screenAnswer()).toJson(QJsonDocument::Compact);
}

struct RunRecord
{
    QList<int> states;
    QStringList outcomes;
    bool ended = false;
};

// A device with its own store and settings, and one run of it as the daemon
// starts it: on a thread of its own, which stops on the run's outcome.
class BoundsDevice
{
public:
    BoundsDevice()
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
        store->saveUpdateSchedule({UpdateSlot(QDateTime::currentDateTime().addSecs(3600), UpdateSlot::Full, 1, -1)});
        settings.setValue(QStringLiteral("debugReloadUpdateSlot"), true);
        settings.sync();
        server.setScreenReply(screenAnswer());
        Updater::setItemPause(0);
        Updater::setRetryDelay(1);
    }

    ~BoundsDevice()
    {
        Updater::setItemPause(-1);
        Updater::setRetryDelay(-1);
        Updater::setRunDeadline(-1);
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
        KNetworkAccessManager::setMaximumAnswerSize(-1);
        KNetworkAccessManager::setRequestDeadline(-1);
        KNetworkAccessManager::setRateFloor(-1, -1);
        KivaraApi::setDocumentReaderForTesting({});
        store.reset();
    }

    bool hasError(int bit) const { return (store->getAllErrors() & bit) != 0; }

    RunRecord run()
    {
        RunRecord record;
        QMutex mutex;
        QObject context;
        auto *thread = new QThread;
        auto *updater = new Updater;
        QObject::connect(updater, &Updater::stateChanged, &context, [&](int state) { record.states << state; },
                         Qt::QueuedConnection);
        auto outcome = [&, thread](const char *name) {
            QMutexLocker lock(&mutex);
            record.outcomes << QLatin1String(name);
            thread->quit();
        };
        QObject::connect(updater, &Updater::finished, updater, [=] { outcome("finished"); }, Qt::DirectConnection);
        QObject::connect(updater, &Updater::failed, updater, [=] { outcome("failed"); }, Qt::DirectConnection);
        QObject::connect(thread, &QThread::started, updater, &Updater::run, Qt::QueuedConnection);
        QObject::connect(thread, &QThread::finished, updater, &QObject::deleteLater);
        updater->moveToThread(thread);
        thread->start();
        record.ended = QTest::qWaitFor([&] { return thread->isFinished(); }, kRunTimeoutMs);
        if (!record.ended) {
            ADD_FAILURE() << "the run did not end";
            thread->quit();
            thread->wait(10000);
        }
        QTest::qWait(20);
        delete thread;
        QMutexLocker lock(&mutex);
        return record;
    }

    TestEnvironment env;
    FakeManagementServer server;
    std::unique_ptr<DataManager> store;
};

struct LargeAnswerCase
{
    const char *name;
    bool registers; // no screen code: the registration answer is the large one
    HttpResponse answer;
};

void PrintTo(const LargeAnswerCase &c, std::ostream *out)
{
    *out << c.name;
}

class LargeAnswer : public ::testing::TestWithParam<LargeAnswerCase>
{
};

// A readable document padded past the cap: read, it would make a good run.
TEST_P(LargeAnswer, AnswerOverTheCapFailsTheRunAndKeepsWhatItReported)
{
    const LargeAnswerCase &c = GetParam();
    BoundsDevice device;
    KNetworkAccessManager::setMaximumAnswerSize(kCap);
    if (c.registers) {
        device.store->setScreenCode(QString());
        device.server.setRegistration(QStringLiteral("SCR-1"), 17);
    }
    device.server.http().enqueue(c.answer);
    ASSERT_TRUE(device.store->recordEvent(kivara::EventType::RUNNING, 0));
    LogCapture log;

    const RunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_EQ(run.states, (QList<int>{1, 7}));
    EXPECT_TRUE(log.contains(QStringLiteral("larger than 65536 bytes")));
    EXPECT_TRUE(device.hasError(kivara::Errors::CANNOT_REACH_SERVER));
    EXPECT_FALSE(device.store->hasProductInfo());
    EXPECT_FALSE(device.store->isUpdating());
    // The event went with the refused request and is still there for the next one.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT COUNT(*) FROM events WHERE eventType = %1")
                             .arg(int(kivara::EventType::RUNNING))),
              QStringList{QStringLiteral("1")});
    // The answer never reaches a log line.
    for (const QString &text : log.texts())
        EXPECT_LT(text.size(), 16 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeAnswer,
    ::testing::Values(
        LargeAnswerCase{"screenAnswerAnnounced", false, HttpResponse::inflated(qint64(1) << 20, screenAnswerText())},
        LargeAnswerCase{"screenAnswerUnannounced", false,
                        HttpResponse::inflatedUnannounced(qint64(1) << 20, screenAnswerText())},
        LargeAnswerCase{"screenAnswerOf200MiB", false, HttpResponse::inflated(qint64(200) << 20, screenAnswerText())},
        LargeAnswerCase{"registrationAnswer", true,
                        HttpResponse::inflated(qint64(1) << 20,
                                               "{\"binding\":{\"screen\":{\"code\":\"SCR-1\",\"showcase\":17}}}")}),
    [](const ::testing::TestParamInfo<LargeAnswerCase> &info) { return std::string(info.param.name); });

TEST(UpdaterBounds, OutOfMemoryWhileReadingTheAnswerFailsTheRun)
{
    BoundsDevice device;
    KivaraApi::setDocumentReaderForTesting([](const QByteArray &) -> QJsonDocument { throw std::bad_alloc(); });
    LogCapture log;

    const RunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_EQ(run.states, (QList<int>{1, 7}));
    EXPECT_TRUE(log.contains(QStringLiteral("Out of memory while reading the answer")));
    EXPECT_FALSE(device.store->hasProductInfo());
    EXPECT_FALSE(device.store->isUpdating());
}

TEST(UpdaterBounds, TrickledScreenAnswerEndsAtTheRequestDeadline)
{
    BoundsDevice device;
    KNetworkAccessManager::setRequestDeadline(800);
    // A byte every 50 ms: the inactivity timer never fires.
    device.server.http().enqueue(HttpResponse::trickle("{", 50));
    LogCapture log;

    const RunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_TRUE(log.contains(QStringLiteral("did not finish within 800 msecs")));
    EXPECT_TRUE(device.hasError(kivara::Errors::CANNOT_REACH_SERVER));
}

TEST(UpdaterBounds, TrickledDownloadIsLeftForTheNextLink)
{
    BoundsDevice device;
    KNetworkAccessManager::setRateFloor(500, 1024);
    const QByteArray video(8192, 'v');
    device.server.serveFile(QStringLiteral("v1b.m4v"), video);
    device.server.failFile(QStringLiteral("v1a.m4v"), {HttpResponse::trickle("x", 20, 1, -1, video.size())});
    const QString slow = device.server.fileUrl(QStringLiteral("v1a.m4v"));
    const QJsonObject item{{QStringLiteral("id"), 1},
                           {QStringLiteral("links"),
                            QJsonArray{slow, device.server.fileUrl(QStringLiteral("v1b.m4v"))}},
                           {QStringLiteral("checksum"), md5Hex(video)},
                           {QStringLiteral("type"), 0},
                           {QStringLiteral("playorder"), 1},
                           {QStringLiteral("name"), QStringLiteral("item 1")}};
    device.server.setScreenReply(screenAnswer(QJsonArray{item}));
    LogCapture log;

    const RunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_TRUE(log.contains(QStringLiteral("msecs, less than 512")));
    EXPECT_EQ(readFile(device.store->contentDirectory() + QStringLiteral("/1.m4v")), video);
    const QList<HttpRequest> reports = device.server.reports();
    ASSERT_EQ(reports.size(), 1);
    const QJsonArray broken =
        QJsonDocument::fromJson(reports.first().body).object().value(QStringLiteral("broken_links")).toArray();
    EXPECT_EQ(broken, QJsonArray{slow});
}

TEST(UpdaterBounds, RunPastItsDeadlineEndsAsFailed)
{
    BoundsDevice device;
    Updater::setRunDeadline(1000);
    // Each request stays within its own bounds; the run as a whole does not.
    device.server.http().enqueue(HttpResponse::trickle("{", 50));
    LogCapture log;

    const RunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_EQ(run.states, (QList<int>{1, 7}));
    EXPECT_TRUE(log.contains(QStringLiteral("The update run did not end within 1000 msecs")));
    EXPECT_FALSE(device.store->isUpdating());
    EXPECT_EQ(selectRows(QStringLiteral("SELECT eventType FROM events WHERE eventType IN (5, 6)")),
              QStringList{QStringLiteral("6")});
}

} // namespace
