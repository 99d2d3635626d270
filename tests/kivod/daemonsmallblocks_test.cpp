// The real kivod on a card whose file system has 1 KiB blocks (what mke2fs
// makes for a partition below 512 MiB), filled to the last block and
// inode: each start on it serves what is stored, however the daemon before
// it ended, as on a card of 4 KiB blocks.
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/demodaemon.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QProcess>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

constexpr int kRunTimeoutMs = 90000;
// Room for what the demo's update stores, small enough to fill at once.
constexpr qint64 kCardBytes = 48 * 1024 * 1024;
constexpr int kBlockBytes = 1024;

struct FullCardCase
{
    const char *name;
    // Whether the card fills while the first daemon runs, after its update,
    // so that it ends on the full card (else only once it has ended). Each
    // start finds the card full to the last block: what an ending process
    // gives back is taken again before it.
    bool fillsWhileRunning;
    // How the first daemon ends: killed, or stopped in order (SIGTERM, as
    // the daily stop does).
    bool killed;
    // Whether a start on the full card is killed while it starts (once it
    // has the log's index mapped) before the start that is looked at.
    bool startKilled;
};

void PrintTo(const FullCardCase &c, std::ostream *os)
{
    *os << c.name;
}

// Whether the process has mapped the database's write-ahead log index.
bool mapsTheIndex(QProcess *process)
{
    return readTextFile(QStringLiteral("/proc/%1/maps").arg(process->processId()))
            .contains(QLatin1String("data.sqlite-shm"));
}

class DaemonSmallBlocks : public ::testing::TestWithParam<FullCardCase>
{
};

// SQLite writes the index of its write-ahead log through a map, and on
// these blocks a write into a part of it without a block is SIGBUS: every
// start on the full card died of it until the index kept its blocks.
TEST_P(DaemonSmallBlocks, eachStartOnTheFullCardServesWhatIsStored)
{
    const FullCardCase &c = GetParam();
    DemoManagementServer demo;
    ASSERT_TRUE(demo.listen());
    DaemonRunner daemon;
    const LoopFileSystem card(daemon.root(), kCardBytes, kBlockBytes);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card of 1 KiB blocks to be had: " << card.whyNot().toStdString();
    for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
        ASSERT_TRUE(QDir().mkpath(directory));
    ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));

    QProcess *first = nullptr;
    ASSERT_NO_FATAL_FAILURE(startAndTakeTheDemo(daemon, &first, kRunTimeoutMs));
    if (c.fillsWhileRunning)
        ASSERT_TRUE(card.fill());
    if (c.killed) {
        first->kill();
        ASSERT_TRUE(first->waitForFinished(10000));
    } else {
        EXPECT_EQ(daemon.terminate(first), 0) << howItEnded(first) << "\n" << daemon.output(first).toStdString();
    }
    ASSERT_TRUE(card.fill());

    if (c.startKilled) {
        QProcess *halfway = daemon.start();
        (void)waitUntil([&] { return halfway->state() == QProcess::NotRunning || mapsTheIndex(halfway); },
                        DaemonRunner::kStartTimeoutMs);
        ASSERT_EQ(halfway->state(), QProcess::Running)
                << "the start to be killed ended first: " << howItEnded(halfway) << "\n"
                << daemon.output(halfway).toStdString();
        halfway->kill();
        ASSERT_TRUE(halfway->waitForFinished(10000));
        ASSERT_TRUE(card.fill());
    }

    QProcess *next = daemon.start();
    // Its log cannot grow: the RPC service shows that it is up.
    (void)waitUntil([&] { return next->state() == QProcess::NotRunning || answers(daemon.rpcPort()); },
                    DaemonRunner::kStartTimeoutMs);
    ASSERT_EQ(next->state(), QProcess::Running)
            << "the start on the full card ended: " << howItEnded(next) << "\n" << daemon.output(next).toStdString();
    RpcConnection connection = daemon.connect();
    EXPECT_TRUE(connection.client->hasProductInfo());
    kivara::ProductInfo info;
    connection.client->getInfo(info);
    EXPECT_EQ(info.productCode, std::string(DemoManagementServer::kProductCode));
    EXPECT_FALSE(info.name.empty());
    connection.close();
    EXPECT_EQ(daemon.terminate(next), 0) << howItEnded(next) << "\n" << daemon.output(next).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    OneKibBlocks, DaemonSmallBlocks,
    ::testing::Values(FullCardCase{"killed", false, true, false}, FullCardCase{"stoppedInOrder", true, false, false},
                      FullCardCase{"killedDuringAStartOnTheFullCard", false, true, true},
                      FullCardCase{"filledAfterAnOrderlyStop", false, false, false}),
    [](const ::testing::TestParamInfo<FullCardCase> &info) { return std::string(info.param.name); });

} // namespace
