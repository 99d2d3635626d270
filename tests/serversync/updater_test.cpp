#include "tests/support/fakemanagementserver.h"
#include "tests/support/freeport.h"
#include "tests/support/logcapture.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"
#include "tests/support/ziparchivewriter.h"

#include "common/version.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/updater.h"
#include "store/appupdateversion.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutex>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace updatertest;

QJsonObject bodyOf(const HttpRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

QStringList linksOf(const QJsonObject &report)
{
    QStringList links;
    for (const QJsonValue &value : report.value(QStringLiteral("broken_links")).toArray())
        links << value.toString();
    return links;
}

// The warnings that gave up a link, with their attempt counts.
int givenUp(const LogCapture &log, int contentId, int attempts)
{
    int found = 0;
    for (const QString &text : log.texts(QtWarningMsg)) {
        if (text.startsWith(QStringLiteral("Failed to get content  %1 ").arg(contentId))
            && text.endsWith(QStringLiteral("after %1 retries, skipping").arg(attempts)))
            ++found;
    }
    return found;
}

} // namespace

TEST(Updater, RegistersADeviceWithoutScreenCodeAndAsksWithTheNewCode)
{
    UpdaterDevice device;
    device.store->setScreenCode(QString());
    device.server.setRegistration(QStringLiteral("SCR-NEW"), 23);
    ScreenAnswer answer;
    answer.screenCode = QStringLiteral("SCR-NEW");
    answer.showcase = 23;
    device.answer(answer);
    device.schedule(UpdateSlot::Meta);

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    const QList<HttpRequest> api = device.server.requestsUnder(QStringLiteral("/api/v4/screen/"));
    ASSERT_EQ(api.size(), 2);
    EXPECT_EQ(api.at(0).path(), QStringLiteral("/api/v4/screen/create"));
    EXPECT_EQ(bodyOf(api.at(0)).value(QStringLiteral("product")).toString(), QString::fromLatin1(kProduct));
    EXPECT_EQ(bodyOf(api.at(0)).value(QStringLiteral("showcase")).toString(), QString::fromLatin1(kShowcase));
    EXPECT_EQ(api.at(1).path(), QStringLiteral("/api/v4/screen/SCR-NEW"));
    EXPECT_EQ(device.store->screenCode(), QStringLiteral("SCR-NEW"));
    EXPECT_EQ(device.store->showcaseCode(), QStringLiteral("23"));
}

TEST(Updater, FullRunStoresEachVideoFromTheFirstWorkingLinkAndReportsItOnce)
{
    UpdaterDevice device;
    const QByteArray first = payload(1);
    const QByteArray second = payload(2, 70000);
    device.server.serveFile(QStringLiteral("v1.m4v"), first);
    device.server.serveFile(QStringLiteral("v2b.m4v"), second);
    // v2a.m4v is not served: 404.
    const QString dead = device.server.fileUrl(QStringLiteral("v2a.m4v"));
    const QString alive = device.server.fileUrl(QStringLiteral("v2b.m4v"));
    ScreenAnswer answer;
    // The server may send the checksum in capitals.
    answer.content = {contentJson(1, {device.server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(first).toUpper()),
                      contentJson(2, {dead + QStringLiteral("?token=x"), alive}, md5Hex(second))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);
    // Left by a run that was killed, longer than the file: never taken for
    // content, nor for a part of it.
    ASSERT_TRUE(writeFile(device.contentPath(QStringLiteral("1.m4v.part")), QByteArray(first.size() * 2, 's')));

    LogCapture log;
    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_EQ(run.states, (QList<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("1.m4v"))), first);
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("2.m4v"))), second);
    EXPECT_TRUE(device.partFiles().isEmpty()) << device.partFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, source, selfUsed FROM content ORDER BY id")),
              (QStringList{QStringLiteral("1|/1.m4v|1"), QStringLiteral("2|/2.m4v|1")}));
    EXPECT_EQ(device.server.gets(QStringLiteral("v2a.m4v")), 1);
    EXPECT_EQ(givenUp(log, 2, 1), 1);
    // One line ends the run, what it stored in it.
    EXPECT_EQ(log.textsContaining(QStringLiteral("Update run ")),
              QStringList{QStringLiteral("Update run finished (full): stored 2 content files, 0 logos, 0 icons")});
    EXPECT_FALSE(device.hasError(kivara::Errors::DOWNLOAD_FROM_SERVER));

    const QList<HttpRequest> reports = device.server.reports();
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports.at(0).path(), QStringLiteral("/api/v4/content/1/downloaded/"));
    EXPECT_EQ(reports.at(1).path(), QStringLiteral("/api/v4/content/2/downloaded/"));
    const QJsonObject one = bodyOf(reports.at(0));
    EXPECT_EQ(one.value(QStringLiteral("from_link")).toString(), device.server.fileUrl(QStringLiteral("v1.m4v")));
    EXPECT_EQ(linksOf(one), QStringList());
    EXPECT_EQ(one.value(QStringLiteral("size")).toInt(), first.size());
    EXPECT_EQ(one.value(QStringLiteral("showcase")).toInt(), 17);
    EXPECT_GE(one.value(QStringLiteral("took_time")).toInt(-1), 0);
    const QJsonObject two = bodyOf(reports.at(1));
    EXPECT_EQ(two.value(QStringLiteral("from_link")).toString(), alive);
    // The query of a link stays out of the report.
    EXPECT_EQ(linksOf(two), QStringList{dead});
    EXPECT_EQ(two.value(QStringLiteral("size")).toInt(), second.size());
    // A download that took less than a second counts as one.
    EXPECT_TRUE(run.statuses.contains(QStringLiteral("Downloaded content 1 in 1 sec")));

    // Everything is on the device now, the file of the upper-case checksum
    // too: the next run fetches and reports nothing.
    device.server.http().clearRequests();
    device.schedule(UpdateSlot::Full);
    const UpdateRunRecord again = device.run();
    EXPECT_EQ(again.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_TRUE(device.server.requestsUnder(QStringLiteral("/files/")).isEmpty());
    EXPECT_TRUE(device.server.reports().isEmpty());
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("1.m4v"))), first);
}

