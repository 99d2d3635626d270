#include "tests/support/testenvironment.h"
#include "store/migrations.h"
#include "tests/support/logcapture.h"
#include "tests/support/deflated.h"
#include "tests/support/freeport.h"
#include "tests/support/localhttpserver.h"
#include "tests/support/qstringprinters.h"

#include "connectivity/connectivitymanager.h"
#include "platform/systeminfo.h"
#include "serversync/downloadresult.h"
#include "serversync/kivaraapi.h"
#include "serversync/knetworkaccessmanager.h"
#include "syncmodel/command.h"
#include "serversync/requestattributes.h"
#include "store/datamanager.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QJsonValue &value, std::ostream *out)
{
    *out << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

const char kToken[] = "tok-5ecret-9f3a";
const char kProduct[] = "P-1";
const char kShowcase[] = "17";
const char kTestMac[] = "60:03:08:ef:60:ae"; // the test connectivity back end's

using Items = QList<QPair<QString, QString>>;

QString itemsText(const Items &items)
{
    QStringList parts;
    for (const auto &item : items)
        parts << item.first + QLatin1Char('=') + item.second;
    return parts.join(QLatin1Char('&'));
}

QJsonValue json(const char *text)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    EXPECT_FALSE(document.isNull()) << text;
    return document.array().at(0);
}

QJsonValue bodyOf(const HttpRequest &request)
{
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// A device with its own store, settings and connectivity back end, and the
// client of one update run over a manager of its own.
class Device
{
public:
    explicit Device(const QString &apiRoot, bool mainComputer = false)
    {
        EXPECT_TRUE(env.openDefaultDatabase(run_migrations));
        env.setEnv("KIVOD_CONNECTIVITY", QStringLiteral("test"));
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"), apiRoot);
        settings.setValue(QStringLiteral("apiToken"), QString::fromLatin1(kToken));
        settings.setValue(QStringLiteral("productCode"), QString::fromLatin1(kProduct));
        settings.setValue(QStringLiteral("showcaseCode"), QString::fromLatin1(kShowcase));
        settings.setValue(QStringLiteral("isMainComputer"), mainComputer);
        settings.sync();
        store = std::make_unique<DataManager>();
        connectivity = std::make_unique<ConnectivityManager>();
    }

    ~Device()
    {
        manager.reset();
        connectivity.reset();
        store.reset();
    }

    // The update run's client, made once the device is set up.
    KivaraApi *start()
    {
        manager = std::make_unique<KNetworkAccessManager>();
        api = new KivaraApi(manager.get());
        finished = std::make_unique<QSignalSpy>(manager.get(), &QNetworkAccessManager::finished);
        fetched = std::make_unique<QSignalSpy>(api, &KivaraApi::fetchedProductInfo);
        failed = std::make_unique<QSignalSpy>(api, &KivaraApi::failedProductInfoFetch);
        created = std::make_unique<QSignalSpy>(api, &KivaraApi::screenCreated);
        return api;
    }

    // Waits (bounded) until the manager reported the reply finished.
    bool waitFor(QNetworkReply *reply, int timeoutMs = 5000)
    {
        if (!reply)
            return false;
        return QTest::qWaitFor(
            [&] {
                for (const QList<QVariant> &arguments : *finished) {
                    if (arguments.value(0).value<QNetworkReply *>() == reply)
                        return true;
                }
                return false;
            },
            timeoutMs);
    }

    void recordDoneCommand(const QString &id, const QString &details)
    {
        ASSERT_TRUE(store->saveCommands({Command(id, QStringLiteral("ECHO"), details, QString(), QString(), false)}));
        ASSERT_TRUE(store->updateCommandResult(Command(id, QStringLiteral("ECHO"), details, Command::SUCCESS,
                                                       details, true)));
    }

    TestEnvironment env;
    std::unique_ptr<DataManager> store;
    std::unique_ptr<ConnectivityManager> connectivity;
    std::unique_ptr<KNetworkAccessManager> manager;
    KivaraApi *api = nullptr;
    std::unique_ptr<QSignalSpy> finished, fetched, failed, created;
};

class KivaraApiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qRegisterMetaType<QNetworkReply *>();
        qRegisterMetaType<KivaraApi::ProductInfoReply>();
        qRegisterMetaType<std::shared_ptr<kivara::Screen>>();
        ASSERT_TRUE(server.listen());
        KNetworkAccessManager::setInactivityTimeout(3000);
    }

    void TearDown() override
    {
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
    }

    QString apiRoot() const { return server.url(QStringLiteral("/api/v4")).toString(); }

    // The smallest screen answer that reads, with a screen in its binding.
    static QByteArray screenAnswer()
    {
        return R"({"product_info": {"code": "P-1", "options": [], "features": [], "content": [], "logos": [],
                                    "special_offers": []},
                   "binding": {"screen": {"code": "S-1", "showcase": "17"}}})";
    }

    LocalHttpServer server;
};

