// The real kivod turning its rotation over while the player is in the middle
// of a pass: four videos are stored and one of them handed out, then a run
// brings a list of three others, replaces the rotation and removes the old
// files. Every later answer of nextVideo names a stored video of the new
// list, with and without a subscriber, on a connection of its own or on one
// kept from before the run, on a card with room and on a full one (where
// the removal comes in the middle of the run, when a download meets it).
// And a pass through a longer list goes on where it was across a run that
// brings the same list again and across the template's requests, and
// begins a changed list from its first video.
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
const QList<int> kFiveVideos = {201, 202, 203, 204, 205};
// The five with one more that plays before them.
const QList<int> kSixVideos = {200, 201, 202, 203, 204, 205};
constexpr int kVideoBytes = 16 * 1024;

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

// The player's side of a daemon whose runs bring lists of the test server.
class DaemonPlayer : public ::testing::Test
{
protected:
    // The next video as the player gets it: its id, and whether its file
    // is on the card.
    struct Played
    {
        int id = 0;
        bool stored = false;
    };

    // Runs `call` on the connection kept from before, or on one of its own.
    template <typename Call>
    void rpc(Call call)
    {
        if (kept) {
            call(*kept->client);
            return;
        }
        RpcConnection connection = daemon.connect();
        call(*connection.client);
        connection.close();
    }

    Played nextVideo()
    {
        kivara::Content video;
        rpc([&](kivara::KivoServiceClient &client) { client.nextVideo(video); });
        const QString path = QUrl(QString::fromStdString(video.source)).toLocalFile();
        return Played{video.id, !path.isEmpty() && QFileInfo(path).isFile()};
    }

    std::string activeTemplate()
    {
        std::string source = "unset";
        rpc([&](kivara::KivoServiceClient &client) { client.activeTemplate(source); });
        return source;
    }

    int screenRequests() const
    {
        return server.apiRequests(QStringLiteral("/screen/") + QLatin1String(kScreen)).size();
    }

    static int runEndsTold(CallbackListener *listener)
    {
        int count = 0;
        for (const CallbackListener::Message &message : listener->messages())
            count += message.name == "updateFinished" ? 1 : 0;
        return count;
    }

    // The run has ended: more than `screensBefore` screen requests answered,
    // `lastFile` (if any) asked for, the run over and, with `listener`, more
    // than `endsBefore` run ends told to it (an end is told after the run's
    // content step, on the daemon's main thread).
    bool waitForRunEnd(const QString &lastFile, int screensBefore = 0, CallbackListener *listener = nullptr,
                       int endsBefore = 0)
    {
        return waitUntil([&] {
            if (screenRequests() <= screensBefore)
                return false;
            if (!lastFile.isEmpty() && server.heads(lastFile) + server.gets(lastFile) == 0)
                return false;
            if (listener && runEndsTold(listener) <= endsBefore)
                return false;
            RpcConnection connection = daemon.connect();
            const bool updating = connection.client->isUpdating();
            connection.close();
            return !updating;
        }, kRunTimeoutMs);
    }

    // Asks for a run and waits for its end, as waitForRunEnd tells it.
    bool runAndWait(const QString &lastFile, CallbackListener *listener = nullptr)
    {
        const int screensBefore = screenRequests();
        const int endsBefore = listener ? runEndsTold(listener) : 0;
        RpcConnection connection = daemon.connect();
        connection.client->resetScheduledUpdateTime();
        connection.close();
        return waitForRunEnd(lastFile, screensBefore, listener, endsBefore);
    }

    // The player subscribes to `listener` and keeps a connection for its
    // calls, as asked.
    void connectPlayer(CallbackListener &listener, bool subscriber, bool keptConnection)
    {
        if (subscriber) {
            RpcConnection connection = daemon.connect();
            connection.client->subscribe(listener.port(), kivara::KivoClientType::SCREENSAVER);
            connection.close();
            ASSERT_TRUE(waitUntil([&] { return listener.connectionCount() == 1; }));
        }
        if (keptConnection)
            kept = std::make_unique<RpcConnection>(daemon.connect());
    }