// Links that are given up, each the only link of item 5; item 6 follows.
TEST(Updater, GivesUpALinkAfterItsAttemptsAndGoesOnWithTheNextItem)
{
    struct Case
    {
        const char *name;
        // Prepares the server and returns the link of item 5.
        std::function<QString(FakeManagementServer &, const QByteArray &)> link;
        int gets;     // GET requests the server sees for it
        int attempts; // the count of the warning that gives it up
        int inactivityMs;
    };
    const QString file = QStringLiteral("five.m4v");
    const std::vector<Case> cases = {
        {"answered 404",
         [&](FakeManagementServer &s, const QByteArray &) {
             s.failFile(file, {HttpResponse::withStatus(404)});
             return s.fileUrl(file);
         },
         1, 1, 10000},
        {"answered 500 four times",
         [&](FakeManagementServer &s, const QByteArray &bytes) {
             s.serveFile(file, bytes);
             s.failFile(file, QList<HttpResponse>() << HttpResponse::withStatus(500) << HttpResponse::withStatus(500)
                                                    << HttpResponse::withStatus(500) << HttpResponse::withStatus(500));
             return s.fileUrl(file);
         },
         4, 4, 10000},
        {"wrong bytes",
         [&](FakeManagementServer &s, const QByteArray &) {
             s.serveFile(file, "not the file the checksum describes");
             return s.fileUrl(file);
         },
         4, 4, 10000},
        {"connection refused",
         [&](FakeManagementServer &, const QByteArray &) {
             return QStringLiteral("http://127.0.0.1:%1/files/five.m4v").arg(unusedLoopbackPort());
         },
         0, 1, 10000},
        {"not http",
         [&](FakeManagementServer &s, const QByteArray &) {
             return QStringLiteral("ftp://%1/files/five.m4v").arg(s.http().authority());
         },
         0, 1, 10000},
        {"stalled",
         [&](FakeManagementServer &s, const QByteArray &) {
             s.failFile(file, {HttpResponse::stalling("first bytes", 1 << 20)});
             return s.fileUrl(file);
         },
         1, 1, 300},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterDevice device;
        KNetworkAccessManager::setInactivityTimeout(c.inactivityMs);
        const QByteArray five = payload(5);
        const QByteArray six = payload(6);
        device.server.serveFile(QStringLiteral("six.m4v"), six);
        ScreenAnswer answer;
        answer.content = {contentJson(5, {c.link(device.server, five)}, md5Hex(five)),
                          contentJson(6, {device.server.fileUrl(QStringLiteral("six.m4v"))}, md5Hex(six))};
        device.answer(answer);
        device.schedule(UpdateSlot::Full);

        LogCapture log;
        const UpdateRunRecord run = device.run();

        EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
        EXPECT_EQ(device.server.gets(file), c.gets);
        EXPECT_EQ(givenUp(log, 5, c.attempts), 1);
        EXPECT_FALSE(QFileInfo::exists(device.contentPath(QStringLiteral("5.m4v"))));
        EXPECT_TRUE(device.partFiles().isEmpty()) << device.partFiles().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(readFile(device.contentPath(QStringLiteral("6.m4v"))), six);
        EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content")), QStringList{QStringLiteral("6")});
        const QList<HttpRequest> reports = device.server.reports();
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports.at(0).path(), QStringLiteral("/api/v4/content/6/downloaded/"));
        EXPECT_TRUE(device.hasError(kivara::Errors::DOWNLOAD_FROM_SERVER));
        // Each attempt of the link is numbered; item 6 starts again from one.
        QStringList expected;
        for (int attempt = 1; attempt <= c.attempts; ++attempt)
            expected << QStringLiteral("Downloading content from link №%1 127.0.0.1").arg(attempt);
        expected << QStringLiteral("Downloading content from link №1 127.0.0.1");
        EXPECT_EQ(run.statuses.filter(QStringLiteral("Downloading content from link")), expected);
    }
}

