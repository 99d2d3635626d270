// What the store asks of SQLite on each connection: the journal files kept
// for the next start, and an index of the write-ahead log that a start on
// a card of 1 KiB blocks filled to the last block can use.
#include "store/migrations.h"
#include "store/storeconnection.h"
#include "tests/store/databaseconnection.h"
#include "tests/support/childstatus.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopfilesystem.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace {

struct KeepCase
{
    const char *name;
    bool open;
};

void PrintTo(const KeepCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeepJournalFiles : public ::testing::TestWithParam<KeepCase>
{
};

// Kept, the files outlive the last connection; a warning says so only
// when they cannot be.
TEST_P(KeepJournalFiles, warnsOnlyWhenTheFilesCannotBeKept)
{
    const KeepCase &c = GetParam();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("data.sqlite"));
    {
        const Connection connection(path);
        QSqlDatabase db = connection.database();
        ASSERT_TRUE(db.isOpen()) << db.lastError().text().toStdString();
        if (c.open) {
            ASSERT_NO_FATAL_FAILURE(connection.exec(QStringLiteral("PRAGMA journal_mode = WAL")));
            ASSERT_NO_FATAL_FAILURE(connection.exec(QStringLiteral("CREATE TABLE rows (value INTEGER)")));
        } else {
            db.close();
        }
        LogCapture log;
        EXPECT_EQ(StoreConnection::keepJournalFiles(db), c.open);
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("cannot be kept")), c.open ? 0 : 1)
                << log.texts().join(QLatin1Char('\n')).toStdString();
        if (c.open)
            ASSERT_NO_FATAL_FAILURE(connection.exec(QStringLiteral("INSERT INTO rows VALUES (1)")));
    }
    EXPECT_EQ(QFileInfo::exists(path + QStringLiteral("-wal")), c.open);
    EXPECT_EQ(QFileInfo::exists(path + QStringLiteral("-shm")), c.open);
}

INSTANTIATE_TEST_SUITE_P(Connections, KeepJournalFiles,
                         ::testing::Values(KeepCase{"openConnection", true}, KeepCase{"closedConnection", false}),
                         [](const ::testing::TestParamInfo<KeepCase> &info) { return std::string(info.param.name); });

// What a child process ends with when it reads the store; SIGBUS or a
// sanitizer's report of it end it otherwise.
constexpr int kRead = 0;
constexpr int kCleanError = 3;

using childstatus::describeStatus;
using childstatus::statusOfChild;

// The store's start: the connection set up and migrated as the daemon's.
// Killed, it leaves its files as a crash does.
int storeAndEnd(const QString &path, bool killed)
{
    const Connection connection(path);
    QSqlDatabase db = connection.database();
    if (!db.isOpen() || !run_migrations(db))
        return kCleanError;
    if (killed)
        ::raise(SIGKILL);
    return kRead;
}

// A start that reads what is stored: the version row of the migrations.
int startAndRead(const QString &path)
{
    const Connection connection(path);
    QSqlDatabase db = connection.database();
    QSqlError error;
    if (!db.isOpen() || !run_migrations(db, &error)) {
        std::fprintf(stderr, "cannot start on the store: %s\n", error.text().toLocal8Bit().constData());
        return kCleanError;
    }
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT version FROM databaseVersion")) || !query.next()) {
        std::fprintf(stderr, "cannot read the store: %s\n", query.lastError().text().toLocal8Bit().constData());
        return kCleanError;
    }
    return kRead;
}

// An index as SQLite makes it on 1 KiB blocks: 32 KiB long, one byte
// written at the end of each 4 KiB page, the rest holes.
bool replaceWithIndexOfHoles(const QString &path)
{
    if (QFileInfo::exists(path) && !QFile::remove(path))
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = true;
    for (off_t end = 4096; end <= 32 * 1024; end += 4096)
        written = written && ::pwrite(fd, "", 1, end - 1) == 1;
    return ::close(fd) == 0 && written;
}

struct SmallBlocksCase
{
    const char *name;
    // How the process before the start ended: killed, or its connection
    // closed in order.
    bool killed;
    // Whether the index it left is replaced by one of holes (as SQLite
    // itself leaves it on such a card).
    bool indexOfHoles;
    int expected;
};

void PrintTo(const SmallBlocksCase &c, std::ostream *os)
{
    *os << c.name;
}

class WalIndexOnSmallBlocks : public ::testing::TestWithParam<SmallBlocksCase>
{
};

// SQLite writes its index through a map; a write into a hole of it on a
// full card is SIGBUS. A start on the full card reads what is stored, or
// where the index has holes it cannot fill gets a clean error.
TEST_P(WalIndexOnSmallBlocks, aStartOnTheFullCardReadsOrFailsCleanly)
{
    const SmallBlocksCase &c = GetParam();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const LoopFileSystem card(directory.path(), 16 * 1024 * 1024, 1024);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 file system of 1 KiB blocks to be had: " << card.whyNot().toStdString();
    const QString path = directory.filePath(QStringLiteral("data.sqlite"));

    const int stored = statusOfChild([&] { return storeAndEnd(path, c.killed); });
    if (c.killed)
        ASSERT_TRUE(WIFSIGNALED(stored) && WTERMSIG(stored) == SIGKILL) << describeStatus(stored);
    else
        ASSERT_TRUE(WIFEXITED(stored) && WEXITSTATUS(stored) == kRead) << describeStatus(stored);
    ASSERT_TRUE(QFileInfo::exists(path + QStringLiteral("-shm")));
    if (c.indexOfHoles)
        ASSERT_TRUE(replaceWithIndexOfHoles(path + QStringLiteral("-shm")));
    ASSERT_TRUE(card.fill());

    // Twice: the first start's index is what the second finds.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const int status = statusOfChild([&] { return startAndRead(path); });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.expected) << describeStatus(status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FullCard, WalIndexOnSmallBlocks,
    ::testing::Values(SmallBlocksCase{"afterAKill", true, false, kRead},
                      SmallBlocksCase{"afterAnOrderlyClose", false, false, kRead},
                      SmallBlocksCase{"indexOfHolesAfterAnOrderlyClose", false, true, kCleanError}),
    [](const ::testing::TestParamInfo<SmallBlocksCase> &info) { return std::string(info.param.name); });

} // namespace
