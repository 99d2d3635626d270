// The index of the store's write-ahead log ("-shm") as SQLite's system
// calls are replaced for it: a reset clears the whole index in place, one
// longer than its first 32 KiB block too, and any other truncation of it is
// told in the log.
#include "store/walindexblocks.h"
#include "tests/store/databaseconnection.h"
#include "tests/support/childstatus.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopfilesystem.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace {

using Truncate = int (*)(int, off_t);

// The "ftruncate" that SQLite's "unix" files call now.
Truncate vfsTruncate()
{
    sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
    return vfs ? reinterpret_cast<Truncate>(vfs->xGetSystemCall(vfs, "ftruncate")) : nullptr;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates the file through SQLite's system call; its result.
int truncateAsSqlite(const QString &path, off_t length)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int result = vfsTruncate()(fd, length);
    ::close(fd);
    return result;
}

// SQLite truncates an index to 3 bytes and to nothing else; should it ever,
// the log says so, once for the index, and the file is truncated as asked.
TEST(WalIndexTruncation, aSizeOtherThanTheResetIsPassedOnAndToldOnce)
{
    ASSERT_TRUE(WalIndexBlocks::install());
    ASSERT_NE(vfsTruncate(), nullptr);
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString index = directory.filePath(QStringLiteral("data.sqlite-shm"));
    const QString database = directory.filePath(QStringLiteral("data.sqlite"));
    const QByteArray written(64 * 1024, 'x');
    const QString told = QStringLiteral("to 0 bytes, not to the 3 of its reset");

    LogCapture log;
    // Neither the reset nor a truncation of another file is told.
    ASSERT_TRUE(writeFile(index, written));
    EXPECT_EQ(truncateAsSqlite(index, 3), 0);
    EXPECT_EQ(QFileInfo(index).size(), written.size());
    EXPECT_EQ(readFile(index).count('\0'), written.size());
    ASSERT_TRUE(writeFile(database, written));
    EXPECT_EQ(truncateAsSqlite(database, 0), 0);
    EXPECT_EQ(QFileInfo(database).size(), 0);
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("SQLite truncates")), 0)
            << log.texts().join(QLatin1Char('\n')).toStdString();

    ASSERT_TRUE(writeFile(index, written));
    EXPECT_EQ(truncateAsSqlite(index, 0), 0);
    EXPECT_EQ(QFileInfo(index).size(), 0);
    ASSERT_TRUE(writeFile(index, written));
    EXPECT_EQ(truncateAsSqlite(index, 100), 0);
    EXPECT_EQ(readFile(index), written.left(100));
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("SQLite truncates")), 1)
            << log.texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(log.count(QtWarningMsg, {told, index}), 1) << log.texts().join(QLatin1Char('\n')).toStdString();
}

using childstatus::describeStatus;
using childstatus::statusOfChild;

bool killedByItself(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

constexpr int kFailed = 3;

// Small pages keep a log of many frames small on the card: about a frame
// for each row of a large transaction.
constexpr int kPageBytes = 512;
constexpr int kBodyBytes = 400;
// The first block of the index holds 4062 frames (it keeps the header),
// each later one 4096: the transaction reaches into the second.
constexpr int kLargeTransactionRows = 4500;
constexpr int kRowsAfterTheRestart = 10;

bool execAll(const QSqlDatabase &db, std::initializer_list<QString> statements)
{
    QSqlQuery query(db);
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            std::fprintf(stderr, "%s: %s\n", statement.toLocal8Bit().constData(),
                         query.lastError().text().toLocal8Bit().constData());
            return false;
        }
    }
    return true;
}

QString insertRows(int count)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                          "INSERT INTO rows (body) SELECT randomblob(%2) FROM n")
            .arg(count)
            .arg(kBodyBytes);
}

