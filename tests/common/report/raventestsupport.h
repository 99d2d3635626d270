#pragma once

// Shared pieces of the error-report client's tests: a fixture with a data
// home of its own, a Sentry stand-in on a free local port and a record of
// every log line.

#include "tests/support/localhttpserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "tests/support/logcapture.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "common/report/raven.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace raventest {

// Public and secret key of the test DSNs; the secret must never reach a log.
inline const QString PublicKey = QStringLiteral("pub1ic");
inline const QString SecretKey = QStringLiteral("s3cr3tKey");

class RavenFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        m_variables.set("XDG_DATA_HOME", m_home.path());
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.1909.24.2751ZQ"));
        ASSERT_TRUE(server.listen());
        log = std::make_unique<LogCapture>();
    }

    void TearDown() override
    {
        raven.reset();
        if (log) {
            const QStringList leaked = log->textsContaining(SecretKey);
            EXPECT_TRUE(leaked.isEmpty()) << leaked.join('\n').toStdString();
        }
        log.reset();
        m_variables.restore();
    }

    QString dsn(const QString &path = QStringLiteral("/sentry/5")) const { return dsnAt(server.port(), path); }
    // The DSN of a server of the test's own.
    static QString dsnAt(quint16 port, const QString &path = QStringLiteral("/sentry/5"))
    {
        return QStringLiteral("http://%1:%2@127.0.0.1:%3%4").arg(PublicKey, SecretKey).arg(port).arg(path);
    }

    Raven &makeRaven(const QString &dsnText)
    {
        raven = std::make_unique<Raven>(dsnText);
        return *raven;
    }
    Raven &makeRaven() { return makeRaven(dsn()); }

    // Ends a text report on the client.
    QString report(const QString &text, Raven::RavenLevel level = Raven::Error)
    {
        RavenMessage message = (*raven)(level, Raven::locationInfo("raventest.cpp", "report", 1));
        const QString id = message.event().value("event_id").toString();
        message << text << Raven::send;
        return id;
    }

    // Waits until the client has answered count events.
    static bool waitForEvents(QSignalSpy &spy, int count, int timeoutMs = 5000)
    {
        return waitUntil([&] { return spy.count() >= count; }, timeoutMs);
    }

    QString messagesDir() const { return m_home.filePath("messages"); }
    QString storedPath(const QString &id) const { return messagesDir() + '/' + id; }
    QStringList storedFiles() const
    {
        return QDir(messagesDir()).entryList(QDir::Files, QDir::Name);
    }
    QByteArray stored(const QString &id) const { return readFile(storedPath(id)); }
    void writeStored(const QString &name, const QByteArray &content) const
    {
        ASSERT_TRUE(writeFile(storedPath(name), content));
    }

    static QJsonObject json(const QByteArray &body) { return QJsonDocument::fromJson(body).object(); }

    LocalHttpServer server;
    std::unique_ptr<Raven> raven;
    std::unique_ptr<LogCapture> log;

private:
    QTemporaryDir m_home;
    EnvironmentVariables m_variables;
};

} // namespace raventest
