// The real kivod on a small ext4 card holding its data and settings: a new
// list whose videos do not fit leaves the screen to the videos it has, in
// the run that meets the list and after a restart.
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/videolist.h"
#include "tests/kivod/demodaemon.h"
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

#include <ostream>
#include <string>

namespace {

constexpr int kRunTimeoutMs = 90000;
constexpr qint64 kCardBytes = 24 * 1024 * 1024;
constexpr int kOldVideoBytes = 48 * 1024;
constexpr int kNewVideoBytes = 600 * 1024;
// Room left for the run that meets the new list: enough for its rows, not
// for one of its files.
constexpr qint64 kLeftBytes = 400 * 1024;

const char kToken[] = "card-token-1";
const char kProduct[] = "4711";
const char kShowcase[] = "12";
const char kScreen[] = "CARD-SCREEN-1";

struct CardCase
{
    const char *name;
    int blockBytes;
};

void PrintTo(const CardCase &c, std::ostream *os)
{
    *os << c.name;
}

const videolist::Identity kCardIdentity{kProduct, kShowcase, kScreen, kToken, "card-network"};

// The next video as the player gets it: its id, and whether its file is on
// the card.
struct Played
{
    int id = 0;
    bool stored = false;
};

Played nextVideo(DaemonRunner &daemon)
{
    RpcConnection connection = daemon.connect();
    kivara::Content video;
    connection.client->nextVideo(video);
    connection.close();
    const QString path = QUrl(QString::fromStdString(video.source)).toLocalFile();
    return Played{video.id, !path.isEmpty() && QFileInfo(path).isFile()};
}

class DaemonCardRoom : public ::testing::TestWithParam<CardCase>
{
};

TEST_P(DaemonCardRoom, newVideosThatDoNotFitLeaveTheScreenToTheStoredOnes)
{
    const CardCase &c = GetParam();
    FakeManagementServer server;
    ASSERT_TRUE(server.listen());
    DaemonRunner daemon;
    const LoopFileSystem card(daemon.root(), kCardBytes, c.blockBytes);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    ASSERT_NO_FATAL_FAILURE(videolist::prepare(daemon, server, kCardIdentity));

    // The rotation 101, 102 is stored.
    videolist::serve(server, kCardIdentity, {101, 102}, kOldVideoBytes);
    QProcess *first = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(first)) << daemon.output(first).toStdString();
    ASSERT_TRUE(waitUntil([&] { return nextVideo(daemon).stored; }, kRunTimeoutMs)) << daemon.logText().toStdString();
    ASSERT_EQ(daemon.terminate(first), 0);

    // Three new videos, and room for their rows but not for one of them.
    videolist::serve(server, kCardIdentity, {201, 202, 203}, kNewVideoBytes);
    ASSERT_TRUE(videolist::leaveFree(daemon.root(), kLeftBytes));
    QProcess *second = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(second)) << daemon.output(second).toStdString();
    const auto runEnded = [&] {
        if (server.heads(QStringLiteral("v203.m4v")) + server.gets(QStringLiteral("v203.m4v")) == 0)
            return false;
        RpcConnection connection = daemon.connect();
        const bool updating = connection.client->isUpdating();
        connection.close();
        return !updating;
    };
    ASSERT_TRUE(waitUntil(runEnded, kRunTimeoutMs)) << daemon.logText().toStdString();
    // Each new video was tried, and none fitted.
    for (int id : {201, 202, 203}) {
        EXPECT_GE(server.gets(QStringLiteral("v%1.m4v").arg(id)), 1) << id;
        EXPECT_FALSE(QFileInfo::exists(daemon.dataHome() + QStringLiteral("/Content/%1.m4v").arg(id))) << id;
    }
    for (int call = 0; call < 6; ++call) {
        const Played played = nextVideo(daemon);
        EXPECT_TRUE(played.stored) << "call " << call << " gave video " << played.id;
        EXPECT_TRUE(played.id == 101 || played.id == 102) << "call " << call << " gave video " << played.id;
    }
    ASSERT_EQ(daemon.terminate(second), 0);

    // After a restart, without a run, the same.
    QProcess *third = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(third)) << daemon.output(third).toStdString();
    for (int call = 0; call < 6; ++call) {
        const Played played = nextVideo(daemon);
        EXPECT_TRUE(played.stored) << "call " << call << " after the restart gave video " << played.id;
    }
    EXPECT_EQ(daemon.terminate(third), 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DaemonCardRoom,
                         ::testing::Values(CardCase{"oneKib", 1024}, CardCase{"fourKib", 4096}),
                         [](const ::testing::TestParamInfo<CardCase> &info) { return std::string(info.param.name); });

} // namespace
