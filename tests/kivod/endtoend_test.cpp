// The daemon end to end: the real kivod, told to update at once, against the
// demo management server on 127.0.0.1, with the board's programs replaced by
// the stubs of scripts/stubs and its fixed paths in the test's tree. Every
// check is made from outside: the server's requests, the files on disk, the
// RPC answers and the subscriber's callbacks. The demo server runs on this
// thread, so every wait spins the event loop.
#include "tests/kivod/callbacklistener.h"
#include "tests/kivod/daemonrunner.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// A whole run takes a few seconds: the waits only bound a hung daemon.
constexpr int kRunTimeoutMs = 90000;

QJsonObject bodyOf(const HttpRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// The "type" of every element of the body's "stats".
QStringList reportedEventTypes(const QJsonObject &body)
{
    QStringList types;
    for (const QJsonValue &stat : body.value(QStringLiteral("stats")).toArray())
        types << stat.toObject().value(QStringLiteral("type")).toString();
    return types;
}

class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(demo.listen());
        for (const auto &setting : demo.daemonSettings())
            daemon.setSetting(setting.first, setting.second);
        // The board has these; the daemon does not make them.
        ASSERT_TRUE(QDir().mkpath(daemon.systemRoot() + QStringLiteral("/storage/.cache")));
        ASSERT_TRUE(QDir().mkpath(daemon.home() + QStringLiteral("/Desktop")));
        daemon.setEnvironment(QStringLiteral("PATH"),
                              QStringLiteral(PLATFORM_STUBS_DIR) + QLatin1Char(':') + qEnvironmentVariable("PATH"));

        process = daemon.start({QStringLiteral("-u")});
        ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
        // The option asks for the update as the RPC server starts, before
        // the start line: this is the slot it stored.
        RpcConnection connection = daemon.connect();
        connection.client->getScheduledUpdateTime(requestedSlot);
        ASSERT_FALSE(requestedSlot.empty());
    }

    void TearDown() override
    {
        if (process)
            EXPECT_EQ(daemon.terminate(process), 0) << daemon.output(process).toStdString();
    }

    // The first run has ended and the daemon has rescheduled: no update in
    // progress and the next slot is no longer the one the option asked for.
    void waitForFirstRun()
    {
        RpcConnection connection = daemon.connect();
        const bool ended = waitUntil([&] {
            if (process->state() == QProcess::NotRunning || connection.client->isUpdating())
                return false;
            std::string next;
            connection.client->getScheduledUpdateTime(next);
            return next != requestedSlot;
        }, kRunTimeoutMs);
        ASSERT_TRUE(ended) << daemon.logText().toStdString();
    }

    QString contentFile(int id) const { return daemon.contentDirectory() + QStringLiteral("/%1.m4v").arg(id); }

    DemoManagementServer demo;
    DaemonRunner daemon;
    QProcess *process = nullptr;
    std::string requestedSlot;
};

