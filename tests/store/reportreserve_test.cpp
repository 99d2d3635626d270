// The store on a card without a free block, reporting its events: what a
// report carries is deleted once the server has taken it (the reserve gives
// the deletion its room), and what could not be deleted so is not reported.
// ext4 of either block size in a loop-mounted image; SQLite's write-ahead
// log as each way of getting there leaves it.
#include "tests/store/productdatatestenv.h"
#include "tests/support/loopfilesystem.h"

#include "store/storereserve.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>

namespace {

constexpr qint64 kCardBytes = 16 * 1024 * 1024;
// The report to come: PLAY events of this many contents, in this many rows.
constexpr int kReported = 20;
constexpr int kReportedRows = 2000;
constexpr int kLater = 5;

// Writes one byte into a new file in the directory; whether it was taken
// (it stays, taking what it took).
bool oneByteFits(const QString &directory, const char *name)
{
    const QByteArray path = QFile::encodeName(directory) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
    ::close(fd);
    return written;
}

// A card of its own holding the data home, for one test.
class CardWithStore
{
public:
    explicit CardWithStore(int blockSize)
        : m_directory(m_root.filePath(QStringLiteral("card")))
    {
        QDir().mkpath(m_directory);
        card = std::make_unique<LoopFileSystem>(m_directory, kCardBytes, blockSize);
        env.setDataHome(m_directory);
    }

    QString directory() const { return m_directory; }
    QString reservePath() const { return m_directory + QLatin1Char('/') + QLatin1String(StoreReserve::kFileName); }