TEST_F(KivaraApiTest, QueryItemsInKeyOrderThenTheScheduledSlot)
{
    struct Case
    {
        const char *name;
        bool fullSlot;     // false: the urgent meta slot of a store without a schedule
        bool network;      // a Wi-Fi network is active when the client is made
        bool mainComputer;
    };
    const std::vector<Case> cases = {
        {"meta slot, network", false, true, false},
        {"meta slot, no network", false, false, true},
        {"full slot, network", true, true, true},
        {"full slot, no network", true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        Device device(apiRoot(), c.mainComputer);
        if (!c.network)
            device.connectivity->setActiveNetworkIndex(-1);
        if (c.fullSlot)
            device.store->rescheduleUpdate(UpdateScheduler::UpdateRequested);
        KivaraApi *api = device.start();
        ASSERT_TRUE(device.waitFor(api->getScreenInfo(QStringLiteral("S-1"))));
        ASSERT_EQ(server.requestCount(), 1);

        const SystemInfo system;
        Items expected;
        if (c.network)
            expected << qMakePair(QStringLiteral("bssid"), QStringLiteral("test-network-3"));
        expected << qMakePair(QStringLiteral("c"), QString::fromLatin1(kProduct))
                 << qMakePair(QStringLiteral("channel"),
                              QLatin1String(c.mainComputer ? "m" : "s") + QString::fromLatin1(kShowcase))
                 << qMakePair(QStringLiteral("did"), system.deviceId())
                 << qMakePair(QStringLiteral("dname"), system.deviceName())
                 << qMakePair(QStringLiteral("is_main_computer"), QLatin1String(c.mainComputer ? "1" : "0"))
                 << qMakePair(QStringLiteral("mac"), QString::fromLatin1(kTestMac))
                 << qMakePair(QStringLiteral("osv"), system.osVersion())
                 << qMakePair(QStringLiteral("price_offer"), QStringLiteral("1"))
                 << qMakePair(QStringLiteral("type"), QStringLiteral("LINUX"))
                 << qMakePair(QStringLiteral("v"), system.version())
                 << qMakePair(QStringLiteral("vendor"), system.vendor());
        if (c.network)
            expected << qMakePair(QStringLiteral("wifi"), QStringLiteral("test-network-3"));
        expected << qMakePair(QStringLiteral("upd_type"), QLatin1String(c.fullSlot ? "f" : "m"))
                 << qMakePair(QStringLiteral("upd_cause"), QLatin1String(c.fullSlot ? "m" : "u"));
        EXPECT_EQ(itemsText(server.request(0).query().queryItems(QUrl::FullyDecoded)), itemsText(expected));
    }
}

TEST_F(KivaraApiTest, WifiItemsAppearWithANetworkAndKeepTheirLastValues)
{
    Device device(apiRoot());
    device.connectivity->setActiveNetworkIndex(-1);
    KivaraApi *api = device.start();
    const auto wifiItems = [&]() -> std::string {
        const QUrlQuery query(api->injectUrl(QUrl(QStringLiteral("http://h/p?x=1"))));
        EXPECT_EQ(query.queryItems().value(0), qMakePair(QStringLiteral("x"), QStringLiteral("1")));
        return (query.queryItemValue(QStringLiteral("wifi")) + '|' + query.queryItemValue(QStringLiteral("bssid")))
            .toStdString();
    };
    EXPECT_EQ(wifiItems(), "|");
    device.connectivity->setActiveNetworkIndex(0);
    EXPECT_EQ(wifiItems(), "test-network-1|test-network-1");
    device.connectivity->setActiveNetworkIndex(-1);
    EXPECT_EQ(wifiItems(), "test-network-1|test-network-1");
}

TEST_F(KivaraApiTest, EachRequestHasItsPathHeadersTypeAndIndentedBody)
{
    Device device(apiRoot(), true);
    device.store->recordEvent(kivara::EventType::PLAY, 7);
    device.store->recordEvent(kivara::EventType::PLAY, 7);
    device.recordDoneCommand(QStringLiteral("42"), QStringLiteral("hello"));
    KivaraApi *api = device.start();
    // The day as the store counts it (the database's local clock).
    const std::string today = device.store->aggregatedEvents().value(0).created;

    DownloadResult result;
    result.took_time = 1500;
    result.size = 2048;
    result.from_link = QStringLiteral("https://cdn.test/17.m4v");
    result.wifi = QStringLiteral("shop");
    result.showcase = 17;
    const SystemInfo system;
    const QJsonObject registration{{"product", "P-2"},
                                   {"showcase", "18"},
                                   {"device_id", system.deviceId()},
                                   {"device_name", system.deviceName()},
                                   {"vendor", system.vendor()},
                                   {"os_version", system.osVersion()},
                                   {"mac", system.macAddress()},
                                   {"type", "LINUX"}};

    struct Case
    {
        const char *name;
        std::function<QNetworkReply *()> send;
        QByteArray target; // path as sent, without the query
        kivara::REQUEST_TYPE::type type;
        QJsonValue body;
    };
    const std::vector<Case> cases = {
        {"screen information", [&] { return api->getScreenInfo(QStringLiteral("S 1/../x?y#z")); },
         "/api/v4/screen/S%201%2F..%2Fx%3Fy%23z", kivara::REQUEST_TYPE::REQUEST_SCREEN_INFO,
         json(("{\"stats\": [{\"content_id\": 7, \"event_count\": 2, \"event_date\": \"" + today
               + "\", \"type\": \"PLAY\"}], \"com_results\": [{\"id\": \"42\", \"status\": \"SUCCESS\", "
                 "\"details\": \"hello\"}]}")
                  .c_str())},
        {"registration", [&] { return api->createScreen(QStringLiteral("P-2"), QStringLiteral("18")); },
         "/api/v4/screen/create", kivara::REQUEST_TYPE::REQUEST_CREATE_SCREEN, registration},
        {"download report", [&] { return api->onDownloaded(31, result); }, "/api/v4/content/31/downloaded/",
         kivara::REQUEST_TYPE::REQUEST_DOWNLOADED,
         json(R"({"took_time": 1500, "size": 2048, "from_link": "https://cdn.test/17.m4v", "broken_links": [],
                  "wifi": "shop", "showcase": 17})")},
        {"local links", [&] { return api->sendLocalLinks(); }, "/api/v4/links/17",
         kivara::REQUEST_TYPE::REQUEST_LOCAL_LINKS, json("[]")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        QNetworkReply *reply = c.send();
        ASSERT_TRUE(device.waitFor(reply));
        ASSERT_EQ(server.requestCount(), 1);
        const HttpRequest request = server.request(0);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target.left(request.target.indexOf('?')), c.target);
        EXPECT_EQ(request.header("Authorization"), QByteArray("Token ") + kToken);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.query().queryItemValue(QStringLiteral("type")), QStringLiteral("LINUX"));
        EXPECT_EQ(reply->request().attribute(RequestAttribute::Type).toInt(), int(c.type));
        EXPECT_EQ(bodyOf(request), c.body) << request.body.toStdString();
        EXPECT_EQ(request.body, QJsonDocument::fromJson(request.body).toJson(QJsonDocument::Indented));
    }
}

