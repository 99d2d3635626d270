// The real daemon against the demo management server, with a command whose
// code is far longer than a request line can carry: the command fails, its
// result reaches the server with the first request after a restart, and
// every request still asks with the code the device had.
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/demodaemon.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/waituntil.h"

#include "syncmodel/servercode.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <gtest/gtest.h>

namespace {

// A whole run takes a few seconds: the waits only bound a hung daemon.
constexpr int kRunTimeoutMs = 90000;

// Returns the fully decoded value of `key` from the request's query, or an empty string when the
// key is absent.
QString queryItem(const HttpRequest &request, const char *key)
{
    return request.query().queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
}

TEST(DaemonCodeBounds, anOverlongProductCodeIsRefusedAndReportedAcrossARestart)
{
    // 70000 bytes is far beyond the 1024-byte bound checked on each request target below.
    const int bytes = 70000;
    DemoManagementServer demo;
    demo.addCommand(QStringLiteral("long-code"), QStringLiteral("CHANGE_PRODUCT_CODE"),
                    QString(bytes, QLatin1Char('p')));
    ASSERT_TRUE(demo.listen());
    DaemonRunner daemon;
    ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));
    // Puts the stub directory ahead of the inherited PATH, so any program the daemon looks up by
    // name is found there first.
    daemon.setEnvironment(QStringLiteral("PATH"),
                          QStringLiteral(PLATFORM_STUBS_DIR) + QLatin1Char(':') + qEnvironmentVariable("PATH"));
    const QString screenPath = QStringLiteral("/screen/") + QLatin1String(DemoManagementServer::kScreenCode);

    QProcess *first = nullptr;
    // The first run takes the demo and fetches the command, with exactly one screen request.
    ASSERT_NO_FATAL_FAILURE(startAndTakeTheDemo(daemon, &first, kRunTimeoutMs));
    ASSERT_EQ(demo.server().apiRequests(screenPath).size(), 1);
    ASSERT_EQ(daemon.terminate(first), 0) << daemon.output(first).toStdString();
    EXPECT_TRUE(daemon.logText().contains(QStringLiteral("Refusing \"CHANGE_PRODUCT_CODE\" with a parameter of %1 bytes")
                                              .arg(bytes)));

    // The restarted daemon, told to update at once, should carry the refusal in its first screen
    // request.
    QProcess *second = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(second)) << daemon.output(second).toStdString();
    RpcConnection connection = daemon.connect();
    // Ends early if the daemon stops, so a crash fails on the state check below rather than
    // waiting out the timeout.
    ASSERT_TRUE(waitUntil([&] {
        return second->state() != QProcess::Running
            || (demo.server().apiRequests(screenPath).size() >= 2 && !connection.client->isUpdating());
    }, kRunTimeoutMs)) << daemon.logText().toStdString();
    ASSERT_EQ(second->state(), QProcess::Running) << daemon.output(second).toStdString();

    const QList<HttpRequest> screens = demo.server().apiRequests(screenPath);
    ASSERT_EQ(screens.size(), 2);
    const QString product = QLatin1String(DemoManagementServer::kProductCode);
    // Both requests must still ask with the original code, and neither target may have grown with
    // the overlong one.
    for (const HttpRequest &request : screens) {
        EXPECT_EQ(queryItem(request, "c"), product);
        EXPECT_LT(request.target.size(), 1024) << request.target.left(200).toStdString();
    }
    QJsonObject refusal;
    // Looks for the result with id "long-code" in the second request's com_results; if it is
    // missing, `refusal` stays empty and both checks below fail.
    for (const QJsonValue &value :
         QJsonDocument::fromJson(screens.at(1).body).object().value(QStringLiteral("com_results")).toArray()) {
        if (value.toObject().value(QStringLiteral("id")).toString() == QLatin1String("long-code"))
            refusal = value.toObject();
    }
    EXPECT_EQ(refusal.value(QStringLiteral("status")).toString(), QStringLiteral("FAILED"))
            << screens.at(1).body.toStdString();
    EXPECT_EQ(refusal.value(QStringLiteral("details")).toString(),
              QStringLiteral("Refused: the new product code is %1 bytes long, longer than the %2 bytes a code may have")
                  .arg(bytes)
                  .arg(ServerCode::kMaxBytes));

    // The stored settings keep the code the device had, so the refused change left no trace.
    kivara::KivaraSettings settings;
    connection.client->getSettings(settings);
    EXPECT_EQ(settings.productCode, std::string(DemoManagementServer::kProductCode));
    connection.close();
    EXPECT_EQ(daemon.terminate(second), 0) << daemon.output(second).toStdString();
}

} // namespace
