// The real kivod on a card that fails: ext4 mounted with errors=remount-ro
// stops the file system after an error (the test makes the kernel take one
// through the device's trigger_fs_error). A kernel may then leave the mount
// "rw" and fail every write with EROFS ("emergency_ro"), where statvfs shows
// no read-only flag; the daemon must take the card for read-only all the
// same, by what a write there gets. Also on a tmpfs remounted read-only: the
// start on a database of an older schema, and a card taken away from under a
// read-only daemon.
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/demodaemon.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/scratchmount.h"
#include "tests/support/waituntil.h"

#include "store/readonlystore.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <ostream>
#include <string>

namespace {

constexpr int kRunTimeoutMs = 90000;
constexpr qint64 kCardBytes = 48 * 1024 * 1024;

void expectServesTheDemo(kivara::KivoServiceClient &client)
{
    EXPECT_TRUE(client.hasProductInfo());
    kivara::ProductInfo info;
    client.getInfo(info);
    EXPECT_EQ(info.productCode, std::string(DemoManagementServer::kProductCode));
    EXPECT_FALSE(info.name.empty());
    std::vector<kivara::Content> playlist;
    client.activeContent(playlist);
    EXPECT_EQ(playlist.size(), 3u);
}

// How the kernel stopped the card, for the test's output: real read-only
// ("ro,...") or the emergency state of a mount left "rw".
void noteTheForm(const LoopFileSystem &card)
{
    const QString options = card.mountOptions();
    std::cout << "[ card     ] the failed card's mount: " << options.toStdString() << std::endl;
    EXPECT_TRUE(options.startsWith(QLatin1String("ro")) || options.contains(QLatin1String("emergency_ro")))
            << options.toStdString();
}

struct FailedCardCase
{
    const char *name;
    // How the daemon before the failure ended: killed, or stopped in order.
    bool killed;
    int blockSize;
};

void PrintTo(const FailedCardCase &c, std::ostream *os) { *os << c.name; }

class FailedCardRestart : public ::testing::TestWithParam<FailedCardCase>
{
};

// Every start on such a card ended with exit code 2 ("attempt to write a
// readonly database"), the mount flags saying it could be written.
TEST_P(FailedCardRestart, servesWhatIsStored)
{
    const FailedCardCase &c = GetParam();
    DemoManagementServer demo;
    ASSERT_TRUE(demo.listen());
    DaemonRunner daemon;
    LoopFileSystem card(daemon.root(), kCardBytes, c.blockSize, QStringLiteral("errors=remount-ro"));
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
        ASSERT_TRUE(QDir().mkpath(directory));
    ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));
    QProcess *first = nullptr;
    ASSERT_NO_FATAL_FAILURE(startAndTakeTheDemo(daemon, &first, kRunTimeoutMs));
    if (c.killed) {
        first->kill();
        ASSERT_TRUE(first->waitForFinished(10000));
    } else {
        ASSERT_EQ(daemon.terminate(first), 0) << daemon.output(first).toStdString();
    }
    if (!card.fail("the card fails"))
        GTEST_SKIP() << "the card cannot be made to fail: " << card.whyNot().toStdString();
    ASSERT_NO_FATAL_FAILURE(noteTheForm(card));
    EXPECT_EQ(ReadOnlyStore::writeAccess(daemon.dataHome()), ReadOnlyStore::WriteAccess::ReadOnly);

    QProcess *second = daemon.start();
    ASSERT_TRUE(startsServing(daemon, second)) << howItEnded(second) << "\n" << daemon.output(second).toStdString();
    {
        RpcConnection connection = daemon.connect();
        ASSERT_NO_FATAL_FAILURE(expectServesTheDemo(*connection.client));
        // A run fails at once, before it asks the server.
        const QString screen = QStringLiteral("/screen/") + QLatin1String(DemoManagementServer::kScreenCode);
        const int screenRequests = demo.server().apiRequests(screen).size();
        EXPECT_TRUE(runEnds(*connection.client, second, kRunTimeoutMs));
        EXPECT_EQ(demo.server().apiRequests(screen).size(), screenRequests);
        ASSERT_NO_FATAL_FAILURE(expectServesTheDemo(*connection.client));
        connection.close();
    }
    // The card stays failed: the daemon goes on until it is stopped.
    EXPECT_EQ(daemon.terminate(second), 0) << daemon.output(second).toStdString();
    const QString output = daemon.output(second);
    EXPECT_EQ(output.count(QLatin1String("is on a read-only file system")), 1) << output.toStdString();
    EXPECT_EQ(output.count(QLatin1String("Update run failed: the store is read-only")), 1) << output.toStdString();
    EXPECT_FALSE(output.contains(QLatin1String("can be written again: ending"))) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
        Ext4, FailedCardRestart,
        ::testing::Values(FailedCardCase{"stoppedFourKibBlocks", false, 4096},
                          FailedCardCase{"killedFourKibBlocks", true, 4096},
                          FailedCardCase{"stoppedOneKibBlocks", false, 1024},
                          FailedCardCase{"killedOneKibBlocks", true, 1024}),
        [](const auto &info) { return std::string(info.param.name); });

