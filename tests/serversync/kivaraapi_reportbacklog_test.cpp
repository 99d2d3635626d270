// Events and command results that a screen request carried and the server
// took, while the store could not delete them: they are not reported again,
// and they are deleted once the store writes again.

#include "tests/support/localhttpserver.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testenvironment.h"

#include "connectivity/connectivitymanager.h"
#include "serversync/kivaraapi.h"
#include "serversync/knetworkaccessmanager.h"
#include "syncmodel/command.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <utility>

namespace {

const char kScreen[] = "S-1";

QByteArray screenAnswer()
{
    return R"({"product_info": {"code": "P-1", "options": [], "features": [], "content": [], "logos": [],
                                "special_offers": []},
               "binding": {"screen": {"code": "S-1", "showcase": "17"}}})";
}

// How the store cannot write while the server takes the report.
struct Fault
{
    const char *name;
    QStringList on;
    QStringList off;
    bool eventsStillRecorded; // only deletes fail
};

void PrintTo(const Fault &fault, std::ostream *out)
{
    *out << fault.name;
}

const Fault kReadOnlyStore{"ReadOnlyStore",
                           {QStringLiteral("PRAGMA query_only = 1")},
                           {QStringLiteral("PRAGMA query_only = 0")},
                           false};
// As a full disk answers a delete that needs room in the journal.
const Fault kDeletesRefused{
    "DeletesRefused",
    {QStringLiteral("CREATE TEMP TRIGGER refuseEventDelete BEFORE DELETE ON events "
                    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"),
     QStringLiteral("CREATE TEMP TRIGGER refuseCommandDelete BEFORE DELETE ON commands "
                    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")},
    {QStringLiteral("DROP TRIGGER temp.refuseEventDelete"), QStringLiteral("DROP TRIGGER temp.refuseCommandDelete")},
    true};

class ReportBacklogTest : public ::testing::TestWithParam<Fault>
{
protected:
    void SetUp() override
    {
        qRegisterMetaType<QNetworkReply *>();
        qRegisterMetaType<KivaraApi::ProductInfoReply>();
        ASSERT_TRUE(server.listen());
        // What the store holds when the server gets the request: the
        // request was built by then.
        server.setHandler([this](const HttpRequest &) {
            atArrival = {rows("events"), rows("commands")};
            return HttpResponse::ok(screenAnswer());
        });
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        env.setEnv("KIVOD_CONNECTIVITY", QStringLiteral("test"));
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"), server.url(QStringLiteral("/api/v4")).toString());
        settings.setValue(QStringLiteral("apiToken"), QStringLiteral("token-1"));
        settings.setValue(QStringLiteral("showcaseCode"), QStringLiteral("17"));
        settings.sync();
        // The store of the test's thread works on the default connection,
        // where the faults are made.
        store = std::make_unique<DataManager>();
        manager = std::make_unique<KNetworkAccessManager>();
        api = new KivaraApi(manager.get());
        finished = std::make_unique<QSignalSpy>(manager.get(), &QNetworkAccessManager::finished);
    }

    void TearDown() override
    {
        finished.reset();
        manager.reset();
        store.reset();
    }

    static void execAll(const QStringList &statements)
    {
        for (const QString &statement : statements)
            TestEnvironment::exec(statement);
    }

    void recordDoneCommand(const QString &id)
    {
        ASSERT_TRUE(store->saveCommands({Command(id, QStringLiteral("ECHO"), id, QString(), QString(), false)}));
        ASSERT_TRUE(
            store->updateCommandResult(Command(id, QStringLiteral("ECHO"), id, Command::SUCCESS, id, true)));
    }

    // One screen request answered with 200; the body it carried.
    QJsonObject report()
    {
        const int before = server.requestCount();
        atArrival = {-1, -1};
        QNetworkReply *reply = api->getScreenInfo(QString::fromLatin1(kScreen));
        EXPECT_TRUE(reply);
        const bool done = QTest::qWaitFor(
            [&] {
                for (const QList<QVariant> &arguments : *finished) {
                    if (arguments.value(0).value<QNetworkReply *>() == reply)
                        return true;
                }
                return false;
            },
            5000);
        EXPECT_TRUE(done) << "the screen request did not finish";
        if (server.requestCount() <= before)
            return QJsonObject();
        return QJsonDocument::fromJson(server.request(before).body).object();
    }

    static QStringList statTexts(const QJsonObject &body)
    {
        QStringList texts;
        for (const QJsonValue &value : body.value(QStringLiteral("stats")).toArray()) {
            const QJsonObject stat = value.toObject();
            texts << QStringLiteral("%1 %2 x%3")
                         .arg(stat.value(QStringLiteral("type")).toString())
                         .arg(stat.value(QStringLiteral("content_id")).toInt())
                         .arg(stat.value(QStringLiteral("event_count")).toInt());
        }
        return texts;
    }

    static QStringList resultIds(const QJsonObject &body)
    {
        QStringList ids;
        for (const QJsonValue &value : body.value(QStringLiteral("com_results")).toArray())
            ids << value.toObject().value(QStringLiteral("id")).toString();
        return ids;
    }

    static int rows(const char *table)
    {
        return TestEnvironment::scalar(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))).toInt();
    }

    TestEnvironment env;
    LocalHttpServer server;
    std::unique_ptr<DataManager> store;
    std::unique_ptr<KNetworkAccessManager> manager;
    KivaraApi *api = nullptr;
    std::unique_ptr<QSignalSpy> finished;
    // The events and command rows when the last screen request arrived.
    std::pair<int, int> atArrival{-1, -1};
};

TEST_P(ReportBacklogTest, takenReportIsNotSentAgain)
{
    const Fault &fault = GetParam();
    ASSERT_TRUE(store->recordEvent(kivara::EventType::PLAY, 7));
    ASSERT_TRUE(store->recordEvent(kivara::EventType::PLAY, 7));
    recordDoneCommand(QStringLiteral("c1"));

    execAll(fault.on);
    const QJsonObject first = report();
    EXPECT_EQ(statTexts(first), QStringList{QStringLiteral("PLAY 7 x2")});
    EXPECT_EQ(resultIds(first), QStringList{QStringLiteral("c1")});
    // Nothing could be deleted.
    EXPECT_EQ(rows("events"), 2);
    EXPECT_EQ(rows("commands"), 1);

    // Still unwritable: what the server has is not sent again; what is
    // recorded meanwhile (where the store still takes it) is.
    EXPECT_EQ(store->recordEvent(kivara::EventType::OPEN, 9), fault.eventsStillRecorded);
    const QJsonObject second = report();
    EXPECT_EQ(statTexts(second),
              fault.eventsStillRecorded ? QStringList{QStringLiteral("OPEN 9 x1")} : QStringList());
    EXPECT_EQ(resultIds(second), QStringList());

    // Writable again: the next report deletes the old records before it is
    // built, and carries none of them.
    execAll(fault.off);
    const QJsonObject third = report();
    EXPECT_EQ(atArrival, std::make_pair(0, 0));
    EXPECT_EQ(statTexts(third), QStringList());
    EXPECT_EQ(resultIds(third), QStringList());
    EXPECT_EQ(rows("events"), 0);
    EXPECT_EQ(rows("commands"), 0);

    // From then on, reporting works as ever.
    ASSERT_TRUE(store->recordEvent(kivara::EventType::PLAY, 8));
    recordDoneCommand(QStringLiteral("c2"));
    const QJsonObject fourth = report();
    EXPECT_EQ(statTexts(fourth), QStringList{QStringLiteral("PLAY 8 x1")});
    EXPECT_EQ(resultIds(fourth), QStringList{QStringLiteral("c2")});
    EXPECT_EQ(rows("events"), 0);
    EXPECT_EQ(rows("commands"), 0);
}

TEST_P(ReportBacklogTest, nextWriteDeletesWhatWasTaken)
{
    const Fault &fault = GetParam();
    ASSERT_TRUE(store->recordEvent(kivara::EventType::PLAY, 7));
    recordDoneCommand(QStringLiteral("c1"));

    execAll(fault.on);
    EXPECT_EQ(statTexts(report()), QStringList{QStringLiteral("PLAY 7 x1")});
    execAll(fault.off);

    // A player's event is the first write after the disk has room again.
    ASSERT_TRUE(store->recordEvent(kivara::EventType::OPEN, 9));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT eventType, contentId FROM events")),
              QStringList{QStringLiteral("%1|9").arg(int(kivara::EventType::OPEN))});
    EXPECT_EQ(rows("commands"), 0);
}

INSTANTIATE_TEST_SUITE_P(StoreCannotWrite, ReportBacklogTest, ::testing::Values(kReadOnlyStore, kDeletesRefused),
                         [](const ::testing::TestParamInfo<Fault> &info) { return std::string(info.param.name); });

} // namespace