TEST_F(KivaraApiTest, LocalLinksOnlyFromTheMainComputer)
{
    Device device(apiRoot(), false);
    KivaraApi *api = device.start();
    EXPECT_EQ(api->sendLocalLinks(), nullptr);
    QTest::qWait(50);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(KivaraApiTest, ServerErrorBitsFollowTheAnswer)
{
    const int both = kivara::Errors::NO_INFO_FROM_SERVER | kivara::Errors::CANNOT_REACH_SERVER;
    enum Request { ScreenInfo, Registration, Download };
    struct Case
    {
        const char *name;
        Request request;
        HttpResponse response;
        bool refused;      // the API root's port has no server
        int bitsBefore;
        int bitsAfter;
        int failed;        // failedProductInfoFetch emitted
        int fetchedOrCreated;
        int eventsLeft;    // of the one recorded before the request
        int requests;      // that reached the server
        const char *warned = nullptr; // a warning the run logs
    };
    const std::vector<Case> cases = {
        {"404", ScreenInfo, HttpResponse::withStatus(404), false, 0, 2, 1, 0, 1, 1},
        {"refused", ScreenInfo, HttpResponse(), true, 0, 4, 1, 0, 1, 0},
        {"server error", ScreenInfo, HttpResponse::withStatus(500), false, 2, 6, 1, 0, 1, 1},
        {"no data in time", ScreenInfo, HttpResponse::hang(), false, 0, 4, 1, 0, 1, 1},
        {"redirect, not followed", ScreenInfo, HttpResponse::redirect(QByteArray("/api/v4/elsewhere")), false, 0, 4,
         1, 0, 1, 1},
        {"answer", ScreenInfo, HttpResponse::ok(screenAnswer()), false, both, 0, 0, 1, 0, 1},
        {"answer that is no JSON", ScreenInfo, HttpResponse::ok("<html>"), false, both, 0, 1, 0, 0, 1},
        {"answer in two gzip members", ScreenInfo,
         HttpResponse::encoded(deflated(screenAnswer().left(40), DeflateForm::Gzip)
                                   + deflated(screenAnswer().mid(40), DeflateForm::Gzip),
                               "gzip"),
         false, both, 0, 0, 1, 0, 1},
        {"answer in bare deflate, its first byte alone", ScreenInfo,
         HttpResponse::encoded(QByteArray(), "deflate")
             .then(0, deflated(screenAnswer(), DeflateForm::RawDeflate).left(1))
             .then(50, deflated(screenAnswer(), DeflateForm::RawDeflate).mid(1)),
         false, both, 0, 0, 1, 0, 1},
        // What a proxy appends to a whole answer is no reason to fail the run.
        {"answer in gzip, then 700 bytes of other data", ScreenInfo,
         HttpResponse::encoded(deflated(screenAnswer(), DeflateForm::Gzip)
                                   + QByteArray("<!-- proxy -->").repeated(50),
                               "gzip"),
         false, both, 0, 0, 1, 0, 1, "bytes after the end of the answer"},
        {"registration 404", Registration, HttpResponse::withStatus(404), false, 0, 2, 1, 0, 1, 1},
        {"registration refused", Registration, HttpResponse(), true, 0, 4, 1, 0, 1, 0},
        {"registration without a screen", Registration, HttpResponse::ok("{}"), false, 0, 0, 1, 0, 1, 1},
        {"registration", Registration, HttpResponse::ok(R"({"binding": {"screen": {"code": "S-9", "showcase": "17"}}})"),
         false, 0, 0, 0, 1, 1, 1},
        {"download 404", Download, HttpResponse::withStatus(404), false, 0, 0, 0, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        server.closeConnections();
        server.setDefaultResponse(c.response);
        KNetworkAccessManager::setInactivityTimeout(c.response.noAnswer ? 300 : 3000);
        const QString root = c.refused ? QStringLiteral("http://127.0.0.1:%1/api/v4").arg(unusedLoopbackPort())
                                       : apiRoot();
        Device device(root);
        device.store->recordEvent(kivara::EventType::PLAY, 7);
        device.store->setErrors(c.bitsBefore);
        KivaraApi *api = device.start();
        LogCapture log;

        QNetworkReply *reply = nullptr;
        switch (c.request) {
        case ScreenInfo:
            reply = api->getScreenInfo(QStringLiteral("S-1"));
            break;
        case Registration:
            reply = api->createScreen(QStringLiteral("P-1"), QStringLiteral("17"));
            break;
        case Download: {
            QNetworkRequest request(server.url(QStringLiteral("/files/17.m4v")));
            request.setAttribute(RequestAttribute::Type, int(kivara::REQUEST_TYPE::REQUEST_CONTENT));
            reply = device.manager->get(request);
            break;
        }
        }
        ASSERT_TRUE(device.waitFor(reply));
        EXPECT_EQ(device.store->getAllErrors(), c.bitsAfter);
        EXPECT_EQ(device.failed->count(), c.failed);
        EXPECT_EQ(device.fetched->count() + device.created->count(), c.fetchedOrCreated);
        EXPECT_EQ(device.store->aggregatedEvents().size(), c.eventsLeft);
        EXPECT_EQ(server.requestCount(), c.requests);
        EXPECT_TRUE(log.contains(QtDebugMsg, QStringLiteral("finished with status")));
        if (c.failed && c.bitsAfter == 0)
            EXPECT_TRUE(log.contains(QtCriticalMsg, QStringLiteral("Failed parsing server reply")));
        if (c.warned)
            EXPECT_TRUE(log.contains(QtWarningMsg, QString::fromLatin1(c.warned)));
        if (device.fetched->count() == 1) {
            const auto info = device.fetched->at(0).at(0).value<KivaraApi::ProductInfoReply>();
            ASSERT_TRUE(info.productInfo);
            EXPECT_EQ(info.productInfo->productCode, "P-1");
            ASSERT_TRUE(info.screen);
            EXPECT_EQ(info.screen->code, "S-1");
        }
        if (device.created->count() == 1)
            EXPECT_EQ(device.created->at(0).at(0).value<std::shared_ptr<kivara::Screen>>()->code, "S-9");
    }
}

TEST_F(KivaraApiTest, WhatIsRecordedWhileTheRequestIsOnItsWayStaysForTheNext)
{
    Device device(apiRoot());
    device.store->recordEvent(kivara::EventType::PLAY, 7);
    device.recordDoneCommand(QStringLiteral("c1"), QStringLiteral("first"));
    KivaraApi *api = device.start();

    server.enqueue(HttpResponse::ok(screenAnswer()).delayed(500));
    QNetworkReply *first = api->getScreenInfo(QStringLiteral("S-1"));
    ASSERT_TRUE(server.waitForRequests(1));
    // The server holds its answer: these happen after the request left.
    device.store->recordEvent(kivara::EventType::OPEN, 9);
    device.recordDoneCommand(QStringLiteral("c2"), QStringLiteral("second"));
    ASSERT_TRUE(device.waitFor(first));
    EXPECT_EQ(device.fetched->count(), 1);

    const QJsonObject carried = bodyOf(server.request(0)).toObject();
    ASSERT_EQ(carried.value("stats").toArray().size(), 1);
    EXPECT_EQ(carried.value("stats").toArray().at(0).toObject().value("type"), "PLAY");
    EXPECT_EQ(carried.value("com_results"), json(R"([{"id": "c1", "status": "SUCCESS", "details": "first"}])"));

    const QList<kivara::EventStat> left = device.store->aggregatedEvents();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.at(0).type, kivara::EventType::OPEN);
    ASSERT_EQ(device.store->doneCommands().size(), 1);
    EXPECT_EQ(device.store->doneCommands().at(0).id, "c2");

    server.enqueue(HttpResponse::ok(screenAnswer()));
    ASSERT_TRUE(device.waitFor(api->getScreenInfo(QStringLiteral("S-1"))));
    ASSERT_EQ(server.requestCount(), 2);
    const QJsonObject next = bodyOf(server.request(1)).toObject();
    ASSERT_EQ(next.value("stats").toArray().size(), 1);
    EXPECT_EQ(next.value("stats").toArray().at(0).toObject().value("type"), "OPEN");
    EXPECT_EQ(next.value("stats").toArray().at(0).toObject().value("content_id"), 9);
    EXPECT_EQ(next.value("com_results"), json(R"([{"id": "c2", "status": "SUCCESS", "details": "second"}])"));
    EXPECT_TRUE(device.store->aggregatedEvents().isEmpty());
    EXPECT_TRUE(device.store->doneCommands().isEmpty());
}

TEST_F(KivaraApiTest, TokenOnlyInHeaderAndSettings)
{
    LogCapture log;
    {
        Device device(apiRoot(), true);
        device.store->recordEvent(kivara::EventType::PLAY, 7);
        KivaraApi *api = device.start();
        server.enqueue(HttpResponse::withStatus(401));
        server.enqueue(HttpResponse::ok("not json"));
        server.enqueue(HttpResponse::withStatus(404));
        DownloadResult result;
        const std::vector<std::function<QNetworkReply *()>> sends = {
            [&] { return api->getScreenInfo(QStringLiteral("S-1")); },
            [&] { return api->getScreenInfo(QStringLiteral("S-1")); },
            [&] { return api->createScreen(QStringLiteral("P-1"), QStringLiteral("17")); },
            [&] { return api->onDownloaded(3, result); },
            [&] { return api->sendLocalLinks(); },
        };
        for (const auto &send : sends)
            ASSERT_TRUE(device.waitFor(send()));
        ASSERT_EQ(server.requestCount(), int(sends.size()));
        for (const HttpRequest &request : server.requests()) {
            EXPECT_EQ(request.header("Authorization"), QByteArray("Token ") + kToken);
            EXPECT_FALSE(request.target.contains(kToken)) << request.target.toStdString();
            EXPECT_FALSE(request.body.contains(kToken));
        }

        const QString settingsFile = QFileInfo(device.env.settingsPath()).canonicalFilePath();
        QStringList holders;
        QDirIterator files(device.env.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(kToken))
                holders << QFileInfo(file).canonicalFilePath();
        }
        EXPECT_EQ(holders, QStringList{settingsFile});
    }
    EXPECT_GT(log.lines().size(), 10);
    for (const LogCapture::Line &line : log.lines())
        EXPECT_FALSE(line.text.contains(QLatin1String(kToken))) << line.text.toStdString();
}