TEST(Updater, ContentAndLogoRetriesBackOff)
{
    UpdaterDevice device;
    const QByteArray video = payload(3);
    device.server.serveFile(QStringLiteral("v3.m4v"), video);
    device.server.failFile(QStringLiteral("v3.m4v"), {HttpResponse::withStatus(500), HttpResponse::withStatus(503)});
    device.server.serveFile(QStringLiteral("logo.png"), "logo bytes");
    device.server.failFile(QStringLiteral("logo.png"),
                           {HttpResponse::withStatus(500), HttpResponse::withStatus(416), HttpResponse::withStatus(500)});
    ScreenAnswer answer;
    answer.content = {contentJson(3, {device.server.fileUrl(QStringLiteral("v3.m4v"))}, md5Hex(video))};
    answer.logos = {device.server.fileUrl(QStringLiteral("logo.png"))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);
    Updater::setRetryDelay(7);
    // A report the server does not take changes nothing for the run.
    device.server.setReportStatus(500);

    LogCapture log;
    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_EQ(device.server.gets(QStringLiteral("v3.m4v")), 3);
    EXPECT_EQ(device.server.gets(QStringLiteral("logo.png")), 4);
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("3.m4v"))), video);
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("Logos/logo.png"))), QByteArray("logo bytes"));
    EXPECT_FALSE(device.hasError(kivara::Errors::DOWNLOAD_FROM_SERVER));
    EXPECT_EQ(device.server.reports().size(), 1);
    EXPECT_EQ(log.count(QtWarningMsg, {QStringLiteral("Server request POST"), QStringLiteral("/content/3/downloaded/"),
                                       QStringLiteral("failed: HTTP status 500")}),
              1);

    QStringList waits;
    for (const QString &text : log.texts(QtDebugMsg)) {
        if (text.startsWith(QLatin1String("Retry ")))
            waits << text.section(QLatin1Char(' '), 1, 1) + QLatin1Char('/') + text.section(QLatin1Char(' '), -2, -2);
    }
    // Each family: the base delay, the base again, then twice the base.
    EXPECT_EQ(waits, (QStringList{QStringLiteral("1/7"), QStringLiteral("2/7"), QStringLiteral("3/14"),
                                  QStringLiteral("1/7"), QStringLiteral("2/7")}));
}

TEST(Updater, SelectsEachItemOnceTemplatesFirstAndEachLogoImageOnce)
{
    UpdaterDevice device;
    const QString archive = device.env.root() + QStringLiteral("/template.zip");
    ASSERT_TRUE(writeZip(archive, {fileEntry(QStringLiteral("states/Connected.qml"), "Item {}")}));
    const QByteArray templateBytes = readFile(archive);
    const QByteArray video = payload(13);
    const QByteArray hero = payload(14);
    FakeManagementServer &server = device.server;
    for (const QString &name : {QStringLiteral("t11.zip"), QStringLiteral("t12.zip")})
        server.serveFile(name, templateBytes);
    server.serveFile(QStringLiteral("v13.m4v"), video);
    server.serveFile(QStringLiteral("h14.m4v"), hero);
    server.serveFile(QStringLiteral("a15.m4v"), payload(15));
    server.serveFile(QStringLiteral("logo.png"), "logo bytes");

    ScreenAnswer answer;
    const QJsonObject v13 = contentJson(13, {server.fileUrl(QStringLiteral("v13.m4v"))}, md5Hex(video));
    answer.content = {contentJson(11, {server.fileUrl(QStringLiteral("t11.zip"))}, md5Hex(templateBytes), 2),
                      contentJson(12, {server.fileUrl(QStringLiteral("t12.zip"))}, md5Hex(templateBytes), 2), v13};
    answer.specialContent = {v13};
    answer.features = {QJsonObject{
        {QStringLiteral("name"), QStringLiteral("hero")},
        {QStringLiteral("content"),
         QJsonArray{v13, contentJson(14, {server.fileUrl(QStringLiteral("h14.m4v"))}, md5Hex(hero))}}}};
    // Not the main computer: the showcase's shared content is not its own.
    answer.allContent = {contentJson(15, {server.fileUrl(QStringLiteral("a15.m4v"))}, md5Hex(payload(15)))};
    answer.logos = {server.fileUrl(QStringLiteral("logo.png"))};
    QJsonObject document = answer.toJson();
    QJsonObject product = document.value(QStringLiteral("product_info")).toObject();
    const QJsonObject member{{QStringLiteral("code"), 43},
                             {QStringLiteral("options"), QJsonArray()},
                             {QStringLiteral("special_offers"), QJsonArray{server.fileUrl(QStringLiteral("logo.png"))}}};
    product.insert(QStringLiteral("group"), QJsonObject{{QStringLiteral("name"), QStringLiteral("pair")},
                                                        {QStringLiteral("products"), QJsonArray{member}}});
    document.insert(QStringLiteral("product_info"), product);
    server.setScreenReply(document);
    device.schedule(UpdateSlot::Full);

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    QStringList fetched;
    for (const HttpRequest &request : server.requestsUnder(QStringLiteral("/files/")))
        if (request.method == "GET")
            fetched << request.path().mid(7);
    EXPECT_EQ(fetched, (QStringList{QStringLiteral("logo.png"), QStringLiteral("t12.zip"), QStringLiteral("t11.zip"),
                                    QStringLiteral("v13.m4v"), QStringLiteral("h14.m4v")}));
    // The rotation's item stays the rotation's; a hero-feature item is kept
    // for sharing only.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, selfUsed, is_special FROM content ORDER BY id")),
              (QStringList{QStringLiteral("11|1|0"), QStringLiteral("12|1|0"), QStringLiteral("13|1|0"),
                           QStringLiteral("14|0|0")}));
    EXPECT_TRUE(QFileInfo::exists(device.contentPath(QStringLiteral("template_12/states/Connected.qml"))));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT productCode, source FROM logos ORDER BY productCode")),
              (QStringList{QStringLiteral("42|/logo.png"), QStringLiteral("43|/logo.png")}));
}

