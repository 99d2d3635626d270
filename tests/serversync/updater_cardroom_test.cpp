// Runs on a small card: a new list whose videos do not fit leaves the
// previous rotation playing, and files that nothing plays or shares any
// more make room for the next ones, so that turnover after turnover of the
// playlist is stored.

#include "tests/support/logcapture.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/scratchmount.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStorageInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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
    void list(const QList<int> &rotation, const QList<int> &shared = {})
    {
        answer.content = QJsonArray();
        answer.allContent = QJsonArray();
        for (int id : rotation + shared) {
            const QByteArray bytes = payload(id, kVideoBytes);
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

// Only a special video of the new list fits: it is no video of the
// rotation, so the previous rotation goes on playing rather than a new one
// whose videos are not on the card.
TEST(UpdaterCardRoom, aStoredSpecialVideoDoesNotBringInARotationWithoutVideos)
{
    SmallCardDevice small(2 * kVideoBytes + kVideoBytes / 2);
    if (!small.card.isMounted())
        GTEST_SKIP() << "no tmpfs to be had: " << small.card.error().toStdString();
    small.list({101, 102});
    ASSERT_EQ(small.device.run().outcomes, QStringList{"finished"});

    small.list({201, 202});
    const QByteArray special = payload(301, kVideoBytes / 8);
    small.device.server.serveFile(QStringLiteral("v301.m4v"), special);
    small.answer.specialContent = QJsonArray{videoJson(small.device.server, 301, special)};
    small.device.answer(small.answer);
    const DarkScreenWatch watch;
    const UpdateRunRecord run = small.device.run();

    EXPECT_TRUE(QFileInfo::exists(small.file(301)));
    EXPECT_EQ(run.outcomes, QStringList{"failed"});
    EXPECT_EQ(watch.darkSteps(), 0);
    EXPECT_EQ(playable(*small.device.store), (QList<int>{101, 102}));
}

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

    LogCapture log;
    EXPECT_EQ(small.device.run().outcomes, QStringList{"finished"});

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
