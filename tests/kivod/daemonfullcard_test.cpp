// The real kivod reporting events from a card that has no room left, ext4
// of either block size holding its data home and settings: what a run
// reports must be deleted after the server's answer, so that no later
// process reports it again, and what it cannot delete it must not report.
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/demodaemon.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/waituntil.h"

#include "store/storereserve.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <thrift/TApplicationException.h>
#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <string>

namespace {

constexpr int kRunTimeoutMs = 90000;
constexpr qint64 kCardBytes = 48 * 1024 * 1024;
// The events of the test: one PLAY of each of these contents, so that the
// server's counts tell every event apart.
constexpr int kFirstContentId = 9001;
constexpr int kEvents = 20;

// How many times each of the test's events reached the server, by content
// id: the sum of its PLAY counts over every screen request.
QMap<int, int> reportedPlays(DemoManagementServer &demo)
{
    QMap<int, int> counts;
    const QString screen = QStringLiteral("/screen/") + QLatin1String(DemoManagementServer::kScreenCode);
    for (const HttpRequest &request : demo.server().apiRequests(screen)) {
        const QJsonArray stats = QJsonDocument::fromJson(request.body).object().value(QStringLiteral("stats")).toArray();
        for (const QJsonValue &value : stats) {
            const QJsonObject stat = value.toObject();
            const int contentId = stat.value(QStringLiteral("content_id")).toInt();
            if (stat.value(QStringLiteral("type")).toString() == QLatin1String("PLAY") && contentId >= kFirstContentId
                && contentId < kFirstContentId + kEvents)
                counts[contentId] += stat.value(QStringLiteral("event_count")).toInt();
        }
    }
    return counts;
}

// "9001 x2, 9002 x1, ..." for the test's output.
std::string countsText(const QMap<int, int> &counts)
{
    std::string text;
    for (int id = kFirstContentId; id < kFirstContentId + kEvents; ++id)
        text += (text.empty() ? "" : ", ") + std::to_string(id) + " x" + std::to_string(counts.value(id));
    return text;
}

// The first daemon of a test: it takes the demo while the card has room
// and is left running.
class FullCardDaemon
{
public:
    explicit FullCardDaemon(int blockSize)
        : card(daemon.root(), kCardBytes, blockSize)
    {
    }

    void takeTheDemo()
    {
        ASSERT_TRUE(demo.listen());
        for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
            ASSERT_TRUE(QDir().mkpath(directory));
        ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));
        ASSERT_NO_FATAL_FAILURE(startAndTakeTheDemo(daemon, &first, kRunTimeoutMs));
    }

    // Records the test's events through the RPC service; the content ids
    // of those the daemon acknowledged (stored).
    QList<int> recordEvents()
    {
        QList<int> acknowledged;
        RpcConnection connection = daemon.connect();
        for (int i = 0; i < kEvents; ++i) {
            try {
                connection.client->recordEvent(kivara::EventType::PLAY, kFirstContentId + i);
                acknowledged << kFirstContentId + i;
            } catch (const apache::thrift::TApplicationException &) {
                // Not stored: the card has no room for it.
            }
        }
        connection.close();
        return acknowledged;
    }

    // The card given its room back, a daemon started for a run and stopped:
    // what was left out of the reports goes now.
    void reportWithRoom()
    {
        ASSERT_TRUE(card.giveBack());
        QProcess *last = daemon.start();
        ASSERT_TRUE(daemon.waitForStarted(last)) << daemon.output(last).toStdString();
        {
            RpcConnection connection = daemon.connect();
            ASSERT_TRUE(runEnds(*connection.client, last, kRunTimeoutMs)) << "the run on the card with room did not end";
            connection.close();
        }
        EXPECT_EQ(daemon.terminate(last), 0) << daemon.output(last).toStdString();
    }

    DemoManagementServer demo;
    DaemonRunner daemon;
    LoopFileSystem card;
    QProcess *first = nullptr;
};

struct RestartCase
{
    const char *name;
    int blockSize;
    // Whether the store kept the reserve it made while the card had room,
    // or has none (as after an update from a version that made none).
    bool reserveKept;
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

class FullCardRestarts : public ::testing::TestWithParam<RestartCase>
{
};

// Each start on the full card ran a report that the server took, could not
// delete what it reported, and left it for the next start: 10 starts and
// kills reported each event 10 times. Now the first start reports them and
// deletes them with the reserve's room; without a reserve no start on the
// full card reports them, and the first with room does.
TEST_P(FullCardRestarts, eventsReachTheServerAtMostTwice)
{
    constexpr int kRestarts = 10;
    FullCardDaemon device(GetParam().blockSize);
    if (!device.card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << device.card.whyNot().toStdString();
    ASSERT_NO_FATAL_FAILURE(device.takeTheDemo());
    ASSERT_EQ(device.recordEvents().size(), kEvents);
    DaemonRunner &daemon = device.daemon;
    device.first->kill();
    ASSERT_TRUE(device.first->waitForFinished(10000));
    if (!GetParam().reserveKept)
        ASSERT_TRUE(QFile::remove(daemon.dataHome() + QLatin1Char('/') + QLatin1String(StoreReserve::kFileName)));
    for (int restart = 0; restart < kRestarts; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart + 1));
        ASSERT_TRUE(device.card.fill());
        QProcess *next = daemon.start();
        ASSERT_TRUE(startsServing(daemon, next)) << howItEnded(next) << "\n" << daemon.output(next).toStdString();
        {
            RpcConnection connection = daemon.connect();
            ASSERT_TRUE(runEnds(*connection.client, next, kRunTimeoutMs)) << "the run on the full card did not end";
            connection.close();
        }
        ASSERT_EQ(next->state(), QProcess::Running) << howItEnded(next) << daemon.output(next).toStdString();
        next->kill();
        ASSERT_TRUE(next->waitForFinished(10000));
    }
    std::cout << "[ card     ] reports of each event from the full card: " << countsText(reportedPlays(device.demo))
              << std::endl;