TEST(Updater, MetaRunWithoutPricetagPassesStatesOneTwoAndSixOnly)
{
    UpdaterDevice device;
    ScreenAnswer answer;
    device.server.serveFile(QStringLiteral("v1.m4v"), payload(1));
    answer.content = {contentJson(1, {device.server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(payload(1)))};
    answer.logos = {device.server.fileUrl(QStringLiteral("logo.png"))};
    device.answer(answer);
    device.schedule(UpdateSlot::Meta);
    ASSERT_TRUE(writeFile(device.dataFile(QStringLiteral("pricetag.png")), "old price tag"));

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_EQ(run.states, (QList<int>{1, 2, 6}));
    EXPECT_TRUE(device.server.requestsUnder(QStringLiteral("/files/")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(device.dataFile(QStringLiteral("pricetag.png"))));
    EXPECT_TRUE(selectRows(QStringLiteral("SELECT id FROM content")).isEmpty());
    EXPECT_FALSE(device.store->isUpdating());
}

TEST(Updater, MetaRunWithPricetagFetchesPricetagLogosAndIconsButNoContent)
{
    UpdaterDevice device;
    device.server.serveFile(QStringLiteral("tag.png"), "new price tag");
    device.server.serveFile(QStringLiteral("logo.png"), "logo bytes");
    device.server.serveFile(QStringLiteral("icon.png"), "icon bytes");
    device.server.serveFile(QStringLiteral("v1.m4v"), payload(1));
    ScreenAnswer answer;
    answer.pricetag = device.server.fileUrl(QStringLiteral("tag.png"));
    answer.logos = {device.server.fileUrl(QStringLiteral("logo.png"))};
    // Two options share a missing icon: it is fetched for each.
    const QJsonObject option{{QStringLiteral("name"), QStringLiteral("colour")},
                             {QStringLiteral("value"), QStringLiteral("red")},
                             {QStringLiteral("icon"), device.server.fileUrl(QStringLiteral("icon.png"))}};
    answer.options = {option, option};
    answer.content = {contentJson(1, {device.server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(payload(1)))};
    device.answer(answer);
    device.schedule(UpdateSlot::Meta);
    ASSERT_TRUE(writeFile(device.dataFile(QStringLiteral("pricetag.png")), "old price tag"));

    LogCapture log;
    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_EQ(run.states, (QList<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(log.textsContaining(QStringLiteral("Update run ")),
              QStringList{QStringLiteral("Update run finished (meta): stored 0 content files, 1 logo, 2 icons, "
                                         "the price tag")});
    EXPECT_TRUE(run.statuses.contains(QStringLiteral("2 icons added to queue")));
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("pricetag.png"))), QByteArray("new price tag"));
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("Logos/logo.png"))), QByteArray("logo bytes"));
    EXPECT_EQ(device.server.gets(QStringLiteral("icon.png")), 2);
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("Icons/icon.png"))), QByteArray("icon bytes"));
    EXPECT_EQ(device.server.gets(QStringLiteral("v1.m4v")), 0);
    EXPECT_TRUE(device.partFiles().isEmpty()) << device.partFiles().join(QLatin1Char(' ')).toStdString();
}

