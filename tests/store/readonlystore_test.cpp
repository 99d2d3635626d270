// The store on a card gone read-only: whatever SQLite's files the card kept
// (a write-ahead log with or without its index, or neither), every
// connection of the store reads every committed row, the main thread's and
// the workers' alike, and every write fails with a line.
#include "tests/store/databaseconnection.h"
#include "tests/store/productdatatestenv.h"
#include "tests/support/scratchmount.h"
#include "tests/support/storeworker.h"

#include "store/readonlystore.h"
#include "store/storeconnection.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace {

struct ReadOnlyCase
{
    const char *name;
    // Whether the writer was gone before the card went read-only (an
    // orderly stop) or was still there (a daemon killed, or the card gone
    // read-only under it).
    bool writerClosed;
    // SQLite's files missing from the card: the log's index of a card that
    // went read-only before it existed, or the log and its index of a
    // database copied in alone.
    QStringList missing;
};

void PrintTo(const ReadOnlyCase &c, std::ostream *os) { *os << c.name; }

const char *const kDatabaseSuffixes[] = {"", "-wal", "-shm"};

class ReadOnlyStoreTest : public ProductDataTest, public ::testing::WithParamInterface<ReadOnlyCase>
{
protected:
    // The writer's files as they are now, on the card.
    void copyToCard(const QString &cardDatabase) const
    {
        for (const char *suffix : kDatabaseSuffixes) {
            const QString from = env.databasePath() + QLatin1String(suffix);
            if (QFileInfo::exists(from))
                ASSERT_TRUE(QFile::copy(from, cardDatabase + QLatin1String(suffix))) << from.toStdString();
        }
    }
};

TEST_P(ReadOnlyStoreTest, everyConnectionReadsWhatWasCommittedAndEveryWriteFails)
{
    const ReadOnlyCase &c = GetParam();
    const QString card = env.path(QStringLiteral("card"));
    ASSERT_TRUE(QDir().mkpath(card));
    const ScratchMount mount(card);
    if (!mount.isMounted())
        GTEST_SKIP() << "no right to mount a file system: " << mount.error().toStdString();
    const QString cardDatabase = card + QStringLiteral("/data.sqlite");

    {
        DataManager writer;
        writer.setProductInfo(product(kProduct, "Kettle"));
        ASSERT_TRUE(writer.recordEvent(kivara::EventType::PLAY, 7));
        // The last commit: after a kill only the log holds it.
        writer.setProductInfo(product(kProduct, "Teapot"));
    }
    if (c.writerClosed)
        env.closeDefaultDatabase();
    ASSERT_NO_FATAL_FAILURE(copyToCard(cardDatabase));
    env.closeDefaultDatabase();
    for (const QString &suffix : c.missing)
        ASSERT_TRUE(QFile::remove(cardDatabase + suffix));
    ASSERT_TRUE(mount.remount(true)) << std::strerror(errno);
    EXPECT_TRUE(ReadOnlyStore::isOnReadOnlyFileSystem(card));
    EXPECT_FALSE(ReadOnlyStore::isOnWritableFileSystem(card));
    // A path that is not there tells neither.
    EXPECT_FALSE(ReadOnlyStore::isOnReadOnlyFileSystem(card + QStringLiteral("/gone")));
    EXPECT_FALSE(ReadOnlyStore::isOnWritableFileSystem(card + QStringLiteral("/gone")));

    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    ReadOnlyStore::configure(database, cardDatabase, QString());
    ASSERT_TRUE(database.open()) << database.lastError().text().toStdString();
    ASSERT_TRUE(ReadOnlyStore::setUp(database));
    QSqlError error;
    int version = 0;
    EXPECT_TRUE(isSchemaCurrent(database, &error, &version)) << version << " " << error.text().toStdString();

    DataManager store;
    EXPECT_TRUE(store.isReadOnly());
    StoreWorker worker;
    EXPECT_EQ(store.productInfo().name, "Teapot");
    EXPECT_EQ(worker.run([&] { return store.productInfo().name; }), "Teapot");
    EXPECT_EQ(worker.run([&] { return store.aggregatedEvents().size(); }), 1);
    EXPECT_TRUE(worker.run([&] { return store.isReadOnly(); }));

    LogCapture log;
    EXPECT_FALSE(store.recordEvent(kivara::EventType::PLAY, 8));
    EXPECT_FALSE(worker.run([&] { return store.recordEvent(kivara::EventType::PLAY, 9); }));
    EXPECT_EQ(log.count(QtCriticalMsg, {QStringLiteral("recordEvent query failed"), QStringLiteral("readonly")}), 2)
            << log.texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(store.aggregatedEvents().size(), 1);
    EXPECT_EQ(worker.run([&] { return store.productInfo().name; }), "Teapot");
}

