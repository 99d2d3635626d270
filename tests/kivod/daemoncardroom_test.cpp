// The real kivod on a small ext4 card holding its data and settings: a new
// list whose videos do not fit leaves the screen to the videos it has, in
// the run that meets the list and after a restart.
#include "tests/kivod/daemonrunner.h"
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

QByteArray videoBytes(int id, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 151 + id * 29 + (i >> 9)) & 0xff);
    return bytes;
}

// The screen answer listing the videos of these ids.
QJsonObject screenReply(const FakeManagementServer &server, const QList<int> &ids, int size)
{
    QJsonArray content;
    for (int id : ids) {
        content.append(QJsonObject{{QStringLiteral("id"), id},
                                   {QStringLiteral("links"), QJsonArray{server.fileUrl(QStringLiteral("v%1.m4v").arg(id))}},
                                   {QStringLiteral("checksum"), md5Hex(videoBytes(id, size))},
                                   {QStringLiteral("type"), 0},
                                   {QStringLiteral("playorder"), id},
                                   {QStringLiteral("name"), QStringLiteral("video %1").arg(id)},
                                   {QStringLiteral("start"), QStringLiteral("2020-01-01T00:00:00")},
                                   {QStringLiteral("end"), QStringLiteral("2099-12-31T23:59:59")}});
    }
    const QJsonObject product{{QStringLiteral("name"), QStringLiteral("Phone")},
                              {QStringLiteral("code"), QLatin1String(kProduct)},
                              {QStringLiteral("price"), 100},
                              {QStringLiteral("options"), QJsonArray()},
                              {QStringLiteral("features"), QJsonArray()},
                              {QStringLiteral("content"), content},
                              {QStringLiteral("logos"), QJsonArray()},
                              {QStringLiteral("special_offers"), QJsonArray()}};
    const QJsonObject screen{{QStringLiteral("code"), QLatin1String(kScreen)},
                             {QStringLiteral("showcase"), QString::fromLatin1(kShowcase).toInt()},
                             {QStringLiteral("type"), QStringLiteral("main")}};
    return QJsonObject{{QStringLiteral("product_info"), product},
                       {QStringLiteral("binding"), QJsonObject{{QStringLiteral("screen"), screen}}}};
}

void serve(FakeManagementServer &server, const QList<int> &ids, int size)
{
    for (int id : ids)
        server.serveFile(QStringLiteral("v%1.m4v").arg(id), videoBytes(id, size));
    server.setScreenReply(screenReply(server, ids, size));
}

// Fills the card to the last block, then gives `left` bytes back.
bool leaveFree(const QString &directory, qint64 left)
{
    const QByteArray path = QFile::encodeName(directory + QStringLiteral("/filler"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool full = fillWithData(fd);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const bool given = full && size > left && ::ftruncate(fd, size - left) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return given;
}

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
    for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
        ASSERT_TRUE(QDir().mkpath(directory));
    ASSERT_TRUE(QDir().mkpath(daemon.systemRoot() + QStringLiteral("/storage/.cache")));
    ASSERT_TRUE(QDir().mkpath(daemon.home() + QStringLiteral("/Desktop")));
    daemon.setSetting(QStringLiteral("apiRoot"), server.apiRoot());
    daemon.setSetting(QStringLiteral("apiToken"), QLatin1String(kToken));
    daemon.setSetting(QStringLiteral("productCode"), QLatin1String(kProduct));
    daemon.setSetting(QStringLiteral("showcaseCode"), QLatin1String(kShowcase));
    daemon.setSetting(QStringLiteral("screenCode"), QLatin1String(kScreen));
    daemon.setSetting(QStringLiteral("wifiNetwork"), QStringLiteral("card-network"));

    // The rotation 101, 102 is stored.
    serve(server, {101, 102}, kOldVideoBytes);
    QProcess *first = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(first)) << daemon.output(first).toStdString();
    ASSERT_TRUE(waitUntil([&] { return nextVideo(daemon).stored; }, kRunTimeoutMs)) << daemon.logText().toStdString();
    ASSERT_EQ(daemon.terminate(first), 0);

    // Three new videos, and room for their rows but not for one of them.
    serve(server, {201, 202, 203}, kNewVideoBytes);
    ASSERT_TRUE(leaveFree(daemon.root(), kLeftBytes));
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