// A logo row outlives its image when the card loses the file; its URL stays
// the same, so the next run must notice the missing file and fetch it again.
TEST(Updater, LogoWhoseFileWentMissingIsFetchedAgain)
{
    UpdaterDevice device;
    device.server.serveFile(QStringLiteral("logo.png"), "logo bytes");
    ScreenAnswer answer;
    answer.logos = {device.server.fileUrl(QStringLiteral("logo.png"))};
    device.answer(answer);
    const QString image = device.dataFile(QStringLiteral("Logos/logo.png"));
    const auto shown = [&] {
        QStringList sources;
        for (const kivara::Logo &logo : device.store->activeLogos(QString()))
            sources << QString::fromStdString(logo.source);
        return sources;
    };

    for (const char *step : {"first", "kept", "lost"}) {
        SCOPED_TRACE(step);
        if (QByteArray(step) == "lost")
            ASSERT_TRUE(QFile::remove(image));
        LogCapture log;
        device.server.http().clearRequests();
        device.schedule(UpdateSlot::Full);
        const UpdateRunRecord run = device.run();

        EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
        // Fetched when there was no file, never while it is on the card.
        EXPECT_EQ(device.server.gets(QStringLiteral("logo.png")), QByteArray(step) == "kept" ? 0 : 1);
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("lost its file")), QByteArray(step) == "lost" ? 1 : 0);
        EXPECT_EQ(readFile(image), QByteArray("logo bytes"));
        EXPECT_EQ(shown(), QStringList{image});
    }
}

// The price tag is put in place in one step: a replacement that fails
// keeps the one the device has.
TEST(Updater, PricetagThatCannotReplaceTheOldOneIsRetriedAndGivenUp)
{
    struct Case
    {
        const char *name;
        // Prepares the device; the check afterwards says what must be left.
        std::function<void(UpdaterDevice &)> prepare;
        std::function<void(UpdaterDevice &)> check;
    };
    const std::vector<Case> cases = {
        {"a directory in its place",
         [](UpdaterDevice &device) {
             // A directory cannot be replaced by a file.
             ASSERT_TRUE(QDir().mkpath(device.dataFile(QStringLiteral("pricetag.png/inside"))));
         },
         [](UpdaterDevice &device) {
             EXPECT_TRUE(QFileInfo(device.dataFile(QStringLiteral("pricetag.png/inside"))).isDir());
         }},
        {"its temporary file removed while it downloads",
         [](UpdaterDevice &device) {
             ASSERT_TRUE(writeFile(device.dataFile(QStringLiteral("pricetag.png")), "old price tag"));
             const QString part = device.dataFile(QStringLiteral("pricetag.part"));
             device.server.setObserver([part](const HttpRequest &request) {
                 if (request.method == "GET" && request.path() == QLatin1String("/files/tag.png"))
                     QFile::remove(part);
             });
         },
         [](UpdaterDevice &device) {
             EXPECT_EQ(readFile(device.dataFile(QStringLiteral("pricetag.png"))), QByteArray("old price tag"));
         }},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterDevice device;
        device.server.serveFile(QStringLiteral("tag.png"), "new price tag");
        ScreenAnswer answer;
        answer.pricetag = device.server.fileUrl(QStringLiteral("tag.png"));
        device.answer(answer);
        device.schedule(UpdateSlot::Meta);
        c.prepare(device);

        const UpdateRunRecord run = device.run();

        EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
        EXPECT_EQ(run.states, (QList<int>{1, 2, 6}));
        EXPECT_EQ(device.server.gets(QStringLiteral("tag.png")), 4);
        EXPECT_TRUE(run.statuses.contains(QStringLiteral("Couldn't download pricetag")));
        EXPECT_TRUE(device.partFiles().isEmpty()) << device.partFiles().join(QLatin1Char(' ')).toStdString();
        c.check(device);
    }
}

TEST(Updater, MainComputerSendsItsLocalLinksAndFinishesWhateverTheAnswer)
{
    UpdaterDevice device(true);
    device.server.setLinksStatus(500);
    const QByteArray shared = payload(9);
    device.server.serveFile(QStringLiteral("shared.m4v"), shared);
    ScreenAnswer answer;
    answer.allContent = {contentJson(9, {device.server.fileUrl(QStringLiteral("shared.m4v"))}, md5Hex(shared))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_EQ(run.states, (QList<int>{1, 2, 3, 4, 5, 6}));
    const QList<HttpRequest> links = device.server.apiRequests(QStringLiteral("/links/17"));
    ASSERT_EQ(links.size(), 1);
    // Shared content is kept for the other screens only.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, selfUsed FROM content")), QStringList{QStringLiteral("9|0")});
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("9.m4v"))), shared);
    // The links are published once everything is downloaded.
    const QList<HttpRequest> all = device.server.requests();
    EXPECT_EQ(all.last().path(), QStringLiteral("/api/v4/links/17"));
}