TEST_F(EndToEnd, firstRunRegistersTheScreenStoresTheFilesAndServesTheNewData)
{
    ASSERT_NO_FATAL_FAILURE(waitForFirstRun());
    FakeManagementServer &server = demo.server();
    const QByteArray authorization = QByteArrayLiteral("Token ") + DemoManagementServer::kApiToken;

    // No screen code was stored: the screen is registered, then asked for
    // by the code the server gave it.
    const QList<HttpRequest> registrations = server.apiRequests(QStringLiteral("/screen/create"));
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations.first().header("Authorization"), authorization);
    EXPECT_EQ(bodyOf(registrations.first()).value(QStringLiteral("product")).toString(),
              QLatin1String(DemoManagementServer::kProductCode));
    EXPECT_EQ(bodyOf(registrations.first()).value(QStringLiteral("showcase")).toString(),
              QLatin1String(DemoManagementServer::kShowcaseCode));
    const QList<HttpRequest> screens =
            server.apiRequests(QStringLiteral("/screen/") + QLatin1String(DemoManagementServer::kScreenCode));
    ASSERT_EQ(screens.size(), 1);
    EXPECT_EQ(screens.first().header("Authorization"), authorization);

    // Each video once, stored under its id with the checksum the server
    // gave, and reported once.
    std::set<int> videoIds;
    for (const DemoManagementServer::Video &video : demo.videos()) {
        SCOPED_TRACE(video.id);
        videoIds.insert(video.id);
        EXPECT_EQ(server.gets(video.fileName), 1);
        EXPECT_EQ(md5Hex(readFile(contentFile(video.id))), video.checksum);
        EXPECT_EQ(server.requestsUnder(QStringLiteral("/api/v4/content/%1/downloaded/").arg(video.id)).size(), 1);
    }
    EXPECT_EQ(server.reports().size(), demo.videos().size());
    EXPECT_TRUE(QDir(daemon.contentDirectory()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());
    EXPECT_EQ(readFile(daemon.dataHome() + QStringLiteral("/Logos/demo-logo.png")), QByteArray("demo vendor logo"));
    EXPECT_EQ(readFile(daemon.dataHome() + QStringLiteral("/Icons/demo-icon.png")), QByteArray("demo property icon"));
    EXPECT_EQ(readFile(daemon.dataHome() + QStringLiteral("/pricetag.png")), QByteArray("demo price tag"));

    RpcConnection connection = daemon.connect();
    kivara::KivoServiceClient &client = *connection.client;
    kivara::ProductInfo info;
    client.getInfo(info);
    EXPECT_EQ(info.name, DemoManagementServer::kProductName);
    EXPECT_EQ(info.productCode, DemoManagementServer::kProductCode);
    EXPECT_EQ(info.price, DemoManagementServer::kPrice);
    ASSERT_EQ(info.properties.size(), 1u);
    EXPECT_EQ(info.properties.front().value, "6.1 in");
    EXPECT_EQ(info.properties.front().icon,
              (daemon.dataHome() + QStringLiteral("/Icons/demo-icon.png")).toStdString());
    ASSERT_EQ(info.vendorLogos.size(), 1u);
    EXPECT_EQ(QUrl(QString::fromStdString(info.vendorLogos.front().source)).toLocalFile(),
              daemon.dataHome() + QStringLiteral("/Logos/demo-logo.png"));

    // The playlist goes round the stored videos.
    std::set<int> played;
    for (size_t i = 0; i < videoIds.size(); ++i) {
        kivara::Content next;
        client.nextVideo(next);
        played.insert(next.id);
        EXPECT_EQ(QUrl(QString::fromStdString(next.source)).toLocalFile(), contentFile(next.id));
    }
    EXPECT_EQ(played, videoIds);

    kivara::Group group;
    client.getGroup(group);
    EXPECT_EQ(group.name, "Demo shelf");
    EXPECT_EQ(group.products.size(), 2u);
    // The command SET_FACE_DETECTOR 0 of the answer ran.
    kivara::KivaraSettings settings;
    client.getSettings(settings);
    EXPECT_FALSE(settings.isFaceDetectorOn);
    EXPECT_EQ(daemon.setting(QStringLiteral("screenCode")).toString(), QLatin1String(DemoManagementServer::kScreenCode));

    // The answer's time zone went to the tree's time-zone file and to the
    // stub of systemctl, never to the machine's.
    const int zone = DemoManagementServer::timezoneHours();
    const QString zoneName = QStringLiteral("Etc/GMT%1%2").arg(zone > 0 ? QLatin1Char('-') : QLatin1Char('+')).arg(qAbs(zone));
    EXPECT_EQ(readTextFile(daemon.systemRoot() + QStringLiteral("/storage/.cache/timezone")),
              QStringLiteral("TIMEZONE=%1\nTZ=%1\n").arg(zoneName));
    const QString calls = readTextFile(daemon.systemRoot() + QStringLiteral("/platform-calls.log"));
    EXPECT_TRUE(calls.contains(QStringLiteral("systemctl restart tz-data.service\n"))) << calls.toStdString();
    EXPECT_TRUE(calls.contains(QStringLiteral("xdg-user-dir DESKTOP\n"))) << calls.toStdString();
}