    QTemporaryDir m_root;
    QString m_directory;
    std::unique_ptr<LoopFileSystem> card;
    TestEnvironment env;
};

struct BlockCase
{
    const char *name;
    int blockSize;
};

void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

class StoreReserveTest : public ::testing::TestWithParam<BlockCase>
{
};

// The reserve takes room only where there is room, and gives it back at
// once: the next write on the full card fits.
TEST_P(StoreReserveTest, isMadeWhereThereIsRoomAndGivesItBackAtOnce)
{
    CardWithStore card(GetParam().blockSize);
    if (!card.card->isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.card->whyNot().toStdString();
    StoreReserve reserve(card.env.databasePath());
    EXPECT_EQ(reserve.path(), card.reservePath());
    EXPECT_FALSE(reserve.isHeld());
    ASSERT_TRUE(reserve.replenish());
    EXPECT_TRUE(reserve.isHeld());
    struct stat file {};
    ASSERT_EQ(::stat(QFile::encodeName(reserve.path()).constData(), &file), 0);
    EXPECT_GE(qint64(file.st_blocks) * 512, StoreReserve::kBytes);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    ASSERT_TRUE(card.card->fill());
    EXPECT_FALSE(oneByteFits(card.directory(), "before"));
    EXPECT_TRUE(reserve.release());
    EXPECT_FALSE(QFileInfo::exists(reserve.path()));
    EXPECT_TRUE(oneByteFits(card.directory(), "after"));
    EXPECT_FALSE(reserve.release());

    // Not on the full card, and nothing of it is left behind.
    ASSERT_TRUE(card.card->fill());
    EXPECT_FALSE(reserve.replenish());
    EXPECT_FALSE(QFileInfo::exists(reserve.path()));
    ASSERT_TRUE(card.card->giveBack());
    EXPECT_TRUE(reserve.replenish());
}

INSTANTIATE_TEST_SUITE_P(Ext4, StoreReserveTest,
                         ::testing::Values(BlockCase{"fourKibBlocks", 4096}, BlockCase{"oneKibBlocks", 1024}),
                         [](const auto &info) { return std::string(info.param.name); });

// What statvfs counts free for anyone on the card (f_bavail), as the
// store's reserve reads it; -1 when it cannot be read.
qint64 roomForAnyone(const QString &directory)
{
    struct statvfs room {};
    if (::statvfs(QFile::encodeName(directory).constData(), &room) != 0)
        return -1;
    return qint64(room.f_bavail) * qint64(room.f_frsize);
}

struct RoomCase
{
    const char *name;
    int blockSize;
    qint64 roomLeft;
    // Whether a report made there makes the reserve (and carries its
    // events): only where the card has room for it twice over.
    bool reserveMade;
};

void PrintTo(const RoomCase &c, std::ostream *os) { *os << c.name; }

class ReserveAtAReport : public ::testing::TestWithParam<RoomCase>
{
};

// A reserve made with only its own size free would leave the card without
// room for anything else: a report on a card with less than twice its size
// left makes none and takes nothing of what is left (its events wait for
// a report with room), one with that much makes it.
TEST_P(ReserveAtAReport, isMadeOnlyWithRoomForItTwiceOver)
{
    const RoomCase &c = GetParam();
    CardWithStore card(c.blockSize);
    if (!card.card->isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.card->whyNot().toStdString();
    TestEnvironment &env = card.env;
    ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
    DataManager store;
    for (int i = 0; i < kLater; ++i)
        ASSERT_TRUE(store.recordEvent(kivara::EventType::PLAY, 300));
    ASSERT_TRUE(card.card->leaveRoomForAnyone(c.roomLeft)) << "the card cannot be left with " << c.roomLeft << " bytes";
    const qint64 before = roomForAnyone(card.directory());
    ASSERT_EQ(before, c.roomLeft / c.blockSize * c.blockSize);

    LogCapture log;
    qint64 last = 0;
    const QList<kivara::EventStat> report = store.aggregatedEventsThrough(last);
    EXPECT_EQ(QFileInfo::exists(card.reservePath()), c.reserveMade) << log.texts().join(QLatin1Char('\n')).toStdString();
    if (c.reserveMade) {
        EXPECT_TRUE(StoreReserve(env.databasePath()).isHeld());
        ASSERT_EQ(report.size(), 1);
        EXPECT_EQ(report.at(0).count, kLater);
        EXPECT_TRUE(store.clearEventsThrough(last));
        EXPECT_EQ(env.committedRows("events"), 0);
    } else {
        EXPECT_EQ(roomForAnyone(card.directory()), before);
        EXPECT_TRUE(report.isEmpty());
        EXPECT_EQ(last, 0);
        EXPECT_EQ(log.count(QtWarningMsg, {QStringLiteral("The events are left out of the report")}), 1)
                << log.texts().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(env.committedRows("events"), kLater);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Ext4, ReserveAtAReport,
        ::testing::Values(RoomCase{"fourKibBlocksOneAndAHalfMiBLeft", 4096, 3 * StoreReserve::kBytes / 2, false},
                          RoomCase{"oneKibBlocksOneAndAHalfMiBLeft", 1024, 3 * StoreReserve::kBytes / 2, false},
                          RoomCase{"fourKibBlocksABlockShortOfTwoMiB", 4096, 2 * StoreReserve::kBytes - 4096, false},
                          RoomCase{"fourKibBlocksTwoAndAHalfMiBLeft", 4096, 5 * StoreReserve::kBytes / 2, true},
                          RoomCase{"oneKibBlocksTwoAndAHalfMiBLeft", 1024, 5 * StoreReserve::kBytes / 2, true}),
        [](const auto &info) { return std::string(info.param.name); });

// How the write-ahead log stands when the card is full and the server's
// answer arrives; the deletion failed in each, the log having to grow.
enum class LogState {
    SameProcess, // the events recorded by this process, at the log's end
    Reopened,    // the store closed in order (the log emptied) and opened again
    Killed,      // the process that recorded them was killed
};

struct FullCardCase
{
    const char *name;
    int blockSize;
    LogState log;
};

void PrintTo(const FullCardCase &c, std::ostream *os) { *os << c.name; }

class ReportOnAFullCard : public ::testing::TestWithParam<FullCardCase>
{
protected:
    // A first report on the card with room (it makes the reserve), then
    // the events of the report to come.
    static void recordEvents()
    {
        DataManager store;
        ASSERT_TRUE(store.recordEvent(kivara::EventType::OPEN, 1));
        qint64 last = 0;
        ASSERT_EQ(store.aggregatedEventsThrough(last).size(), 1);
        ASSERT_TRUE(store.clearEventsThrough(last));
        // Rows enough that their deletion needs more of the log than ext4
        // may have left allocated past its end (it needs 12 pages of 4 KiB).
        QSqlDatabase db = QSqlDatabase::database();
        ASSERT_TRUE(db.transaction());
        QSqlQuery insert(db);
        ASSERT_TRUE(insert.prepare(QStringLiteral("INSERT INTO events (eventType, contentId) VALUES (0, ?)")));
        for (int i = 0; i < kReportedRows; ++i) {
            insert.addBindValue(100 + i % kReported);
            ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
        }
        ASSERT_TRUE(db.commit());
    }
};

TEST_P(ReportOnAFullCard, whatIsReportedIsDeletedAndWhatCannotBeIsNotReported)
{
    const FullCardCase &c = GetParam();
    CardWithStore card(c.blockSize);
    if (!card.card->isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.card->whyNot().toStdString();
    TestEnvironment &env = card.env;
    if (c.log == LogState::Killed) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (env.openDefaultDatabase(run_migrations)) {
                recordEvents();
                ::raise(SIGKILL);
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ASSERT_TRUE(card.card->fill());
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
    } else {
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        ASSERT_NO_FATAL_FAILURE(recordEvents());
        if (c.log == LogState::Reopened)
            env.closeDefaultDatabase();
        ASSERT_TRUE(card.card->fill());
        if (c.log == LogState::Reopened)
            ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
    }
    ASSERT_TRUE(QFileInfo::exists(card.reservePath()));

    // The report goes out on the full card, as the reserve is held, and
    // once the server has taken it the deletion goes through.
    DataManager store;
    qint64 last = 0;
    EXPECT_EQ(store.aggregatedEventsThrough(last).size(), kReported);
    EXPECT_TRUE(store.clearEventsThrough(last));
    // What the next process would find: committed rows.
    EXPECT_EQ(env.committedRows("events"), 0);
    EXPECT_FALSE(QFileInfo::exists(card.reservePath()));

    // Events recorded while the card had a little room; the next report on
    // the full card, without the reserve, leaves them out.
    ASSERT_TRUE(card.card->giveBack());
    for (int i = 0; i < kLater; ++i)
        ASSERT_TRUE(store.recordEvent(kivara::EventType::PLAY, 200));
    ASSERT_TRUE(card.card->fill());
    {
        LogCapture log;
        EXPECT_TRUE(store.aggregatedEventsThrough(last).isEmpty());
        EXPECT_EQ(last, 0);
        EXPECT_EQ(log.count(QtWarningMsg, {QStringLiteral("The events are left out of the report")}), 1)
                << log.texts().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(card.reservePath()));
    EXPECT_EQ(env.committedRows("events"), kLater);

    // With room again they go, and the reserve is made anew.
    ASSERT_TRUE(card.card->giveBack());
    const QList<kivara::EventStat> later = store.aggregatedEventsThrough(last);
    ASSERT_EQ(later.size(), 1);
    EXPECT_EQ(later.at(0).contentId, 200);
    EXPECT_EQ(later.at(0).count, kLater);
    EXPECT_TRUE(QFileInfo::exists(card.reservePath()));
    EXPECT_TRUE(store.clearEventsThrough(last));
    EXPECT_EQ(env.committedRows("events"), 0);
}

INSTANTIATE_TEST_SUITE_P(
        Ext4, ReportOnAFullCard,
        ::testing::Values(FullCardCase{"fourKibBlocksSameProcess", 4096, LogState::SameProcess},
                          FullCardCase{"fourKibBlocksReopened", 4096, LogState::Reopened},
                          FullCardCase{"fourKibBlocksKilled", 4096, LogState::Killed},
                          FullCardCase{"oneKibBlocksSameProcess", 1024, LogState::SameProcess},
                          FullCardCase{"oneKibBlocksReopened", 1024, LogState::Reopened},
                          FullCardCase{"oneKibBlocksKilled", 1024, LogState::Killed}),
        [](const auto &info) { return std::string(info.param.name); });

// A deletion that fails on a card with room fails for another reason than
// room: the reserve stays for the card that fills.
TEST(ReportReserve, staysWhenADeletionFailsOnACardWithRoom)
{
    TestEnvironment env;
    ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
    DataManager store;
    ASSERT_TRUE(store.recordEvent(kivara::EventType::PLAY, 7));
    qint64 last = 0;
    ASSERT_EQ(store.aggregatedEventsThrough(last).size(), 1);
    const StoreReserve reserve(env.databasePath());
    ASSERT_TRUE(reserve.isHeld());
    TestEnvironment::exec(QStringLiteral("CREATE TEMP TRIGGER refuseDelete BEFORE DELETE ON events "
                                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_FALSE(store.clearEventsThrough(last));
    EXPECT_TRUE(reserve.isHeld());
    TestEnvironment::exec(QStringLiteral("DROP TRIGGER temp.refuseDelete"));
    // The next write of the store deletes what was reported.
    EXPECT_TRUE(store.recordEvent(kivara::EventType::PLAY, 8));
    EXPECT_EQ(env.committedRows("events"), 1);
}

} // namespace
