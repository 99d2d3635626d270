// The real kivod and its error reports: a Sentry stand-in of the test's own
// on a free local port receives them, so the test spins its event loop
// while the daemon runs.
#include "tests/kivod/daemonrunner.h"
#include "tests/support/rpcconnection.h"
#include "tests/support/freeport.h"
#include "tests/support/localhttpserver.h"
#include "tests/support/qstringprinters.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace {

QString dsnFor(quint16 port)
{
    return QStringLiteral("http://pub1ic:s3cr3t@127.0.0.1:%1/5").arg(port);
}

QString messageOf(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("message")).toString();
}

// Messages of the reports stored for the next start.
QStringList storedMessages(const DaemonRunner &daemon)
{
    QStringList messages;
    const QDir directory(daemon.dataHome() + QStringLiteral("/messages"));
    for (const QString &name : directory.entryList(QDir::Files, QDir::Name)) {
        QFile file(directory.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            messages << messageOf(file.readAll());
    }
    return messages;
}

QStringList postedMessages(const LocalHttpServer &sentry)
{
    QStringList messages;
    for (const HttpRequest &request : sentry.requestsTo(QStringLiteral("/api/5/store/")))
        messages << messageOf(request.body);
    return messages;
}

// A second SIGTERM while the client waits for an unanswered report must
// neither hang the shutdown nor cut it short.
TEST(DaemonReports, secondSignalDuringReportWaitShutsDownInOrder)
{
    LocalHttpServer sentry;
    ASSERT_TRUE(sentry.listen());
    // Long enough for the second signal to arrive while the client waits.
    sentry.setDefaultResponse(HttpResponse::ok("{}").delayed(3000));

    DaemonRunner daemon;
    daemon.setSetting(QStringLiteral("sentryDsn"), dsnFor(sentry.port()));
    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();

    {
        // Nobody listens on the subscriber's port: the daemon reports it.
        RpcConnection connection = daemon.connect();
        connection.client->subscribe(unusedLoopbackPort(), kivara::KivoClientType::SCREENSAVER);
        connection.close();
    }
    ASSERT_TRUE(waitUntil([&] { return sentry.requestCount() >= 1; }, 20000));
    EXPECT_EQ(postedMessages(sentry), QStringList{QStringLiteral("Could not connect to client")});

    process->terminate();
    ASSERT_TRUE(waitUntil([&] { return daemon.logText().contains(QStringLiteral("Received termination signal 15")); },
                          20000));
    QTest::qWait(300);
    process->terminate();

    EXPECT_EQ(daemon.waitForExit(process), 0) << daemon.output(process).toStdString();

    const QString log = daemon.logText();
    const int signalLine = log.indexOf(QStringLiteral("Received termination signal 15"));
    const int serverStopped = log.indexOf(QStringLiteral("~ThriftServerMixin()"));
    EXPECT_GE(signalLine, 0);
    EXPECT_EQ(log.count(QStringLiteral("Received termination signal 15 - already shutting down")), 1);
    EXPECT_GT(serverStopped, signalLine) << log.toStdString();
    // The answer came while the client waited: delivered, nothing kept.
    EXPECT_TRUE(storedMessages(daemon).isEmpty());
    EXPECT_EQ(sentry.requestCount(), 1);
}

// The fatal report of a start that fails on a busy RPC port is delivered
// before the process ends, or else kept for the next start.
TEST(DaemonReports, busyPortReportIsDeliveredOrKept)
{
    struct Case
    {
        const char *name;
        bool serverAnswers; // false: nothing listens on the DSN's port
        int answerDelayMs;
    };
    const Case cases[] = {
        {"server answers", true, 0},
        // The daemon's timers tick every second: none of them may start
        // work while the failed start waits for the report.
        {"server answers after a few seconds", true, 2500},
        {"nobody listens on the DSN's port", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRunner daemon;
        const QString expected = QStringLiteral("Port number %1 is busy").arg(daemon.rpcPort());
        LocalHttpServer sentry;
        ASSERT_TRUE(sentry.listen());
        sentry.setDefaultResponse(HttpResponse::ok("{}").delayed(c.answerDelayMs));
        const quint16 port = c.serverAnswers ? sentry.port() : quint16(unusedLoopbackPort());

        QTcpServer portHolder;
        ASSERT_TRUE(portHolder.listen(QHostAddress::LocalHost, daemon.rpcPort()));

        daemon.setSetting(QStringLiteral("sentryDsn"), dsnFor(port));
        QProcess *process = daemon.start();
        EXPECT_EQ(daemon.waitForExit(process), 1) << daemon.output(process).toStdString();

        EXPECT_EQ(postedMessages(sentry), c.serverAnswers ? QStringList{expected} : QStringList());
        EXPECT_EQ(storedMessages(daemon), c.serverAnswers ? QStringList() : QStringList{expected});
        EXPECT_FALSE(daemon.logText().contains(QStringLiteral("(kivod.timerEvent)"))) << daemon.logText().toStdString();
    }
}

} // namespace