TEST_F(EndToEnd, secondRunReportsCommandsEventsAndCallsBack)
{
    ASSERT_NO_FATAL_FAILURE(waitForFirstRun());
    CallbackListener listener;
    {
        RpcConnection connection = daemon.connect();
        connection.client->subscribe(listener.port(), kivara::KivoClientType::SETTINGS);
    }
    ASSERT_TRUE(waitUntil([&] { return listener.connectionCount() >= 1; }));
    {
        RpcConnection connection = daemon.connect();
        connection.client->resetScheduledUpdateTime();
    }
    // The start and end callbacks in the order they came. The first run's
    // end is relayed to the subscriber after the run has rescheduled, so
    // its updateFinished may still reach the new subscriber: one at the
    // front is left out.
    auto runCallbacks = [&] {
        std::vector<std::string> names;
        for (const CallbackListener::Message &message : listener.messages()) {
            if (message.name == "updateStarted" || message.name == "updateFinished")
                names.push_back(message.name);
        }
        if (!names.empty() && names.front() == "updateFinished")
            names.erase(names.begin());
        return names;
    };
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> names = runCallbacks();
        return !names.empty() && names.back() == "updateFinished";
    }, kRunTimeoutMs)) << daemon.logText().toStdString();
    EXPECT_EQ(runCallbacks(), (std::vector<std::string>{"updateStarted", "updateFinished"}));

    const QList<HttpRequest> screens = demo.server().apiRequests(QStringLiteral("/screen/")
                                                                 + QLatin1String(DemoManagementServer::kScreenCode));
    ASSERT_EQ(screens.size(), 2);
    // What the first run did is reported by the second: the results of the
    // first answer's commands and the end of the first run.
    EXPECT_TRUE(bodyOf(screens.at(0)).value(QStringLiteral("com_results")).toArray().isEmpty());
    EXPECT_TRUE(reportedEventTypes(bodyOf(screens.at(0))).contains(QStringLiteral("UPDATE_STARTED")));
    const QJsonObject second = bodyOf(screens.at(1));
    QStringList results;
    for (const QJsonValue &value : second.value(QStringLiteral("com_results")).toArray()) {
        const QJsonObject result = value.toObject();
        results << QStringList{result.value(QStringLiteral("id")).toString(),
                               result.value(QStringLiteral("status")).toString(),
                               result.value(QStringLiteral("details")).toString()}
                           .join(QLatin1Char('|'));
    }
    results.sort();
    EXPECT_EQ(results, (QStringList{QStringLiteral("demo-cmd-1|SUCCESS|hello from the demo server"),
                                    QStringLiteral("demo-cmd-2|SUCCESS|1")}));
    EXPECT_TRUE(reportedEventTypes(second).contains(QStringLiteral("UPDATE_FINISHED")))
            << QJsonDocument(second).toJson().toStdString();

    // The files were there already: nothing is fetched or reported again.
    for (const DemoManagementServer::Video &video : demo.videos())
        EXPECT_EQ(demo.server().gets(video.fileName), 1) << video.id;
    EXPECT_EQ(demo.server().reports().size(), demo.videos().size());

    // Two runs' worth of log, debug lines included, and the output: the
    // token is in none of it.
    const QString token = QLatin1String(DemoManagementServer::kApiToken);
    const QString log = daemon.logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Parsing server reply")));
    EXPECT_FALSE(log.contains(token));
    EXPECT_EQ(daemon.terminate(process), 0);
    EXPECT_FALSE(daemon.output(process).contains(token));
    process = nullptr;
}

} // namespace
