// Runs on a small card: a new list whose videos do not fit leaves the
// previous rotation playing, and files that nothing plays or shares any
// more make room for the next ones, so that turnover after turnover of the
// playlist is stored. Most cards are a tmpfs for the Content directory; the
// card that a download fills holds the database too, ext4 as on the board.

#include "tests/support/logcapture.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/scratchmount.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"
#include "tests/support/ziparchivewriter.h"

#include "syncmodel/templateextractor.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

using namespace updatertest;

namespace {

constexpr int kVideoBytes = 200 * 1024;

QJsonObject videoJson(const FakeManagementServer &server, int id, const QByteArray &bytes)
{
    QJsonObject video = contentJson(id, {server.fileUrl(QStringLiteral("v%1.m4v").arg(id))}, md5Hex(bytes));
    video.insert(QStringLiteral("start"), QStringLiteral("2000-01-01T00:00:00"));
    video.insert(QStringLiteral("end"), QStringLiteral("2099-12-31T23:59:59"));
    return video;
}

QList<int> ids(const QList<kivara::Content> &contents)
{
    QList<int> result;
    for (const kivara::Content &content : contents)
        result.append(content.id);
    return result;
}

// The regular videos the screen can play now: listed, and their files
// there.
QList<int> playable(DataManager &store)
{
    QList<int> result;
    for (const kivara::Content &content : store.activeContent(DataManager::SelfUsed)) {
        if (content.type == kivara::ContentType::VIDEO && QFileInfo(QString::fromStdString(content.source)).isFile())
            result.append(content.id);
    }
    return result;
}

// A device whose Content directory is a card of `cardBytes` of its own.
class SmallCardDevice
{
public:
    SmallCardDevice(qint64 cardBytes, bool mainComputer = false)
        : device(mainComputer),
          card(device.store->contentDirectory(),
               QStringLiteral("size=%1,mode=0700").arg(cardBytes).toLatin1().constData())
    {
    }

    // Serves videos of these ids and makes them the answer's rotation
    // (`shared` becomes its shared content).
    void list(const QList<int> &rotation, const QList<int> &shared = {}, int videoBytes = kVideoBytes)
    {
        answer.content = QJsonArray();
        answer.allContent = QJsonArray();
        for (int id : rotation + shared) {
            const QByteArray bytes = payload(id, videoBytes);
            device.server.serveFile(QStringLiteral("v%1.m4v").arg(id), bytes);
            (rotation.contains(id) ? answer.content : answer.allContent).append(videoJson(device.server, id, bytes));
        }
        device.answer(answer);
        device.schedule(UpdateSlot::Full);
    }

    QString file(int id) const { return device.contentPath(QStringLiteral("%1.m4v").arg(id)); }

    // The files of the Content directory, without the downloads under way.
    QStringList contentFiles() const
    {
        return QDir(device.store->contentDirectory()).entryList({QStringLiteral("*.m4v")}, QDir::Files, QDir::Name);
    }

    UpdaterDevice device;
    ScratchMount card;
    ScreenAnswer answer;
};

// Notes, at every step of a run, whether the screen had nothing to play.
class DarkScreenWatch
{
public:
    DarkScreenWatch()
    {
        Updater::setStepProbeForTesting([this](const char *) {
            // The probe runs on the run's thread, which has its own store.
            DataManager store;
            if (playable(store).isEmpty())
                ++m_dark;
        });
    }
    ~DarkScreenWatch() { Updater::setStepProbeForTesting({}); }
    int darkSteps() const { return m_dark; }

private:
    std::atomic<int> m_dark{0};
};

} // namespace

// Three new videos that do not fit beside the two that play: nothing of
// the new list can be stored, the two go on playing, and the run counts as
// failed so that it is tried again soon.
TEST(UpdaterCardRoom, newVideosThatDoNotFitLeaveThePreviousRotationPlaying)
{
    // Two videos and less than one more.
    SmallCardDevice small(2 * kVideoBytes + kVideoBytes / 2);
    if (!small.card.isMounted())
        GTEST_SKIP() << "no tmpfs to be had: " << small.card.error().toStdString();
    small.list({101, 102});
    ASSERT_EQ(small.device.run().outcomes, QStringList{"finished"});
    ASSERT_EQ(playable(*small.device.store), (QList<int>{101, 102}));

    small.list({201, 202, 203});
    const DarkScreenWatch watch;
    LogCapture log;
    const UpdateRunRecord run = small.device.run();

    EXPECT_EQ(run.outcomes, QStringList{"failed"});
    EXPECT_EQ(watch.darkSteps(), 0);
    EXPECT_EQ(playable(*small.device.store), (QList<int>{101, 102}));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("None of the new rotation's videos could be stored")));
    EXPECT_TRUE(small.device.partFiles().isEmpty());

    // Room comes back (here: the server lists smaller videos): the retry
    // brings the new list in.
    small.list({102, 201});
    EXPECT_EQ(small.device.run().outcomes, QStringList{"finished"});
    EXPECT_EQ(playable(*small.device.store), (QList<int>{102, 201}));
}