    ASSERT_NO_FATAL_FAILURE(device.reportWithRoom());
    const QMap<int, int> counts = reportedPlays(device.demo);
    std::cout << "[ card     ] reports of each event in all: " << countsText(counts) << std::endl;
    for (int id = kFirstContentId; id < kFirstContentId + kEvents; ++id) {
        EXPECT_GE(counts.value(id), 1) << "event of content " << id << " lost";
        EXPECT_LE(counts.value(id), 2) << "event of content " << id;
    }
    EXPECT_EQ(daemon.countEvents(kivara::EventType::PLAY), 0);
}

INSTANTIATE_TEST_SUITE_P(Ext4, FullCardRestarts,
                         ::testing::Values(RestartCase{"fourKibBlocks", 4096, true},
                                           RestartCase{"oneKibBlocks", 1024, true},
                                           RestartCase{"fourKibBlocksWithoutReserve", 4096, false},
                                           RestartCase{"oneKibBlocksWithoutReserve", 1024, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct LittleRoomCase
{
    const char *name;
    int blockSize;
    qint64 roomLeft;
};

void PrintTo(const LittleRoomCase &c, std::ostream *os) { *os << c.name; }

class LittleRoomLeft : public ::testing::TestWithParam<LittleRoomCase>
{
};

// The events recorded while the card still had a little room took it;
// the report of a run then went out, and its deletion after the answer
// found no room: every event the daemon had acknowledged stayed stored
// for the next process to report again.
TEST_P(LittleRoomLeft, whatTheServerTookIsNoLongerStored)
{
    const LittleRoomCase &c = GetParam();
    FullCardDaemon device(c.blockSize);
    if (!device.card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << device.card.whyNot().toStdString();
    ASSERT_NO_FATAL_FAILURE(device.takeTheDemo());
    DaemonRunner &daemon = device.daemon;
    ASSERT_TRUE(device.card.fillLeaving(c.roomLeft));
    const QList<int> acknowledged = device.recordEvents();
    std::cout << "[ card     ] events stored with " << c.roomLeft / 1024 << " KiB left: " << acknowledged.size()
              << " of " << kEvents << std::endl;
    {
        RpcConnection connection = daemon.connect();
        ASSERT_TRUE(runEnds(*connection.client, device.first, kRunTimeoutMs)) << "the run on the nearly full card did not end";
        connection.close();
    }
    ASSERT_EQ(device.first->state(), QProcess::Running)
            << howItEnded(device.first) << daemon.output(device.first).toStdString();
    const QMap<int, int> reported = reportedPlays(device.demo);
    std::cout << "[ card     ] reports of each event by that process: " << countsText(reported) << std::endl;
    // What the process reported is no longer stored: a next process would
    // report it again.
    QList<int> stillStored;
    for (const auto &row : daemon.events()) {
        if (row.first == kivara::EventType::PLAY && reported.value(row.second) > 0)
            stillStored << row.second;
    }
    EXPECT_TRUE(stillStored.isEmpty()) << stillStored.size() << " of the " << reported.size()
                                       << " events the server took are still stored";
    device.first->kill();
    ASSERT_TRUE(device.first->waitForFinished(10000));

    ASSERT_NO_FATAL_FAILURE(device.reportWithRoom());
    const QMap<int, int> counts = reportedPlays(device.demo);
    std::cout << "[ card     ] reports of each event in all: " << countsText(counts) << std::endl;
    for (int id : acknowledged)
        EXPECT_EQ(counts.value(id), 1) << "event of content " << id;
}

INSTANTIATE_TEST_SUITE_P(
        Ext4, LittleRoomLeft,
        ::testing::Values(LittleRoomCase{"fourKibBlocks64KiB", 4096, 64 * 1024},
                          LittleRoomCase{"oneKibBlocks64KiB", 1024, 64 * 1024},
                          LittleRoomCase{"fourKibBlocks16KiB", 4096, 16 * 1024},
                          LittleRoomCase{"oneKibBlocks16KiB", 1024, 16 * 1024}),
        [](const auto &info) { return std::string(info.param.name); });

} // namespace
