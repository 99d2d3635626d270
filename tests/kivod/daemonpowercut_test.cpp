// The real kivod loses its power right after a run: the card (ext4 of 1 KiB
// blocks, the whole tree of the daemon on it) stops as a power cut stops it,
// its log and page cache not written, and the daemon is killed. Once the
// card is checked by e2fsck and mounted again, the daemon starts with its
// server gone: every video it hands out is whole, its bytes as the server
// served them.
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/demodaemon.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QProcess>
#include <QUrl>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

constexpr int kRunTimeoutMs = 90000;
constexpr qint64 kCardBytes = 48 * 1024 * 1024;

TEST(DaemonPowerCut, everyVideoHandedOutAfterThePowerCameBackIsWhole)
{
    std::map<int, QByteArray> served;
    DaemonRunner daemon;
    LoopFileSystem card(daemon.root(), kCardBytes, 1024);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
        ASSERT_TRUE(QDir().mkpath(directory));
    {
        DemoManagementServer demo;
        ASSERT_TRUE(demo.listen());
        for (const DemoManagementServer::Video &video : demo.videos())
            served[video.id] = video.bytes;
        ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));
        QProcess *first = nullptr;
        ASSERT_NO_FATAL_FAILURE(startAndTakeTheDemo(daemon, &first, kRunTimeoutMs));

        ASSERT_TRUE(card.cutPower()) << card.whyNot().toStdString();
        first->kill();
        ASSERT_TRUE(first->waitForFinished(30000));
    }

    ASSERT_TRUE(card.mend()) << card.whyNot().toStdString();
    QProcess *next = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(next)) << daemon.output(next).toStdString();
    {
        RpcConnection connection = daemon.connect();
        std::map<int, int> handedOut;
        for (int call = 0; call < 6; ++call) {
            kivara::Content video;
            connection.client->nextVideo(video);
            ASSERT_EQ(served.count(video.id), 1u) << "answer " << call << ": video " << video.id;
            ++handedOut[video.id];
            const QString path = QUrl(QString::fromStdString(video.source)).toLocalFile();
            EXPECT_TRUE(readFile(path) == served[video.id])
                    << "video " << video.id << " handed out with " << QFileInfo(path).size() << " of "
                    << served[video.id].size() << " bytes";
        }
        // Two passes of the three videos.
        EXPECT_EQ(handedOut.size(), served.size());
        connection.close();
    }
    EXPECT_EQ(daemon.terminate(next), 0) << daemon.output(next).toStdString();
}

} // namespace