// A daemon's store that wrote a transaction of more frames than the first
// block of the index holds, and was killed: right after it, or once the
// log was checkpointed and begun again with a few rows (the index stays as
// long as it grew).
int writeLargeAndKill(const QString &path, bool logRestarted)
{
    const Connection connection(path);
    const QSqlDatabase db = connection.database();
    if (!db.isOpen()
        || !execAll(db, {QStringLiteral("PRAGMA page_size = %1").arg(kPageBytes),
                         QStringLiteral("PRAGMA journal_mode = WAL"), QStringLiteral("PRAGMA wal_autocheckpoint = 0"),
                         QStringLiteral("CREATE TABLE rows (id INTEGER PRIMARY KEY, body BLOB)"),
                         insertRows(kLargeTransactionRows)}))
        return kFailed;
    if (logRestarted
        && !execAll(db, {QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"), insertRows(kRowsAfterTheRestart)}))
        return kFailed;
    ::raise(SIGKILL);
    return kFailed;
}

// A start that reads every row, then is killed, leaving the index as the
// start made it.
int readAllAndKill(const QString &path, int expectedRows)
{
    const Connection connection(path);
    QSqlQuery query(connection.database());
    if (!query.exec(QStringLiteral("SELECT count(*), max(id), sum(length(body)) FROM rows")) || !query.next()) {
        std::fprintf(stderr, "cannot read the store: %s\n", query.lastError().text().toLocal8Bit().constData());
        return kFailed;
    }
    if (query.value(0).toInt() != expectedRows || query.value(1).toInt() != expectedRows
        || query.value(2).toLongLong() != qint64(expectedRows) * kBodyBytes) {
        std::fprintf(stderr, "read %d rows up to %d\n", query.value(0).toInt(), query.value(1).toInt());
        return kFailed;
    }
    ::raise(SIGKILL);
    return kFailed;
}

// With room again: a transaction that takes the log past the first block
// of the index again, and a check of everything through it.
int writeLargeAndCheck(const QString &path, int expectedRows)
{
    const Connection connection(path);
    if (!execAll(connection.database(), {insertRows(kLargeTransactionRows)}))
        return kFailed;
    if (connection.scalar(QStringLiteral("PRAGMA integrity_check")).toString() != QLatin1String("ok")
        || connection.scalar(QStringLiteral("SELECT count(*) FROM rows WHERE id <= %1 AND length(body) = %2")
                                     .arg(expectedRows)
                                     .arg(kBodyBytes))
                        .toInt()
                != expectedRows) {
        std::fprintf(stderr, "the store does not hold what was written\n");
        return kFailed;
    }
    return 0;
}

// The bytes of the file that have blocks on the card (written, or
// allocated ahead and not yet written), once its pages are written. Not
// st_blocks: that counts the blocks of ext4's extent tree too, one more
// while writes into parts allocated ahead have split the file's extents
// into more than its inode holds, and one less once they merged again.
qint64 dataBytes(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    constexpr int kExtents = 64;
    QByteArray buffer(int(sizeof(fiemap) + kExtents * sizeof(fiemap_extent)), '\0');
    auto *map = reinterpret_cast<fiemap *>(buffer.data());
    qint64 bytes = 0;
    __u64 from = 0;
    for (bool last = false; !last;) {
        buffer.fill('\0');
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            bytes = -1;
            break;
        }
        last = map->fm_mapped_extents == 0;
        for (__u32 i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent &extent = map->fm_extents[i];
            bytes += qint64(extent.fe_length);
            from = extent.fe_logical + extent.fe_length;
            last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST);
        }
    }
    ::close(fd);
    return bytes;
}

struct LargeIndexCase
{
    const char *name;
    bool logRestarted;
    int rows;
};

void PrintTo(const LargeIndexCase &c, std::ostream *os)
{
    *os << c.name;
}

class WalIndexPastItsFirstBlock : public ::testing::TestWithParam<LargeIndexCase>
{
};

// A start on the full card after a kill with an index of more than one
// block: it reads every row, the index keeps its size and blocks, and it
// holds what SQLite makes of the log from a truncated index, the rest of
// the file zeros; and the store goes on once there is room.
TEST_P(WalIndexPastItsFirstBlock, aStartOnTheFullCardFindsTheWholeIndexCleared)
{
    const LargeIndexCase &c = GetParam();
    ASSERT_TRUE(WalIndexBlocks::install());
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const LoopFileSystem card(directory.path(), 16 * 1024 * 1024, 1024);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 file system of 1 KiB blocks to be had: " << card.whyNot().toStdString();
    const QString path = directory.filePath(QStringLiteral("data.sqlite"));
    const QString index = path + QStringLiteral("-shm");

    int status = statusOfChild([&] { return writeLargeAndKill(path, c.logRestarted); });
    ASSERT_TRUE(killedByItself(status)) << describeStatus(status);
    struct stat killed {};
    ASSERT_EQ(::stat(QFile::encodeName(index).constData(), &killed), 0);
    ASSERT_GT(killed.st_size, 32 * 1024);
    const qint64 killedData = dataBytes(index);
    ASSERT_GE(killedData, killed.st_size);

    // What SQLite makes of the log from an index truncated to nothing: the
    // same start beside the card, on a copy without the index.
    QTemporaryDir beside;
    ASSERT_TRUE(beside.isValid());
    const QString copy = beside.filePath(QStringLiteral("data.sqlite"));
    ASSERT_TRUE(QFile::copy(path, copy));
    ASSERT_TRUE(QFile::copy(path + QStringLiteral("-wal"), copy + QStringLiteral("-wal")));
    status = statusOfChild([&] { return readAllAndKill(copy, c.rows); });
    ASSERT_TRUE(killedByItself(status)) << describeStatus(status);
    const QByteArray rebuilt = readFile(copy + QStringLiteral("-shm"));
    ASSERT_FALSE(rebuilt.isEmpty());
    ASSERT_LE(rebuilt.size(), killed.st_size);

    ASSERT_TRUE(card.fill());
    // The start must find no room for a block more.
    ASSERT_TRUE(card.isFull());
    status = statusOfChild([&] { return readAllAndKill(path, c.rows); });
    EXPECT_TRUE(killedByItself(status)) << "the start on the full card: " << describeStatus(status);
    struct stat started {};
    ASSERT_EQ(::stat(QFile::encodeName(index).constData(), &started), 0);
    EXPECT_EQ(started.st_size, killed.st_size);
    EXPECT_EQ(dataBytes(index), killedData);
    const QByteArray found = readFile(index);
    EXPECT_TRUE(found.left(rebuilt.size()) == rebuilt) << "the index differs from the one SQLite rebuilt";
    const QByteArray rest = found.mid(rebuilt.size());
    EXPECT_EQ(rest.count('\0'), rest.size()) << "of " << rest.size() << " bytes past the " << rebuilt.size()
                                             << " SQLite rebuilt, " << rest.size() - rest.count('\0')
                                             << " are left from the killed process";

    ASSERT_TRUE(QFile::remove(directory.filePath(QStringLiteral("filler"))));
    status = statusOfChild([&] { return writeLargeAndCheck(path, c.rows); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
}

INSTANTIATE_TEST_SUITE_P(
    FullCard, WalIndexPastItsFirstBlock,
    ::testing::Values(LargeIndexCase{"killedAfterTheLargeTransaction", false, kLargeTransactionRows},
                      LargeIndexCase{"killedOnceTheLogBeganAgain", true, kLargeTransactionRows + kRowsAfterTheRestart}),
    [](const ::testing::TestParamInfo<LargeIndexCase> &info) { return std::string(info.param.name); });

} // namespace