TEST(Updater, RestartCommandInvalidatesKeepsCodes)
{
    UpdaterDevice device;
    device.server.serveFile(QStringLiteral("tag.png"), "new price tag");
    device.server.serveFile(QStringLiteral("v1.m4v"), payload(1));
    ScreenAnswer answer;
    answer.pricetag = device.server.fileUrl(QStringLiteral("tag.png"));
    answer.content = {contentJson(1, {device.server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(payload(1)))};
    answer.commands = {commandJson(QStringLiteral("c1"), QStringLiteral("CHANGE_PRODUCT_CODE"), QStringLiteral("77")),
                       commandJson(QStringLiteral("c2"), QStringLiteral("CHANGE_SHOWCASE_CODE"), QStringLiteral("99"))};
    device.answer(answer);

    struct Case
    {
        const char *name;
        UpdateSlot::Type type;
    };
    // A meta run without downloads would otherwise finish as well.
    for (const Case &c : {Case{"full", UpdateSlot::Full}, Case{"meta", UpdateSlot::Meta}}) {
        SCOPED_TRACE(c.name);
        device.store->setProductCode(QString::fromLatin1(kProduct));
        device.store->setShowcaseCode(QString::fromLatin1(kShowcase));
        device.store->clearDoneCommands();
        device.schedule(c.type);
        device.server.http().clearRequests();
        if (c.type == UpdateSlot::Meta) {
            answer.pricetag.clear();
            device.answer(answer);
        }

        const UpdateRunRecord run = device.run();

        EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("invalidated")});
        EXPECT_EQ(run.states, (QList<int>{1, 2}));
        EXPECT_TRUE(run.statuses.contains(QStringLiteral("Update should be restarted after 10 sec")));
        EXPECT_TRUE(device.server.requestsUnder(QStringLiteral("/files/")).isEmpty());
        EXPECT_TRUE(device.partFiles().isEmpty()) << device.partFiles().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(device.store->productCode(), QStringLiteral("77"));
        EXPECT_EQ(device.store->showcaseCode(), QStringLiteral("99"));
        // The rest of the answer is stored all the same.
        EXPECT_TRUE(selectRows(QStringLiteral("SELECT productCode FROM productInfo")).contains(QStringLiteral("42")));
        EXPECT_FALSE(device.store->isUpdating());
        EXPECT_EQ(selectRows(QStringLiteral("SELECT COUNT(*) FROM events WHERE eventType IN (5, 6)")),
                  QStringList{QStringLiteral("0")});
    }
}

TEST(Updater, EmptyCodesFromTheServerNeverReplaceStoredOnes)
{
    UpdaterDevice device;
    device.schedule(UpdateSlot::Full);
    Updater updater;
    QSignalSpy failed(&updater, &Updater::failed);
    QSignalSpy invalidated(&updater, &Updater::updateInvalidated);

    KivaraApi::ProductInfoReply reply;
    reply.productInfo = std::make_shared<kivara::ProductInfo>();
    reply.productInfo->name = "Phone";
    reply.screen = std::make_shared<kivara::Screen>();
    // A restart command keeps the run from downloading anything.
    reply.commands = {Command(QStringLiteral("m1"), QStringLiteral("SET_MAIN_COMPUTER"), QStringLiteral("0"), QString(),
                              QString(), false)};
    updater.fetchedInfo(reply);

    EXPECT_EQ(invalidated.size(), 1);
    EXPECT_EQ(device.store->productCode(), QString::fromLatin1(kProduct));
    EXPECT_EQ(device.store->showcaseCode(), QString::fromLatin1(kShowcase));
    EXPECT_EQ(device.store->productInfo().productCode, std::string(kProduct));

    device.store->setScreenCode(QString());
    Updater registering;
    QSignalSpy registrationFailed(&registering, &Updater::failed);
    auto screen = std::make_shared<kivara::Screen>();
    screen->showcaseCode = "23";
    registering.screenCreated(screen);
    EXPECT_EQ(registrationFailed.size(), 1);
    EXPECT_TRUE(device.store->screenCode().isEmpty());
    EXPECT_EQ(device.store->showcaseCode(), QString::fromLatin1(kShowcase));
    EXPECT_EQ(failed.size(), 0);
}

TEST(Updater, RefusedFileIsNotReportedAndItsPartFileIsRemoved)
{
    UpdaterDevice device;
    const QByteArray video = payload(7);
    device.server.serveFile(QStringLiteral("a7.m4v"), video);
    device.server.serveFile(QStringLiteral("b7.m4v"), video);
    ScreenAnswer answer;
    answer.content = {contentJson(7,
                                  {device.server.fileUrl(QStringLiteral("a7.m4v")),
                                   device.server.fileUrl(QStringLiteral("b7.m4v"))},
                                  md5Hex(video))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);
    refuseInserts("content");

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_EQ(device.server.gets(QStringLiteral("a7.m4v")), 1);
    EXPECT_EQ(device.server.gets(QStringLiteral("b7.m4v")), 1);
    EXPECT_TRUE(device.server.reports().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(device.contentPath(QStringLiteral("7.m4v"))));
    EXPECT_TRUE(device.partFiles().isEmpty()) << device.partFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(device.hasError(kivara::Errors::DOWNLOAD_FROM_SERVER));
}

