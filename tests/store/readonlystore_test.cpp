// The store on a card gone read-only: whatever SQLite's files the card kept
// (a write-ahead log with or without its index, or neither), every
// connection of the store reads every committed row, the main thread's and
// the workers' alike, and every write fails with a line.
#include "tests/store/databaseconnection.h"
#include "tests/store/productdatatestenv.h"
#include "tests/support/fillfilesystem.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/scratchmount.h"
#include "tests/support/storeworker.h"

#include "store/readonlystore.h"
#include "store/storeconnection.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

// The answers of the write probe by name, in the failures' messages (found
// by argument-dependent lookup, so beside the class).
void PrintTo(ReadOnlyStore::WriteAccess access, std::ostream *os)
{
    switch (access) {
    case ReadOnlyStore::WriteAccess::Writable:
        *os << "Writable";
        return;
    case ReadOnlyStore::WriteAccess::Full:
        *os << "Full";
        return;
    case ReadOnlyStore::WriteAccess::ReadOnly:
        *os << "ReadOnly";
        return;
    case ReadOnlyStore::WriteAccess::Unknown:
        *os << "Unknown";
        return;
    }
    *os << "WriteAccess(" << int(access) << ')';
}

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

// The states a card is found in, and what a write there gets.
enum class CardState {
    Writable,
    OutOfInodes,       // not even an empty file can be made
    Full,              // no block and no inode left
    RemountedReadOnly, // the mount's own read-only flag
    StoppedByExt4,     // errors=remount-ro after an error: the mount may stay "rw"
    Gone,              // no such directory
};

struct WriteAccessCase
{
    const char *name;
    bool ext4; // else tmpfs
    CardState state;
    ReadOnlyStore::WriteAccess expected;
};

void PrintTo(const WriteAccessCase &c, std::ostream *os) { *os << c.name; }

class WriteAccessTest : public ::testing::TestWithParam<WriteAccessCase>
{
};

// Read-only is what a write gets, whatever the mount flags say; a card
// without room is not read-only, and one that cannot be looked at is
// neither read-only nor writable.
TEST_P(WriteAccessTest, isWhatAWriteThereGets)
{
    const WriteAccessCase &c = GetParam();
    const QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString card = root.filePath(QStringLiteral("card"));
    ASSERT_TRUE(QDir().mkpath(card));
    const QByteArray directory = QFile::encodeName(card);
    std::unique_ptr<LoopFileSystem> ext4;
    std::unique_ptr<ScratchMount> tmpfs;
    if (c.ext4) {
        ext4 = std::make_unique<LoopFileSystem>(card, 8 * 1024 * 1024, 1024, QStringLiteral("errors=remount-ro"));
        if (!ext4->isMounted())
            GTEST_SKIP() << "no ext4 card to be had: " << ext4->whyNot().toStdString();
    } else {
        tmpfs = std::make_unique<ScratchMount>(card, "size=1m,nr_inodes=64,mode=0700");
        if (!tmpfs->isMounted())
            GTEST_SKIP() << "no right to mount a file system: " << tmpfs->error().toStdString();
    }
    QString probed = card;
    switch (c.state) {
    case CardState::Writable:
        break;
    case CardState::OutOfInodes:
        ASSERT_TRUE(fillWithEmptyFiles(directory + "/filler-"));
        break;
    case CardState::Full:
        ASSERT_TRUE(ext4->fill());
        break;
    case CardState::RemountedReadOnly:
        ASSERT_TRUE(tmpfs->remount(true)) << std::strerror(errno);
        break;
    case CardState::StoppedByExt4:
        if (!ext4->fail("the card fails"))
            GTEST_SKIP() << "the card cannot be made to fail: " << ext4->whyNot().toStdString();
        break;
    case CardState::Gone:
        probed = card + QStringLiteral("/gone");
        break;
    }
    EXPECT_EQ(ReadOnlyStore::writeAccess(probed), c.expected);
    const bool readOnly = c.expected == ReadOnlyStore::WriteAccess::ReadOnly;
    const bool writable = c.expected == ReadOnlyStore::WriteAccess::Writable
            || c.expected == ReadOnlyStore::WriteAccess::Full;
    EXPECT_EQ(ReadOnlyStore::isOnReadOnlyFileSystem(probed), readOnly);
    EXPECT_EQ(ReadOnlyStore::isOnWritableFileSystem(probed), writable);
    // The probe leaves nothing behind.
    if (c.state == CardState::Writable)
        EXPECT_EQ(QDir(card).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
                  c.ext4 ? 1 : 0); // ext4's lost+found
}

using Access = ReadOnlyStore::WriteAccess;
INSTANTIATE_TEST_SUITE_P(
        Card, WriteAccessTest,
        ::testing::Values(WriteAccessCase{"writableTmpfs", false, CardState::Writable, Access::Writable},
                          WriteAccessCase{"writableExt4", true, CardState::Writable, Access::Writable},
                          WriteAccessCase{"tmpfsOutOfInodes", false, CardState::OutOfInodes, Access::Full},
                          WriteAccessCase{"ext4OutOfBlocksAndInodes", true, CardState::Full, Access::Full},
                          WriteAccessCase{"tmpfsRemountedReadOnly", false, CardState::RemountedReadOnly,
                                          Access::ReadOnly},
                          WriteAccessCase{"ext4StoppedAfterAnError", true, CardState::StoppedByExt4,
                                          Access::ReadOnly},
                          WriteAccessCase{"gone", false, CardState::Gone, Access::Unknown}),
        [](const auto &info) { return std::string(info.param.name); });

