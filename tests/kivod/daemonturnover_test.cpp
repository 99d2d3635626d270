// The real kivod turning its rotation over while the player is in the middle
// of a pass: four videos are stored and one of them handed out, then a run
// brings a list of three others, replaces the rotation and removes the old
// files. Every later answer of nextVideo names a stored video of the new
// list, with and without a subscriber, on a connection of its own or on one
// kept from before the run, on a card with room and on a full one (where
// the removal comes in the middle of the run, when a download meets it).
#include "tests/kivod/callbacklistener.h"
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/videolist.h"
#include "tests/support/fakemanagementserver.h"
#include "tests/support/fillfilesystem.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kRunTimeoutMs = 90000;
constexpr qint64 kCardBytes = 24 * 1024 * 1024;
constexpr int kOldVideoBytes = 48 * 1024;

const char kToken[] = "turnover-token-1";
const char kProduct[] = "4711";
const char kShowcase[] = "12";
const char kScreen[] = "TURNOVER-SCREEN-1";

const QList<int> kOldVideos = {101, 102, 103, 104};
const QList<int> kNewVideos = {201, 202, 203};

struct TurnoverCase
{
    const char *name;
    bool subscriber;
    bool keptConnection;
    // 0: the card of the test's tree, with room; otherwise an ext4 card of
    // these blocks with only `leftBytes` free for the run of the new list.
    int blockBytes;
    qint64 leftBytes;
    int newVideoBytes;
};

void PrintTo(const TurnoverCase &c, std::ostream *os)
{
    *os << c.name;
}

const videolist::Identity kTurnoverIdentity{kProduct, kShowcase, kScreen, kToken, "turnover-network"};

class DaemonTurnover : public ::testing::TestWithParam<TurnoverCase>
{
protected:
    // The next video as the player gets it: its id, and whether its file
    // is on the card.
    struct Played
    {
        int id = 0;
        bool stored = false;
    };

    Played nextVideo()
    {
        kivara::Content video;
        if (kept) {
            kept->client->nextVideo(video);
        } else {
            RpcConnection connection = daemon.connect();
            connection.client->nextVideo(video);
            connection.close();
        }
        const QString path = QUrl(QString::fromStdString(video.source)).toLocalFile();
        return Played{video.id, !path.isEmpty() && QFileInfo(path).isFile()};
    }

    // The run that asked for `lastFile` has ended.
    bool waitForRunEnd(const QString &lastFile)
    {
        return waitUntil([&] {
            if (server.heads(lastFile) + server.gets(lastFile) == 0)
                return false;
            RpcConnection connection = daemon.connect();
            const bool updating = connection.client->isUpdating();
            connection.close();
            return !updating;
        }, kRunTimeoutMs);
    }

    FakeManagementServer server;
    DaemonRunner daemon;
    std::unique_ptr<RpcConnection> kept;
};

TEST_P(DaemonTurnover, answersAfterTheTurnoverNameStoredVideosOfTheNewList)
{
    const TurnoverCase &c = GetParam();
    ASSERT_TRUE(server.listen());
    std::unique_ptr<LoopFileSystem> card;
    if (c.blockBytes > 0) {
        card = std::make_unique<LoopFileSystem>(daemon.root(), kCardBytes, c.blockBytes);
        if (!card->isMounted())
            GTEST_SKIP() << "no ext4 card to be had: " << card->whyNot().toStdString();
    }
    ASSERT_NO_FATAL_FAILURE(videolist::prepare(daemon, server, kTurnoverIdentity));

    // The old rotation is stored, and the player is one video into it.
    videolist::serve(server, kTurnoverIdentity, kOldVideos, kOldVideoBytes);
    QProcess *process = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    ASSERT_TRUE(waitForRunEnd(QStringLiteral("v104.m4v"))) << daemon.logText().toStdString();
    for (int id : kOldVideos)
        ASSERT_TRUE(QFileInfo::exists(daemon.contentDirectory() + QStringLiteral("/%1.m4v").arg(id))) << id;
    const Played first = nextVideo();
    ASSERT_TRUE(first.stored);
    ASSERT_EQ(first.id, 101);

    CallbackListener listener;
    if (c.subscriber) {
        RpcConnection connection = daemon.connect();
        connection.client->subscribe(listener.port(), kivara::KivoClientType::SCREENSAVER);
        connection.close();
        ASSERT_TRUE(waitUntil([&] { return listener.connectionCount() == 1; }));
    }
    if (c.keptConnection)
        kept = std::make_unique<RpcConnection>(daemon.connect());

    // The new list, and a run for it.
    videolist::serve(server, kTurnoverIdentity, kNewVideos, c.newVideoBytes);
    if (card)
        ASSERT_TRUE(videolist::leaveFree(daemon.root(), c.leftBytes));
    {
        RpcConnection connection = daemon.connect();
        connection.client->resetScheduledUpdateTime();
        connection.close();
    }
    ASSERT_TRUE(waitForRunEnd(QStringLiteral("v203.m4v"))) << daemon.logText().toStdString();
    // The old rotation's files went in the run (the log of a full card may
    // not show it).
    for (int id : kOldVideos)
        ASSERT_FALSE(QFileInfo::exists(daemon.contentDirectory() + QStringLiteral("/%1.m4v").arg(id))) << id;
    std::set<int> stored;
    for (int id : kNewVideos) {
        if (QFileInfo::exists(daemon.contentDirectory() + QStringLiteral("/%1.m4v").arg(id)))
            stored.insert(id);
    }
    ASSERT_FALSE(stored.empty());

    // Seven answers, as in a pass and a half of the new list: each one a
    // stored video of it, in play order from its first.
    std::vector<int> played;
    for (int call = 0; call < 7; ++call) {
        const Played next = nextVideo();
        EXPECT_TRUE(next.stored) << "call " << call << " gave video " << next.id;
        EXPECT_TRUE(stored.count(next.id)) << "call " << call << " gave video " << next.id;
        played.push_back(next.id);
    }
    std::vector<int> expected;
    const std::vector<int> order(stored.begin(), stored.end());
    for (size_t call = 0; call < 7; ++call)
        expected.push_back(order[call % order.size()]);
    EXPECT_EQ(played, expected);

    kept.reset();
    EXPECT_EQ(daemon.terminate(process), 0);
}

INSTANTIATE_TEST_SUITE_P(
        Players, DaemonTurnover,
        ::testing::Values(TurnoverCase{"roomConnectionPerCall", false, false, 0, 0, 16 * 1024},
                          TurnoverCase{"roomKeptConnection", false, true, 0, 0, 16 * 1024},
                          TurnoverCase{"roomSubscriber", true, false, 0, 0, 16 * 1024},
                          TurnoverCase{"fullCardOneKib", false, false, 1024, 700 * 1024, 600 * 1024},
                          TurnoverCase{"fullCardOneKibSubscriber", true, true, 1024, 700 * 1024, 600 * 1024}),
        [](const ::testing::TestParamInfo<TurnoverCase> &info) { return std::string(info.param.name); });

} // namespace