INSTANTIATE_TEST_SUITE_P(
        Store, ReadOnlyStoreTest,
        ::testing::Values(ReadOnlyCase{"closedInOrder", true, {}},
                          ReadOnlyCase{"killed", false, {}},
                          ReadOnlyCase{"killedWithoutTheLogsIndex", false, {QStringLiteral("-shm")}},
                          ReadOnlyCase{"closedWithoutTheLogAndItsIndex", true,
                                       {QStringLiteral("-wal"), QStringLiteral("-shm")}}),
        [](const auto &info) { return std::string(info.param.name); });

// Nothing can be migrated on a read-only card: a database of an older
// schema is not taken for one that can be served.
TEST_F(ProductDataTest, anOlderSchemaIsNotCurrent)
{
    exec(QStringLiteral("INSERT INTO databaseVersion (version) VALUES (18)"));
    QSqlError error;
    int version = 0;
    EXPECT_FALSE(isSchemaCurrent(QSqlDatabase::database(), &error, &version));
    EXPECT_EQ(version, 18);
    EXPECT_FALSE(error.isValid());
    exec(QStringLiteral("INSERT INTO databaseVersion (version) VALUES (19)"));
    EXPECT_TRUE(isSchemaCurrent(QSqlDatabase::database(), &error, &version));
}

// What a file holds (its size and digest), or that it is not there.
std::string fingerprint(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "missing";
    return std::to_string(file.size()) + " bytes, "
            + QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

// Runs the body in a child process that is meant to kill itself, as a
// daemon killed at that point; whether it was.
bool killedInChild(const std::function<void()> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

struct CloseCase
{
    const char *name;
    // Whether the killed writer's last transaction was committed, or it
    // was killed inside one, its pages spilled into a log it had just
    // restarted after a checkpoint: a log without a commit of its own.
    bool lastCommitted;
    // Whether the connection is set up as a worker's (its journal files
    // kept, as every thread connection's), or as the main one.
    bool worker;
    int rows;
};

void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class ReadOnlyConnectionClose : public ::testing::TestWithParam<CloseCase>
{
};

// A connection configured read-only at a start on a read-only card may be
// opened and closed once the card can be written again (a worker's clone
// opened late): its close must leave the database and its log as they
// were, which a daemon of its own may be writing by then.
TEST_P(ReadOnlyConnectionClose, leavesTheDatabaseAndItsLogUntouchedOnAWritableCard)
{
    const CloseCase &c = GetParam();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("data.sqlite"));
    ASSERT_TRUE(killedInChild([&] {
        const Connection writer(path);
        QSqlQuery query(writer.database());
        for (const char *statement :
             {"PRAGMA journal_mode = WAL", "CREATE TABLE rows (id INTEGER PRIMARY KEY, body BLOB)",
              "INSERT INTO rows (body) VALUES (randomblob(100)), (randomblob(100)), (randomblob(100))"}) {
            if (!query.exec(QLatin1String(statement)))
                return;
        }
        if (c.lastCommitted) {
            if (!query.exec(QStringLiteral("INSERT INTO rows (body) VALUES (randomblob(100))")))
                return;
        } else {
            for (const char *statement :
                 {"PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA cache_size = 5", "BEGIN",
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                  "INSERT INTO rows (body) SELECT randomblob(1000) FROM n"}) {
                if (!query.exec(QLatin1String(statement)))
                    return;
            }
        }
        ::raise(SIGKILL);
    }));
    const QString log = path + QStringLiteral("-wal");
    ASSERT_GT(QFileInfo(log).size(), 0);
    const std::string databaseBefore = fingerprint(path);
    const std::string logBefore = fingerprint(log);

    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("readOnly"));
        ReadOnlyStore::configure(database, path, QString());
        ASSERT_TRUE(database.open()) << database.lastError().text().toStdString();
        ASSERT_TRUE(ReadOnlyStore::setUp(database));
        if (c.worker)
            ASSERT_TRUE(StoreConnection::keepJournalFiles(database));
        QSqlQuery count(database);
        ASSERT_TRUE(count.exec(QStringLiteral("SELECT count(*) FROM rows")) && count.next())
                << count.lastError().text().toStdString();
        EXPECT_EQ(count.value(0).toInt(), c.rows);
        count.finish();
        database.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("readOnly"));

    EXPECT_EQ(fingerprint(path), databaseBefore);
    EXPECT_EQ(fingerprint(log), logBefore);
}

INSTANTIATE_TEST_SUITE_P(
        Store, ReadOnlyConnectionClose,
        ::testing::Values(CloseCase{"mainAfterACommit", true, false, 4}, CloseCase{"workerAfterACommit", true, true, 4},
                          CloseCase{"mainInsideATransaction", false, false, 3},
                          CloseCase{"workerInsideATransaction", false, true, 3}),
        [](const auto &info) { return std::string(info.param.name); });

} // namespace