// The sum of the counts of PLAY events of `contentId` in every report that
// reached the server.
int reportedPlays(DemoManagementServer &demo, int contentId)
{
    const QString screen = QStringLiteral("/screen/") + QLatin1String(DemoManagementServer::kScreenCode);
    int count = 0;
    for (const HttpRequest &request : demo.server().apiRequests(screen)) {
        const QJsonArray stats = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("stats")).toArray();
        for (const QJsonValue &value : stats) {
            const QJsonObject stat = value.toObject();
            if (stat.value(QStringLiteral("content_id")).toInt() == contentId
                && stat.value(QStringLiteral("type")).toString() == QLatin1String("PLAY"))
                count += stat.value(QStringLiteral("event_count")).toInt();
        }
    }
    return count;
}

// The card fails under a running daemon, which is then stopped; the card is
// mended by hand and the daemon started again. What the failed daemon
// reported it could not delete, and the next one reported it once more: a
// run reports events only where it can delete them after the answer.
TEST(CardFailingUnderTheDaemon, everyEventReachesTheServerOnce)
{
    constexpr int kContentId = 4242;
    constexpr int kPlays = 100;
    DemoManagementServer demo;
    ASSERT_TRUE(demo.listen());
    DaemonRunner daemon;
    LoopFileSystem card(daemon.root(), kCardBytes, 4096, QStringLiteral("errors=remount-ro"));
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
        ASSERT_TRUE(QDir().mkpath(directory));
    ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));
    QProcess *first = nullptr;
    ASSERT_NO_FATAL_FAILURE(startAndTakeTheDemo(daemon, &first, kRunTimeoutMs));
    {
        RpcConnection connection = daemon.connect();
        for (int i = 0; i < kPlays; ++i)
            connection.client->recordEvent(kivara::EventType::PLAY, kContentId);
        connection.close();
    }
    if (!card.fail("the card fails under the daemon"))
        GTEST_SKIP() << "the card cannot be made to fail: " << card.whyNot().toStdString();
    ASSERT_NO_FATAL_FAILURE(noteTheForm(card));
    {
        RpcConnection connection = daemon.connect();
        ASSERT_TRUE(runEnds(*connection.client, first, kRunTimeoutMs)) << "the run on the failed card did not end";
        ASSERT_EQ(first->state(), QProcess::Running) << howItEnded(first) << daemon.output(first).toStdString();
        // The next run is refused at once.
        ASSERT_TRUE(runEnds(*connection.client, first, kRunTimeoutMs));
        connection.close();
    }
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(30000));
    const QString failed = daemon.output(first);
    const int reportedOnTheFailedCard = reportedPlays(demo, kContentId);
    std::cout << "[ card     ] plays reported by the daemon on the failed card: " << reportedOnTheFailedCard
              << std::endl;

    ASSERT_TRUE(card.mend()) << card.whyNot().toStdString();
    QProcess *next = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(next)) << daemon.output(next).toStdString();
    {
        RpcConnection connection = daemon.connect();
        ASSERT_TRUE(runEnds(*connection.client, next, kRunTimeoutMs)) << "the run on the mended card did not end";
        connection.close();
    }
    EXPECT_EQ(daemon.terminate(next), 0) << daemon.output(next).toStdString();
    std::cout << "[ card     ] plays reported in all: " << reportedPlays(demo, kContentId) << " of " << kPlays
              << std::endl;
    EXPECT_EQ(reportedPlays(demo, kContentId), kPlays) << failed.toStdString();
    EXPECT_EQ(daemon.countEvents(kivara::EventType::PLAY), 0);
}

