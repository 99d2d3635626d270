#pragma once

// A daemon test's list of videos as the management server of the test
// serves it: the screen answer that names them, their files, and a card
// filled to leave only so much room for the run that meets them.

#include "tests/kivod/daemonrunner.h"
#include "tests/support/fakemanagementserver.h"
#include "tests/support/fillfilesystem.h"
#include "tests/support/testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace videolist {

// Who the screen is, as the answer names it.
struct Identity
{
    const char *product;
    const char *showcase;
    const char *screen;
    const char *token;
    const char *wifiNetwork;
};

// The daemon's tree made, and its settings pointing it at the server as
// this screen.
inline void prepare(DaemonRunner &daemon, const FakeManagementServer &server, const Identity &identity)
{
    for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
        ASSERT_TRUE(QDir().mkpath(directory));
    ASSERT_TRUE(QDir().mkpath(daemon.systemRoot() + QStringLiteral("/storage/.cache")));
    ASSERT_TRUE(QDir().mkpath(daemon.home() + QStringLiteral("/Desktop")));
    daemon.setSetting(QStringLiteral("apiRoot"), server.apiRoot());
    daemon.setSetting(QStringLiteral("apiToken"), QLatin1String(identity.token));
    daemon.setSetting(QStringLiteral("productCode"), QLatin1String(identity.product));
    daemon.setSetting(QStringLiteral("showcaseCode"), QLatin1String(identity.showcase));
    daemon.setSetting(QStringLiteral("screenCode"), QLatin1String(identity.screen));
    daemon.setSetting(QStringLiteral("wifiNetwork"), QLatin1String(identity.wifiNetwork));
}

// A video's bytes: each id its own, so that a file read for another fails
// its checksum.
inline QByteArray videoBytes(int id, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 151 + id * 29 + (i >> 9)) & 0xff);
    return bytes;
}

// The screen answer listing the videos of these ids, in their order.
inline QJsonObject screenReply(const FakeManagementServer &server, const Identity &identity, const QList<int> &ids,
                               int size)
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
                              {QStringLiteral("code"), QLatin1String(identity.product)},
                              {QStringLiteral("price"), 100},
                              {QStringLiteral("options"), QJsonArray()},
                              {QStringLiteral("features"), QJsonArray()},
                              {QStringLiteral("content"), content},
                              {QStringLiteral("logos"), QJsonArray()},
                              {QStringLiteral("special_offers"), QJsonArray()}};
    const QJsonObject screen{{QStringLiteral("code"), QLatin1String(identity.screen)},
                             {QStringLiteral("showcase"), QString::fromLatin1(identity.showcase).toInt()},
                             {QStringLiteral("type"), QStringLiteral("main")}};
    return QJsonObject{{QStringLiteral("product_info"), product},
                       {QStringLiteral("binding"), QJsonObject{{QStringLiteral("screen"), screen}}}};
}

// The server answers with these videos and serves their files.
inline void serve(FakeManagementServer &server, const Identity &identity, const QList<int> &ids, int size)
{
    for (int id : ids)
        server.serveFile(QStringLiteral("v%1.m4v").arg(id), videoBytes(id, size));
    server.setScreenReply(screenReply(server, identity, ids, size));
}

// Fills the card to the last block, then gives `left` bytes back.
inline bool leaveFree(const QString &directory, qint64 left)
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

} // namespace videolist
