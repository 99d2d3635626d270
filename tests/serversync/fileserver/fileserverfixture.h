#pragma once

// What the tests of the local file server share: a content directory of
// their own, a server on a port the system picks, and the server's sockets
// to look at from outside.

#include "serversync/fileserver/maincomputerservice.h"

#include <QByteArray>
#include <QDir>
#include <QSettings>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// The port the service's HTTP server actually listens on ("fileserverPort"
// is 0 in these tests, so the system picks a free one); 0 when it does not
// listen.
inline quint16 listeningPort(const MainComputerService &service)
{
    const QTcpServer *server = service.findChild<QTcpServer *>();
    return server ? server->serverPort() : 0;
}

// The connections the server holds open, whatever state they are in.
inline int serverConnections(const MainComputerService &service)
{
    return service.findChildren<QTcpSocket *>().size();
}

// A whole request head for `path`, as a plain client sends it.
inline QByteArray getRequest(const QByteArray &path, const QByteArray &method = "GET")
{
    return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// An empty content directory and settings that hold nothing but port 0.
// Fixtures that need files write them after this SetUp.
class FileServerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_content = m_dir.filePath("content");
        ASSERT_TRUE(QDir().mkpath(m_content));
        QSettings settings;
        settings.clear();
        settings.setValue("fileserverPort", 0);
    }

    // A service started on the content directory with these limits.
    std::unique_ptr<MainComputerService> startService(const FileServerLimits &limits = FileServerLimits())
    {
        auto service = std::make_unique<MainComputerService>();
        service->setLimits(limits);
        service->setContentDirectory(m_content);
        service->setHost("127.0.0.1");
        EXPECT_TRUE(service->start());
        return service;
    }

    QString content(const QString &name) const { return m_content + "/" + name; }

    QTemporaryDir m_dir;
    QString m_content;
};