// A card gone read-only the way tmpfs is (the mount's own flag).
class ReadOnlyTmpfsCard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Below the card there is no data home: a card taken away leaves
        // none behind.
        ASSERT_TRUE(QDir(daemon.dataHome()).removeRecursively());
        mount = std::make_unique<ScratchMount>(daemon.root());
        if (!mount->isMounted())
            GTEST_SKIP() << "no right to mount a file system: " << mount->error().toStdString();
        for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
            ASSERT_TRUE(QDir().mkpath(directory));
    }

    // A first daemon makes the store and is stopped in order.
    void makeTheStore()
    {
        QProcess *first = daemon.start();
        ASSERT_TRUE(daemon.waitForStarted(first)) << daemon.output(first).toStdString();
        ASSERT_EQ(daemon.terminate(first), 0) << daemon.output(first).toStdString();
    }

    DaemonRunner daemon;
    std::unique_ptr<ScratchMount> mount;
};

// Nothing can be migrated on a read-only card: a start there on a database
// of an older schema ends, and says why.
TEST_F(ReadOnlyTmpfsCard, anOlderSchemaEndsTheStartWithItsLine)
{
    ASSERT_NO_FATAL_FAILURE(makeTheStore());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("older"));
        db.setDatabaseName(daemon.databasePath());
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO databaseVersion (version) VALUES (18)")));
        query.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("older"));
    ASSERT_TRUE(mount->remount(true)) << std::strerror(errno);

    QProcess *start = daemon.start();
    EXPECT_EQ(daemon.waitForExit(start, DaemonRunner::kStartTimeoutMs), 2) << daemon.output(start).toStdString();
    const QString output = daemon.output(start);
    EXPECT_EQ(output.count(QLatin1String("is at version 18 and cannot be migrated on a read-only file system")), 1)
            << output.toStdString();
}

struct TakenAwayCase
{
    const char *name;
    // Whether a directory is made anew at the data path once the card has
    // gone (by hand, or by the logger trying its file again): one that a
    // write reaches, on the file system below the card's mount point.
    bool madeAnew;
};

void PrintTo(const TakenAwayCase &c, std::ostream *os) { *os << c.name; }

class ReadOnlyCardTakenAway : public ReadOnlyTmpfsCard, public ::testing::WithParamInterface<TakenAwayCase>
{
};

// Only the card that the daemon started on, once a write reaches it, is one
// that can be written again: a data path that has gone (the card unmounted
// under the daemon), or one made anew on another file system, must not end
// the read-only daemon with exit code 4, after which a start could not
// serve what the card held.
TEST_P(ReadOnlyCardTakenAway, isNotACardWritableAgain)
{
    const TakenAwayCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeTheStore());
    ASSERT_TRUE(mount->remount(true)) << std::strerror(errno);
    QProcess *daemonOnTheCard = daemon.start();
    ASSERT_TRUE(startsServing(daemon, daemonOnTheCard)) << daemon.output(daemonOnTheCard).toStdString();
    ASSERT_TRUE(mount->detach()) << std::strerror(errno);
    ASSERT_FALSE(QFileInfo::exists(daemon.dataHome()));
    if (c.madeAnew) {
        ASSERT_TRUE(QDir().mkpath(daemon.dataHome()));
        ASSERT_EQ(ReadOnlyStore::writeAccess(daemon.dataHome()), ReadOnlyStore::WriteAccess::Writable);
    }

    // Three of its once-a-second looks.
    EXPECT_FALSE(waitUntil([&] { return daemonOnTheCard->state() == QProcess::NotRunning; }, 3500))
            << howItEnded(daemonOnTheCard) << "\n" << daemon.output(daemonOnTheCard).toStdString();
    EXPECT_TRUE(answers(daemon.rpcPort()));
    EXPECT_EQ(daemon.terminate(daemonOnTheCard), 0);
    const QString output = daemon.output(daemonOnTheCard);
    EXPECT_FALSE(output.contains(QLatin1String("can be written again: ending"))) << output.toStdString();
    EXPECT_EQ(output.count(QLatin1String("cannot be looked at")), 1) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, ReadOnlyCardTakenAway,
                         ::testing::Values(TakenAwayCase{"dataPathGone", false},
                                           TakenAwayCase{"dataPathMadeAnewOnAnotherFileSystem", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