namespace {

enum class StoredItem { SpecialVideo, Template };

// The card is far smaller than the free space an unpacking leaves on a real
// one: templates unpack into all of its room, for one test.
struct NoUnpackMargin
{
    NoUnpackMargin() { setUnpackFreeSpaceMargin(0); }
    ~NoUnpackMargin() { setUnpackFreeSpaceMargin(-1); }
};

struct StoredItemCase
{
    const char *name;
    StoredItem item;
};

void PrintTo(const StoredItemCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdaterCardRoomStoredItem : public ::testing::TestWithParam<StoredItemCase>
{
};

} // namespace

// What the new list has stored is no regular video of it: a special video,
// or its template (downloaded before everything else). The list's videos
// are larger than the card, so none of them is ever stored: the previous
// rotation goes on playing, its videos stay on the card, and the run
// counts as failed, rather than a new rotation taking over with nothing to
// play and the old videos removed as unused.
TEST_P(UpdaterCardRoomStoredItem, doesNotBringInARotationWithoutVideos)
{
    const NoUnpackMargin margin;
    SmallCardDevice small(2 * kVideoBytes + kVideoBytes / 2);
    if (!small.card.isMounted())
        GTEST_SKIP() << "no tmpfs to be had: " << small.card.error().toStdString();
    small.list({101, 102});
    ASSERT_EQ(small.device.run().outcomes, QStringList{"finished"});

    small.list({201, 202}, {}, 3 * kVideoBytes);
    FakeManagementServer &server = small.device.server;
    QString storedFile;
    QString firstFetched;
    if (GetParam().item == StoredItem::SpecialVideo) {
        const QByteArray special = payload(301, kVideoBytes / 8);
        server.serveFile(QStringLiteral("v301.m4v"), special);
        small.answer.specialContent = QJsonArray{videoJson(server, 301, special)};
        storedFile = small.file(301);
        firstFetched = QStringLiteral("v201.m4v");
    } else {
        const QString archive = small.device.env.root() + QStringLiteral("/template.zip");
        ASSERT_TRUE(writeZip(archive, {fileEntry(QStringLiteral("states/Connected.qml"), "Item {}")}));
        const QByteArray bytes = readFile(archive);
        server.serveFile(QStringLiteral("t301.zip"), bytes);
        QJsonObject shown = contentJson(301, {server.fileUrl(QStringLiteral("t301.zip"))}, md5Hex(bytes),
                                        kivara::ContentType::TEMPLATE);
        shown.insert(QStringLiteral("start"), QStringLiteral("2000-01-01T00:00:00"));
        shown.insert(QStringLiteral("end"), QStringLiteral("2099-12-31T23:59:59"));
        small.answer.content.append(shown);
        storedFile = small.device.contentPath(QStringLiteral("template_301.zip"));
        firstFetched = QStringLiteral("t301.zip");
    }
    small.device.answer(small.answer);
    const int earlierRequests = server.requestsUnder(QStringLiteral("/files/")).size();
    const DarkScreenWatch watch;
    const UpdateRunRecord run = small.device.run();

    QStringList fetched;
    for (const HttpRequest &request : server.requestsUnder(QStringLiteral("/files/")).mid(earlierRequests)) {
        if (request.method == "GET")
            fetched << request.path().mid(7);
    }
    ASSERT_FALSE(fetched.isEmpty());
    EXPECT_EQ(fetched.first(), firstFetched);
    EXPECT_TRUE(QFileInfo::exists(storedFile));
    EXPECT_EQ(run.outcomes, QStringList{"failed"});
    EXPECT_EQ(watch.darkSteps(), 0);
    EXPECT_EQ(playable(*small.device.store), (QList<int>{101, 102}));
    EXPECT_TRUE(QFileInfo::exists(small.file(101)));
    EXPECT_TRUE(QFileInfo::exists(small.file(102)));
}

INSTANTIATE_TEST_SUITE_P(Items, UpdaterCardRoomStoredItem,
                         ::testing::Values(StoredItemCase{"specialVideo", StoredItem::SpecialVideo},
                                           StoredItemCase{"templateDownloadedFirst", StoredItem::Template}),
                         [](const ::testing::TestParamInfo<StoredItemCase> &info) {
                             return std::string(info.param.name);
                         });

// A card with room for two videos beside the two that play: the server
// turns the playlist over five times, and every run stores its new videos
// in the room the previous rotation leaves, without the screen going dark.
TEST(UpdaterCardRoom, everyTurnoverOfThePlaylistIsStored)
{
    SmallCardDevice small(4 * kVideoBytes + kVideoBytes / 2);
    if (!small.card.isMounted())
        GTEST_SKIP() << "no tmpfs to be had: " << small.card.error().toStdString();
    small.list({1, 2});
    ASSERT_EQ(small.device.run().outcomes, QStringList{"finished"});

    const DarkScreenWatch watch;
    for (int turn = 1; turn <= 5; ++turn) {
        const QList<int> rotation{turn * 10 + 1, turn * 10 + 2};
        small.list(rotation);
        LogCapture log;
        EXPECT_EQ(small.device.run().outcomes, QStringList{"finished"}) << "turnover " << turn;
        EXPECT_EQ(playable(*small.device.store), rotation) << "turnover " << turn;
        EXPECT_EQ(small.contentFiles(),
                  (QStringList{QStringLiteral("%1.m4v").arg(rotation.at(0)), QStringLiteral("%1.m4v").arg(rotation.at(1))}))
                << "turnover " << turn;
        EXPECT_EQ(log.count(QtInfoMsg, QStringList{QStringLiteral("Update run finished"), QStringLiteral("unused files of")}), 1)
                << "turnover " << turn;
    }
    EXPECT_EQ(watch.darkSteps(), 0);
}

// Old files with no row fill the card: the download that does not fit
// makes room and is tried again, in the same run.
TEST(UpdaterCardRoom, aDownloadThatDoesNotFitMakesRoomAndIsStored)
{
    SmallCardDevice small(3 * kVideoBytes + kVideoBytes / 2);
    if (!small.card.isMounted())
        GTEST_SKIP() << "no tmpfs to be had: " << small.card.error().toStdString();
    for (int id : {901, 902, 903})
        ASSERT_TRUE(writeFile(small.file(id), payload(id, kVideoBytes)));
    small.list({7});
    // The room is made with a margin beside the download's own length, for
    // what the run writes next to it: as the run turns to the next item,
    // before its end removes the rest, the card still has that margin.
    const QString content = small.device.store->contentDirectory();
    std::atomic<qint64> freeAtNextItem{-1};
    Updater::setStepProbeForTesting([&](const char *step) {
        if (qstrcmp(step, "fetchNextContent") == 0)
            freeAtNextItem = QStorageInfo(content).bytesAvailable();
    });

    LogCapture log;
    EXPECT_EQ(small.device.run().outcomes, QStringList{"finished"});
    Updater::setStepProbeForTesting({});

    EXPECT_GE(freeAtNextItem, 256 * 1024);
    EXPECT_EQ(playable(*small.device.store), QList<int>{7});
    EXPECT_EQ(small.device.server.gets(QStringLiteral("v7.m4v")), 2);
    EXPECT_EQ(log.count(QtInfoMsg, QStringList{QStringLiteral("Update run finished"), QStringLiteral("unused files of")}), 1);
    // What no row names goes at the end of the run as well.
    EXPECT_EQ(small.contentFiles(), QStringList{"7.m4v"});
}

// A main computer keeps every file it shares with the other screens while
// its own rotation turns over; what nothing names goes.
TEST(UpdaterCardRoom, mainComputerKeepsWhatItShares)
{
    SmallCardDevice small(12 * kVideoBytes, true);
    if (!small.card.isMounted())
        GTEST_SKIP() << "no tmpfs to be had: " << small.card.error().toStdString();
    ASSERT_TRUE(writeFile(small.file(999), payload(999, 1024)));

    for (int turn = 1; turn <= 3; ++turn) {
        small.list({turn * 10 + 1}, {500, 501});
        EXPECT_EQ(small.device.run().outcomes, QStringList{"finished"}) << "turnover " << turn;
        EXPECT_EQ(playable(*small.device.store), QList<int>{turn * 10 + 1}) << "turnover " << turn;
        const QList<kivara::Content> shared = small.device.store->shareableContent();
        EXPECT_TRUE(ids(shared).contains(500) && ids(shared).contains(501)) << "turnover " << turn;
        for (const kivara::Content &content : shared)
            EXPECT_TRUE(QFileInfo(QString::fromStdString(content.source)).isFile()) << content.source;
    }
    EXPECT_FALSE(QFileInfo::exists(small.file(999)));
}

namespace {

constexpr qint64 kExt4CardBytes = 16 * 1024 * 1024;
constexpr int kOldVideoBytes = 1024 * 1024;
constexpr int kNewVideoBytes = 768 * 1024;
// What the card has left when the new video's download begins: room for a
// good part of it, not for all.
constexpr qint64 kLeftBytes = 512 * 1024;

QString madeDirectory(const QString &path)
{
    QDir().mkpath(path);
    return path;
}

// A device whose whole data home, the database beside the Content
// directory, is an ext4 card of its own.
class Ext4CardDevice
{
public:
    explicit Ext4CardDevice(int blockSize)
        : blockSize(blockSize),
          directory(madeDirectory(root.filePath(QStringLiteral("card")))),
          card(directory, kExt4CardBytes, blockSize),
          device(false, directory)
    {
    }