// The name the next write probe of this process takes in `directory`
// (empty when it cannot be told): a probe is watched being made there, and
// its name ends in the count of the process's probes.
QByteArray nextProbeName(const QString &directory)
{
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0)
        return QByteArray();
    QByteArray made;
    if (::inotify_add_watch(watch, QFile::encodeName(directory).constData(), IN_CREATE) >= 0
        && ReadOnlyStore::writeAccess(directory) == ReadOnlyStore::WriteAccess::Writable) {
        alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
        const ssize_t size = ::read(watch, buffer, sizeof buffer);
        const auto *event = reinterpret_cast<const inotify_event *>(buffer);
        if (size >= ssize_t(sizeof(inotify_event)) && event->len > 0)
            made = QByteArray(event->name);
    }
    ::close(watch);
    const int dash = made.lastIndexOf('-');
    bool counted = false;
    const qulonglong count = made.mid(dash + 1).toULongLong(&counted);
    return dash > 0 && counted ? made.left(dash + 1) + QByteArray::number(count + 1) : QByteArray();
}

struct LeftoverCase
{
    const char *name;
    // What the card is once the leftover is there: a plain directory, a
    // tmpfs remounted read-only, or ext4 stopped after an error.
    CardState state;
    ReadOnlyStore::WriteAccess expected;
};

void PrintTo(const LeftoverCase &c, std::ostream *os) { *os << c.name; }

class LeftoverWriteProbe : public ::testing::TestWithParam<LeftoverCase>
{
};

// A daemon killed between making its probe and removing it leaves the file
// behind, and the next daemon may well have the same process id (started
// at the same point of every boot) and count its probes from the start
// again: its probe meets a file of its own name. That is no card that
// cannot be looked at.
TEST_P(LeftoverWriteProbe, ofTheSameNameTellsWhatTheCardIs)
{
    const LeftoverCase &c = GetParam();
    const QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString card = root.filePath(QStringLiteral("card"));
    ASSERT_TRUE(QDir().mkpath(card));
    std::unique_ptr<ScratchMount> tmpfs;
    std::unique_ptr<LoopFileSystem> ext4;
    if (c.state == CardState::RemountedReadOnly) {
        tmpfs = std::make_unique<ScratchMount>(card);
        if (!tmpfs->isMounted())
            GTEST_SKIP() << "no right to mount a file system: " << tmpfs->error().toStdString();
    } else if (c.state == CardState::StoppedByExt4) {
        ext4 = std::make_unique<LoopFileSystem>(card, 8 * 1024 * 1024, 1024, QStringLiteral("errors=remount-ro"));
        if (!ext4->isMounted())
            GTEST_SKIP() << "no ext4 card to be had: " << ext4->whyNot().toStdString();
    }
    const QByteArray name = nextProbeName(card);
    ASSERT_FALSE(name.isEmpty()) << "the name of the probe cannot be told";
    const QByteArray leftover = QFile::encodeName(card) + '/' + name;
    const int fd = ::open(leftover.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    if (tmpfs)
        ASSERT_TRUE(tmpfs->remount(true)) << std::strerror(errno);
    if (ext4 && !ext4->fail("the card fails"))
        GTEST_SKIP() << "the card cannot be made to fail: " << ext4->whyNot().toStdString();

    EXPECT_EQ(ReadOnlyStore::writeAccess(card), c.expected);
    // Removed where anything can be, with the probe that met it.
    const bool removable = c.expected == ReadOnlyStore::WriteAccess::Writable;
    EXPECT_EQ(QFileInfo::exists(QFile::decodeName(leftover)), !removable);
    if (removable)
        EXPECT_TRUE(QDir(card).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
        Card, LeftoverWriteProbe,
        ::testing::Values(LeftoverCase{"writable", CardState::Writable, Access::Writable},
                          LeftoverCase{"tmpfsRemountedReadOnly", CardState::RemountedReadOnly, Access::ReadOnly},
                          LeftoverCase{"ext4StoppedAfterAnError", CardState::StoppedByExt4, Access::ReadOnly}),
        [](const auto &info) { return std::string(info.param.name); });

// A card that ext4 stops under a store opened for writing: the store counts
// as read-only from then on, and a report built then carries no events, as
// their deletion after the server's answer would fail and the next process
// would report them again.
TEST(CardFailingUnderTheStore, aReportLeavesItsEventsOut)
{
    const QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString card = root.filePath(QStringLiteral("card"));
    ASSERT_TRUE(QDir().mkpath(card));
    LoopFileSystem ext4(card, 8 * 1024 * 1024, 1024, QStringLiteral("errors=remount-ro"));
    if (!ext4.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << ext4.whyNot().toStdString();
    TestEnvironment env;
    env.setDataHome(card);
    ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
    {
        DataManager store;
        ASSERT_TRUE(store.recordEvent(kivara::EventType::PLAY, 7));
        ASSERT_TRUE(store.recordEvent(kivara::EventType::PLAY, 7));
        EXPECT_FALSE(store.isReadOnly());
        qint64 last = 0;
        EXPECT_EQ(store.aggregatedEventsThrough(last).size(), 1);
        EXPECT_GT(last, 0);

        if (!ext4.fail("the card fails under the store"))
            GTEST_SKIP() << "the card cannot be made to fail: " << ext4.whyNot().toStdString();
        EXPECT_TRUE(store.isReadOnly());
        LogCapture log;
        EXPECT_TRUE(store.aggregatedEventsThrough(last).isEmpty());
        EXPECT_EQ(last, 0);
        EXPECT_EQ(log.count(QtWarningMsg, {QStringLiteral("The events are left out of the report")}), 1)
                << log.texts().join(QLatin1Char('\n')).toStdString();
        // They are still there to be served and reported later.
        EXPECT_EQ(store.aggregatedEvents().size(), 1);
    }
    env.closeDefaultDatabase();
}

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