TEST(Updater, ItemWithoutLinksIsDroppedWithoutRequestOrErrorBit)
{
    UpdaterDevice device;
    ScreenAnswer answer;
    answer.content = {contentJson(4, {}, md5Hex("x"))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_TRUE(device.server.requestsUnder(QStringLiteral("/files/")).isEmpty());
    EXPECT_TRUE(device.server.reports().isEmpty());
    EXPECT_FALSE(device.hasError(kivara::Errors::DOWNLOAD_FROM_SERVER));
}

TEST(Updater, FullDiskDuringADownloadLeavesTheStoreAsItWas)
{
    UpdaterDevice device;
    const QByteArray big = payload(5, 300000);
    const QByteArray six = payload(6);
    device.server.serveFile(QStringLiteral("five.m4v"), big);
    device.server.serveFile(QStringLiteral("six.m4v"), six);
    ScreenAnswer answer;
    answer.content = {contentJson(5, {device.server.fileUrl(QStringLiteral("five.m4v"))}, md5Hex(big)),
                      contentJson(6, {device.server.fileUrl(QStringLiteral("six.m4v"))}, md5Hex(six))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);
    // Every write into the temporary file fails as on a full disk.
    const QString part = device.contentPath(QStringLiteral("5.m4v.part"));
    ASSERT_EQ(::symlink("/dev/full", QFile::encodeName(part).constData()), 0);

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_EQ(device.server.gets(QStringLiteral("five.m4v")), 1);
    EXPECT_FALSE(QFileInfo(part).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(device.contentPath(QStringLiteral("5.m4v"))));
    EXPECT_TRUE(QFileInfo(QStringLiteral("/dev/full")).exists());
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("6.m4v"))), six);
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content")), QStringList{QStringLiteral("6")});
    ASSERT_EQ(device.server.reports().size(), 1);
}

TEST(Updater, ContentDirectoryLostMidRunFailsTheRunAndLeavesTheStoreAsItWas)
{
    UpdaterDevice device;
    const QByteArray one = payload(1);
    const QByteArray three = payload(3);
    device.server.serveFile(QStringLiteral("v1.m4v"), one);
    device.server.serveFile(QStringLiteral("v3.m4v"), three);
    ScreenAnswer answer;
    answer.content = {contentJson(1, {device.server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(one))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);
    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});
    const QStringList rowsBefore = selectRows(QStringLiteral("SELECT * FROM content ORDER BY id"));
    ASSERT_EQ(rowsBefore.size(), 1);

    answer.content.append(contentJson(3, {device.server.fileUrl(QStringLiteral("v3.m4v"))}, md5Hex(three)));
    device.answer(answer);
    device.schedule(UpdateSlot::Full);
    // The directory turns into a file while the download of item 3 begins.
    const QString directory = device.store->contentDirectory();
    const QString away = directory + QStringLiteral(".away");
    device.server.setObserver([&](const HttpRequest &request) {
        if (request.method == "HEAD" && request.path() == QLatin1String("/files/v3.m4v")) {
            QDir().rename(directory, away);
            EXPECT_TRUE(writeFile(directory, "not a directory"));
        }
    });

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_EQ(run.states.last(), 7);
    EXPECT_EQ(device.server.gets(QStringLiteral("v3.m4v")), 0);
    ASSERT_TRUE(QFile::remove(directory));
    ASSERT_TRUE(QDir().rename(away, directory));
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("1.m4v"))), one);
    EXPECT_FALSE(QFileInfo::exists(device.contentPath(QStringLiteral("3.m4v"))));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT * FROM content ORDER BY id")), rowsBefore);
    EXPECT_TRUE(device.partFiles().isEmpty()) << device.partFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(device.server.reports().size(), 1); // the first run's
}

TEST(Updater, InvalidSlotFailsWithoutARequest)
{
    UpdaterDevice device;
    // No slot at all is stored and the urgent one is meta: force an invalid one.
    QSettings settings;
    settings.setValue(QStringLiteral("nextUpdateSlot"), QString());
    settings.sync();
    Updater updater;
    QSignalSpy failed(&updater, &Updater::failed);
    QSignalSpy states(&updater, &Updater::stateChanged);
    device.store->setUpdating(true); // the scheduler then keeps its (invalid) cached slot
    updater.run();
    EXPECT_EQ(failed.size(), 1);
    ASSERT_EQ(states.size(), 1);
    EXPECT_EQ(states.at(0).at(0).toInt(), 7);
    EXPECT_TRUE(device.server.requests().isEmpty());
    EXPECT_EQ(selectRows(QStringLiteral("SELECT COUNT(*) FROM events WHERE eventType = 6")),
              QStringList{QStringLiteral("1")});
}