// Each API request that fails is one warning with its method, its URL with
// the query shown as "?…" and what failed: the server's status (a redirect,
// which is not followed, too) or the network's error. The query (the
// device's codes and address) and the token are in no line of the log.
TEST_F(KivaraApiTest, EachFailedRequestIsOneWarningWithItsStatusAndItsUrlWithoutTheQuery)
{
    struct Answer
    {
        const char *name;
        HttpResponse response;
        bool refused;        // the API root's port has no server
        const char *failure; // nullptr: answered, no warning
    };
    const std::vector<Answer> answers = {
        {"302", HttpResponse::redirect(QByteArray("/api/v4/elsewhere")), false,
         "failed: HTTP status 302 (redirects are not followed)"},
        {"301", HttpResponse::redirect(QByteArray("/api/v4/elsewhere"), 301), false,
         "failed: HTTP status 301 (redirects are not followed)"},
        {"307", HttpResponse::redirect(QByteArray("/api/v4/elsewhere"), 307), false,
         "failed: HTTP status 307 (redirects are not followed)"},
        {"404", HttpResponse::withStatus(404), false, "failed: HTTP status 404"},
        {"500", HttpResponse::withStatus(500), false, "failed: HTTP status 500"},
        {"refused", HttpResponse(), true, "failed: Connection refused (ConnectionRefusedError)"},
        {"200", HttpResponse::ok("{}"), false, nullptr},
    };
    enum Request { ScreenInfo, Registration, DownloadReport, LocalLinks };
    struct Sent
    {
        const char *name;
        Request request;
        QString path; // below the API root, without the query
    };
    const std::vector<Sent> sent = {
        {"screen information", ScreenInfo, QStringLiteral("/screen/S-1")},
        {"registration", Registration, QStringLiteral("/screen/create")},
        {"download report", DownloadReport, QStringLiteral("/content/3/downloaded/")},
        {"local links", LocalLinks, QStringLiteral("/links/17")},
    };
    for (const Answer &answer : answers) {
        server.closeConnections();
        server.setDefaultResponse(answer.response);
        const QString root = answer.refused
                ? QStringLiteral("http://127.0.0.1:%1/api/v4").arg(unusedLoopbackPort())
                : apiRoot();
        Device device(root, true);
        KivaraApi *api = device.start();
        for (const Sent &s : sent) {
            SCOPED_TRACE(std::string(s.name) + ", " + answer.name);
            LogCapture log;

            DownloadResult result;
            QNetworkReply *reply = nullptr;
            switch (s.request) {
            case ScreenInfo:
                reply = api->getScreenInfo(QStringLiteral("S-1"));
                break;
            case Registration:
                reply = api->createScreen(QStringLiteral("P-1"), QStringLiteral("17"));
                break;
            case DownloadReport:
                reply = api->onDownloaded(3, result);
                break;
            case LocalLinks:
                reply = api->sendLocalLinks();
                break;
            }
            ASSERT_TRUE(device.waitFor(reply));
            ASSERT_TRUE(reply->url().hasQuery());

            const QString url = root + s.path + QStringLiteral("?") + QChar(0x2026);
            const QStringList warnings = log.texts(QtWarningMsg).filter(QStringLiteral("Server request"));
            if (answer.failure) {
                EXPECT_EQ(warnings,
                          QStringList{QStringLiteral("Server request POST %1 %2").arg(url, QLatin1String(answer.failure))});
            } else {
                EXPECT_EQ(warnings, QStringList());
            }
            for (const LogCapture::Line &line : log.lines()) {
                EXPECT_FALSE(line.text.contains(QLatin1String(kToken))) << line.text.toStdString();
                EXPECT_FALSE(line.text.contains(QLatin1String("upd_cause="))) << line.text.toStdString();
                EXPECT_FALSE(line.text.contains(QLatin1String(kTestMac))) << line.text.toStdString();
            }
        }
    }
}