    FakeManagementServer server;
    DaemonRunner daemon;
    std::unique_ptr<RpcConnection> kept;
};

class DaemonTurnover : public DaemonPlayer, public ::testing::WithParamInterface<TurnoverCase>
{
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
    ASSERT_NO_FATAL_FAILURE(connectPlayer(listener, c.subscriber, c.keptConnection));

    // The new list, and a run for it.
    videolist::serve(server, kTurnoverIdentity, kNewVideos, c.newVideoBytes);
    if (card)
        ASSERT_TRUE(videolist::leaveFree(daemon.root(), c.leftBytes));
    ASSERT_TRUE(runAndWait(QStringLiteral("v203.m4v"))) << daemon.logText().toStdString();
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

struct PassCase
{
    const char *name;
    bool subscriber;
    bool keptConnection;
};

void PrintTo(const PassCase &c, std::ostream *os)
{
    *os << c.name;
}

class DaemonPass : public DaemonPlayer, public ::testing::WithParamInterface<PassCase>
{
protected:
    // The ids of the next answers; each names a file on the card.
    std::vector<int> nextVideos(int count)
    {
        std::vector<int> ids;
        for (int call = 0; call < count; ++call) {
            const Played next = nextVideo();
            EXPECT_TRUE(next.stored) << "call " << call << " gave video " << next.id;
            ids.push_back(next.id);
        }
        return ids;
    }
};

TEST_P(DaemonPass, goesOnAcrossARunOfTheSameListAndBeginsAChangedOneFromItsFirstVideo)
{
    const PassCase &c = GetParam();
    ASSERT_TRUE(server.listen());
    ASSERT_NO_FATAL_FAILURE(videolist::prepare(daemon, server, kTurnoverIdentity));
    videolist::serve(server, kTurnoverIdentity, kFiveVideos, kVideoBytes);
    QProcess *process = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    ASSERT_TRUE(waitForRunEnd(QStringLiteral("v205.m4v"))) << daemon.logText().toStdString();

    CallbackListener listener;
    ASSERT_NO_FATAL_FAILURE(connectPlayer(listener, c.subscriber, c.keptConnection));
    CallbackListener *subscriber = c.subscriber ? &listener : nullptr;

    EXPECT_EQ(nextVideos(2), (std::vector<int>{201, 202}));
    // The same list again: the run stores it anew and reaches its content
    // step. Then the player asks for its template.
    ASSERT_TRUE(runAndWait(QString(), subscriber)) << daemon.logText().toStdString();
    EXPECT_EQ(nextVideos(1), (std::vector<int>{203}));
    EXPECT_EQ(activeTemplate(), "");
    EXPECT_EQ(nextVideos(1), (std::vector<int>{204}));
    EXPECT_EQ(activeTemplate(), "");
    EXPECT_EQ(nextVideos(3), (std::vector<int>{205, 201, 202}));

    // A changed list: a video before the ones played.
    videolist::serve(server, kTurnoverIdentity, kSixVideos, kVideoBytes);
    ASSERT_TRUE(runAndWait(QStringLiteral("v200.m4v"), subscriber)) << daemon.logText().toStdString();
    ASSERT_TRUE(QFileInfo::exists(daemon.contentDirectory() + QStringLiteral("/200.m4v")));
    EXPECT_EQ(activeTemplate(), "");
    EXPECT_EQ(nextVideos(7), (std::vector<int>{200, 201, 202, 203, 204, 205, 200}));

    kept.reset();
    EXPECT_EQ(daemon.terminate(process), 0);
}

INSTANTIATE_TEST_SUITE_P(Players, DaemonPass,
                         ::testing::Values(PassCase{"connectionPerCall", false, false},
                                           PassCase{"subscriber", true, false},
                                           PassCase{"subscriberKeptConnection", true, true}),
                         [](const ::testing::TestParamInfo<PassCase> &info) { return std::string(info.param.name); });

} // namespace