    // Serves the videos (id, size) and makes them the answer's rotation.
    void list(const QList<QPair<int, int>> &videos)
    {
        ScreenAnswer answer;
        for (const auto &video : videos) {
            const QByteArray bytes = payload(video.first, video.second);
            device.server.serveFile(QStringLiteral("v%1.m4v").arg(video.first), bytes);
            answer.content.append(videoJson(device.server, video.first, bytes));
        }
        device.answer(answer);
        device.schedule(UpdateSlot::Full);
    }

    QString file(int id) const { return device.contentPath(QStringLiteral("%1.m4v").arg(id)); }

    const int blockSize;
    QTemporaryDir root;
    const QString directory;
    // Declared before the device: it is unmounted once the store is closed.
    LoopFileSystem card;
    UpdaterDevice device;
};

struct Ext4Case
{
    const char *name;
    int blockSize;
};

void PrintTo(const Ext4Case &c, std::ostream *os)
{
    *os << c.name;
}

class UpdaterFullExt4Card : public ::testing::TestWithParam<Ext4Case>
{
};

} // namespace

// The download of 201 fills the card, and what the card had left beside it
// is taken too: the room its ".part" took is all there is when the run
// makes room. That room is given back before the store removes the unused
// 101 with its row, so the commit has room for its log, and 201 is stored
// in the same run. With the ".part" still holding it the commit failed
// ("database or disk is full"), 201 was skipped, and 101 went only at the
// run's end.
TEST_P(UpdaterFullExt4Card, theDownloadGivesItsRoomBackBeforeTheStoreMakesMore)
{
    Ext4CardDevice small(GetParam().blockSize);
    if (!small.card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << small.card.whyNot().toStdString();
    small.list({{101, kOldVideoBytes}, {102, kOldVideoBytes}});
    ASSERT_EQ(small.device.run().outcomes, QStringList{"finished"});
    ASSERT_EQ(playable(*small.device.store), (QList<int>{101, 102}));

    // 102 is stored, so the new list plays at once and 101 is unused.
    small.list({{102, kOldVideoBytes}, {201, kNewVideoBytes}});
    const QString part = small.file(201) + QStringLiteral(".part");
    enum Stage { Listed, RoomLeft, Full };
    std::atomic<int> stage{Listed};
    std::atomic<bool> fillFailed{false};
    // As the run turns to its downloads the card has kLeftBytes left; once
    // the download has failed for want of room, before the run sees its
    // end, whatever its ".part" left is taken as well.
    Updater::setStepProbeForTesting([&](const char *step) {
        if (stage == Listed && qstrcmp(step, "fetchFromNextLink") == 0) {
            fillFailed = fillFailed || !small.card.leaveFreeBlocks(int(kLeftBytes / small.blockSize));
            stage = RoomLeft;
        } else if (stage == RoomLeft && qstrcmp(step, "finishedRequest") == 0 && QFileInfo(part).size() > 0) {
            fillFailed = fillFailed || !small.card.leaveFreeBlocks(0);
            stage = Full;
        }
    });
    LogCapture log;
    const UpdateRunRecord run = small.device.run();
    Updater::setStepProbeForTesting({});
    ASSERT_EQ(stage, Full);
    ASSERT_FALSE(fillFailed) << "the card could not be filled";

    EXPECT_FALSE(log.contains(QtCriticalMsg, QStringLiteral("database or disk is full")));
    EXPECT_EQ(run.outcomes, QStringList{"finished"});
    EXPECT_EQ(small.device.server.gets(QStringLiteral("v201.m4v")), 2);
    EXPECT_EQ(playable(*small.device.store), (QList<int>{102, 201}));
    EXPECT_FALSE(QFileInfo::exists(small.file(101)));
    EXPECT_FALSE(small.device.hasError(kivara::Errors::DOWNLOAD_FROM_SERVER));
    EXPECT_TRUE(small.device.partFiles().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Blocks, UpdaterFullExt4Card,
                         ::testing::Values(Ext4Case{"oneKib", 1024}, Ext4Case{"fourKib", 4096}),
                         [](const ::testing::TestParamInfo<Ext4Case> &info) { return std::string(info.param.name); });