// A screen answer reaches the debug log only by its start, with the links
// in it scrubbed of passwords and signatures, and not at all while debug
// lines are off: answers can be megabytes, and the log is kept and sent.
TEST_F(KivaraApiTest, DebugLineShowsTheAnswersStartWithoutSecrets)
{
    QJsonArray content;
    for (int id = 1; id <= 400; ++id) {
        content.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("links"),
             QJsonArray{QStringLiteral("https://cdn-user:s3cret@cdn.example/v/%1.m4v?sig=abc").arg(id)}}});
    }
    const QJsonObject product{{QStringLiteral("code"), QStringLiteral("P-1")},
                              {QStringLiteral("content"), content}};
    const QJsonObject screen{{QStringLiteral("code"), QStringLiteral("S-1")},
                             {QStringLiteral("showcase"), QStringLiteral("17")}};
    const QByteArray answer = QJsonDocument(QJsonObject{{QStringLiteral("product_info"), product},
                                                        {QStringLiteral("binding"),
                                                         QJsonObject{{QStringLiteral("screen"), screen}}}})
                                  .toJson(QJsonDocument::Compact);
    ASSERT_GT(answer.size(), 4 * KivaraApi::LoggedAnswerBytes);
    server.setDefaultResponse(HttpResponse::ok(answer));

    const QString label = QStringLiteral("Received data from /screen:");
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "debug on" : "debug off");
        QLoggingCategory::setFilterRules(debug ? QStringLiteral("default.debug=true")
                                               : QStringLiteral("default.debug=false"));
        Device device(apiRoot());
        KivaraApi *api = device.start();
        LogCapture log;
        ASSERT_TRUE(device.waitFor(api->getScreenInfo(QStringLiteral("S-1"))));
        QStringList shown;
        for (const LogCapture::Line &line : log.lines()) {
            EXPECT_FALSE(line.text.contains(QLatin1String("s3cret"))) << line.text.toStdString();
            EXPECT_FALSE(line.text.contains(QLatin1String("sig=abc"))) << line.text.toStdString();
            if (line.text.contains(label))
                shown << line.text;
        }
        if (debug) {
            ASSERT_EQ(shown.size(), 1);
            // qDebug quotes the text and escapes its quotes, so the line is a little longer.
            EXPECT_LT(shown.first().toUtf8().size(), 2 * KivaraApi::LoggedAnswerBytes);
            EXPECT_TRUE(shown.first().contains(QLatin1String("cdn.example/v/1.m4v")));
        } else {
            EXPECT_TRUE(shown.isEmpty());
        }
    }
    QLoggingCategory::setFilterRules(QString());
}

} // namespace