// A run that gets no usable answer ends as failed, having downloaded nothing.
TEST(Updater, RunWithoutUsableAnswerFails)
{
    struct Case
    {
        const char *name;
        std::function<void(UpdaterDevice &)> prepare;
        QString lastRequest;
    };
    const std::vector<Case> cases = {
        {"screen answer 500", [](UpdaterDevice &device) { device.server.setScreenReplyStatus(500); },
         QStringLiteral("/api/v4/screen/SCR-1")},
        {"screen answer without product",
         [](UpdaterDevice &device) {
             device.server.setScreenReply(QJsonObject{{QStringLiteral("binding"), QJsonObject()}});
         },
         QStringLiteral("/api/v4/screen/SCR-1")},
        {"registration answer without screen code",
         [](UpdaterDevice &device) { device.store->setScreenCode(QString()); },
         QStringLiteral("/api/v4/screen/create")},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterDevice device;
        device.server.serveFile(QStringLiteral("v1.m4v"), payload(1));
        ScreenAnswer answer;
        answer.content = {contentJson(1, {device.server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(payload(1)))};
        device.answer(answer);
        device.schedule(UpdateSlot::Full);
        c.prepare(device);

        LogCapture log;
        const UpdateRunRecord run = device.run();

        EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
        EXPECT_EQ(log.textsContaining(QStringLiteral("Update run ")),
                  QStringList{QStringLiteral("Update run failed (full): stored 0 content files, 0 logos, 0 icons")});
        EXPECT_EQ(run.states, (QList<int>{1, 7}));
        EXPECT_TRUE(run.statuses.contains(QStringLiteral("Failed to fetch product info")));
        ASSERT_FALSE(device.server.requests().isEmpty());
        EXPECT_EQ(device.server.requests().last().path(), c.lastRequest);
        EXPECT_TRUE(device.server.requestsUnder(QStringLiteral("/files/")).isEmpty());
        EXPECT_FALSE(device.store->isUpdating());
        EXPECT_EQ(selectRows(QStringLiteral("SELECT eventType FROM events WHERE eventType IN (5, 6)")),
                  QStringList{QStringLiteral("6")});
    }
}

// At the end of a finished run the store's application update offer is
// started; a failed run starts nothing.
TEST(Updater, FinishedRunStartsTheOfferedApplicationUpdate)
{
    UpdaterDevice device;
    const QByteArray package = payload(30);
    device.server.serveFile(QStringLiteral("kivara.exe"), package);
    QJsonObject update = contentJson(30, {device.server.fileUrl(QStringLiteral("kivara.exe"))}, md5Hex(package),
                                     kivara::ContentType::UPDATE);
    const QDateTime now = QDateTime::currentDateTime();
    update.insert(QStringLiteral("start"), now.addSecs(-60).toString(Qt::ISODate));
    update.insert(QStringLiteral("end"), now.addDays(1).toString(Qt::ISODate));
    ScreenAnswer answer;
    answer.content = {update};
    device.answer(answer);
    // The running version started before the package became active.
    QSettings settings;
    settings.setValue(QStringLiteral("firstRunAt"), now.addSecs(-3600).toString(Qt::ISODate));
    settings.sync();

    struct Case
    {
        const char *name;
        // The version the package carries; empty: the platform's reader,
        // which reads none.
        QString version;
        int screenStatus;
        bool offered;
    };
    const Case cases[] = {
        {"platform's reader", QString(), 200, false},
        {"the running version", QStringLiteral(KIVOD_VERSION_TEXT), 200, false},
        {"a newer version", QStringLiteral("2.0"), 200, true},
        {"a newer version, failed run", QStringLiteral("2.0"), 500, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.version.isEmpty())
            AppUpdateVersion::setReaderForTesting({});
        else
            AppUpdateVersion::setReaderForTesting(
                [version = c.version](const QString &) { return qMakePair(QStringLiteral("Kivara"), version); });
        device.server.setScreenReplyStatus(c.screenStatus);
        TestEnvironment::exec(QStringLiteral("DELETE FROM events"));
        device.schedule(UpdateSlot::Full);

        const UpdateRunRecord run = device.run();

        EXPECT_EQ(run.outcomes.size(), 1);
        EXPECT_EQ(readFile(device.contentPath(QStringLiteral("30.exe"))), package);
        const QString started = QStringLiteral("Application will be updated automatically");
        const QStringList autoupdates =
            selectRows(QStringLiteral("SELECT contentId FROM events WHERE eventType = %1")
                           .arg(int(kivara::EventType::APP_AUTOUPDATE_STARTED)));
        if (c.offered) {
            EXPECT_EQ(autoupdates, QStringList{QStringLiteral("30")});
            // After the run's own end.
            EXPECT_EQ(run.statuses.last(), started);
            EXPECT_EQ(selectRows(QStringLiteral("SELECT eventType FROM events WHERE eventType IN (5, 27) ORDER BY id")),
                      (QStringList{QStringLiteral("5"), QStringLiteral("27")}));
        } else {
            EXPECT_TRUE(autoupdates.isEmpty());
            EXPECT_FALSE(run.statuses.contains(started));
        }
    }
    AppUpdateVersion::setReaderForTesting({});
}
