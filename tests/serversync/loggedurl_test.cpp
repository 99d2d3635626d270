// Links of every kind the server sends (content, logos, icons, the price
// tag, its own API root) may carry a password and a signed query. Log lines
// and error reports are kept on disk and sent to the error-report server, so
// neither may show them.
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"
#include "tests/support/waituntil.h"
#include "tests/support/ziparchivewriter.h"

#include "common/report/raven.h"
#include "common/report/ravenholder.h"
#include "serversync/loggedreply.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QUrl>

#include <functional>
#include <ostream>

using updatertest::contentJson;
using updatertest::ScreenAnswer;
using updatertest::UpdateRunRecord;
using updatertest::UpdaterDevice;

namespace {

struct ShownCase
{
    const char *name;
    const char *url;
    const char *shown;
};

void PrintTo(const ShownCase &c, std::ostream *os) { *os << c.name; }

class LoggedUrlTest : public ::testing::TestWithParam<ShownCase>
{
};

TEST_P(LoggedUrlTest, showsNeitherUserInfoNorQuery)
{
    const ShownCase &c = GetParam();
    EXPECT_EQ(loggedUrl(QUrl(QString::fromUtf8(c.url), QUrl::TolerantMode)), QString::fromUtf8(c.shown));
}

const ShownCase kShownCases[] = {
    {"userPasswordAndQuery", "https://cdn-user:s3cret@cdn.example/v/5.m4v?sig=abc",
     "https://cdn.example/v/5.m4v?\u2026"},
    {"userOnly", "https://cdn-user@cdn.example/v/5.m4v", "https://cdn.example/v/5.m4v"},
    {"emptyQuery", "https://cdn.example/v/5.m4v?", "https://cdn.example/v/5.m4v?\u2026"},
    {"queryAndFragment", "http://cdn.example:8080/a.png?token=1&x=2#part", "http://cdn.example:8080/a.png?\u2026"},
    {"plain", "https://cdn.example/v/5.m4v", "https://cdn.example/v/5.m4v"},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Urls, LoggedUrlTest, ::testing::ValuesIn(kShownCases),
                         [](const ::testing::TestParamInfo<ShownCase> &info) { return std::string(info.param.name); });

// The process's error-report client, as the daemon holds it.
class ReportingApplication : public QCoreApplication, public RavenHolder
{
    Q_OBJECT
    Q_INTERFACES(RavenHolder)

public:
    ReportingApplication(int &argc, char **argv)
        : QCoreApplication(argc, argv)
    {
    }
};

RavenHolder &holder()
{
    return *RavenHolder::of(QCoreApplication::instance());
}

const char kPassword[] = "s3cret";
const char kSignature[] = "sig=abc";

struct LinkCase
{
    const char *name;
    bool served;              // the file is there, but not the bytes the checksum names
    const char *reportedText; // what an error report of the run says
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class SignedLinkTest : public ::testing::TestWithParam<LinkCase>
{
};

TEST_P(SignedLinkTest, reportsAndLogsHideSecrets)
{
    const LinkCase &c = GetParam();
    UpdaterDevice device;
    // Reports that the error-report server does not take are stored.
    LocalHttpServer sentry;
    ASSERT_TRUE(sentry.listen());
    sentry.setDefaultResponse(HttpResponse::withStatus(500));
    Raven client(QStringLiteral("http://public:secret@127.0.0.1:%1/5").arg(sentry.url().port()));
    holder().setRaven(&client);
    struct Release
    {
        ~Release() { holder().setRaven(nullptr); }
    } release;

    if (c.served)
        device.server.serveFile(QStringLiteral("v5.m4v"), "not the promised bytes");
    QUrl link(device.server.fileUrl(QStringLiteral("v5.m4v")));
    link.setUserInfo(QStringLiteral("cdn-user:") + QLatin1String(kPassword));
    link.setQuery(QLatin1String(kSignature));
    const QJsonObject content{{QStringLiteral("id"), 5},
                              {QStringLiteral("links"), QJsonArray{link.toString()}},
                              {QStringLiteral("checksum"), md5Hex("the promised bytes")},
                              {QStringLiteral("type"), 0},
                              {QStringLiteral("playorder"), 1},
                              {QStringLiteral("name"), QStringLiteral("item 5")}};
    ScreenAnswer answer;
    answer.content = {content};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    LogCapture log;
    device.run();
    ASSERT_GE(device.server.gets(QStringLiteral("v5.m4v")), 1);

    QStringList stored;
    if (c.reportedText) {
        const QDir messages(Raven::messagesDirectory());
        ASSERT_TRUE(waitUntil([&] {
            stored.clear();
            for (const QString &name : messages.entryList(QDir::Files)) {
                QFile file(messages.filePath(name));
                if (file.open(QIODevice::ReadOnly))
                    stored << QString::fromUtf8(file.readAll());
            }
            return !stored.filter(QLatin1String(c.reportedText)).isEmpty();
        })) << stored.join(QLatin1Char('\n')).toStdString();
        const QString shown = loggedUrl(link);
        EXPECT_FALSE(stored.filter(shown).isEmpty()) << shown.toStdString();
    }
    for (const char *secret : {kPassword, kSignature}) {
        SCOPED_TRACE(secret);
        EXPECT_TRUE(stored.filter(QLatin1String(secret)).isEmpty()) << stored.join(QLatin1Char('\n')).toStdString();
        const QStringList lines = log.textsContaining(QLatin1String(secret));
        EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_FALSE(log.textsContaining(QStringLiteral("127.0.0.1:%1/files/v5.m4v").arg(device.server.http().port()))
                         .isEmpty());
}

const LinkCase kLinkCases[] = {
    {"checksumMismatch", true, "Checksum mismatch for content 5 fetched from"},
    {"fileNotFound", false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Links, SignedLinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase> &info) { return std::string(info.param.name); });

// One kind of link of a run, with secrets of its own: a user name, a
// password and a query, each a text that nothing else of the run holds.
struct LinkKind
{
    const char *name;
    // The file the link names below the server's "/files/" (none: the API root).
    const char *file;
    // What a line that shows the link of this kind says.
    const char *line;
    // Serves the file and puts the link into the answer (or the settings).
    std::function<void(UpdaterDevice &, ScreenAnswer &, const QUrl &)> add;
};

QString userOf(const LinkKind &kind) { return QLatin1String(kind.name) + QStringLiteral("-user"); }
QString passwordOf(const LinkKind &kind) { return QLatin1String(kind.name) + QStringLiteral("-pass"); }
QString queryOf(const LinkKind &kind) { return QLatin1String(kind.name) + QStringLiteral("-query"); }

QString fileOf(const QUrl &link) { return link.fileName(); }

QJsonObject iconOption(const QUrl &icon)
{
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("colour")},
                       {QStringLiteral("value"), QStringLiteral("red")},
                       {QStringLiteral("icon"), icon.toString()}};
}

// Serves the bytes under the link's file name and lists the link as content.
void addContent(UpdaterDevice &device, ScreenAnswer &answer, const QUrl &link, int id, const QByteArray &bytes,
                int type)
{
    device.server.serveFile(fileOf(link), bytes);
    answer.content.append(contentJson(id, {link.toString()}, md5Hex(bytes), type));
}

const LinkKind kLinkKinds[] = {
    {"logo", "logo.png", "Saving logo",
     [](UpdaterDevice &device, ScreenAnswer &answer, const QUrl &link) {
         device.server.serveFile(fileOf(link), "logo bytes");
         answer.logos.append(link.toString());
     }},
    // Refused by the store for want of a name, and said so.
    {"namelessLogo", "", "Refused file name of URL",
     [](UpdaterDevice &, ScreenAnswer &answer, const QUrl &link) { answer.specialOffers.append(link.toString()); }},
    {"icon", "icon.png", "Downloaded icon from",
     [](UpdaterDevice &device, ScreenAnswer &answer, const QUrl &link) {
         device.server.serveFile(fileOf(link), "icon bytes");
         answer.options.append(iconOption(link));
     }},
    {"video", "v5.m4v", "Downloaded file",
     [](UpdaterDevice &device, ScreenAnswer &answer, const QUrl &link) {
         addContent(device, answer, link, 5, "video bytes", 0);
     }},
    {"template", "t6.zip", "Downloaded file",
     [](UpdaterDevice &device, ScreenAnswer &answer, const QUrl &link) {
         const QString archive = device.env.path(QStringLiteral("template.zip"));
         ASSERT_TRUE(writeZip(archive, {fileEntry(QStringLiteral("states/Connected.qml"), "Item {}")}));
         addContent(device, answer, link, 6, readFile(archive), 2);
     }},
    {"package", "kivod.deb", "Downloaded file",
     [](UpdaterDevice &device, ScreenAnswer &answer, const QUrl &link) {
         addContent(device, answer, link, 7, "package bytes", 1);
     }},
    {"pricetag", "tag.png", "Trying to get file from",
     [](UpdaterDevice &device, ScreenAnswer &answer, const QUrl &link) {
         device.server.serveFile(fileOf(link), "price tag bytes");
         answer.pricetag = link.toString();
     }},
    // The server's own requests: their query is the client's, the device's
    // identity among it.
    {"api", nullptr, "Done parsing",
     [](UpdaterDevice &, ScreenAnswer &, const QUrl &link) {
         QSettings settings;
         settings.setValue(QStringLiteral("apiRoot"), link.toString());
         settings.sync();
     }},
};

// The link of the kind, user name, password, query and all.
QUrl linkOf(UpdaterDevice &device, const LinkKind &kind)
{
    QUrl link(kind.file ? device.server.fileUrl(QLatin1String(kind.file)) : device.server.apiRoot());
    link.setUserName(userOf(kind));
    link.setPassword(passwordOf(kind));
    // A query on the API root would end up in the middle of each request's
    // path; the client adds one of its own.
    if (kind.file)
        link.setQuery(queryOf(kind) + QStringLiteral("=") + QLatin1String(kind.name) + QStringLiteral("-signature"));
    return link;
}

// How a line shows the link of the kind.
QString shownLink(UpdaterDevice &device, const LinkKind &kind)
{
    if (kind.file)
        return loggedUrl(linkOf(device, kind));
    QUrl screen(device.server.apiRoot() + QStringLiteral("/screen/") + QLatin1String(updatertest::kScreen));
    screen.setQuery(QStringLiteral("c=1"));
    return loggedUrl(screen);
}

TEST(LoggedLinks, noLineOfARunShowsTheSecretsOfAnyLink)
{
    UpdaterDevice device;
    ScreenAnswer answer;
    for (const LinkKind &kind : kLinkKinds)
        kind.add(device, answer, linkOf(device, kind));
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    LogCapture log;
    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("Logos/logo.png"))), QByteArray("logo bytes"));
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("Icons/icon.png"))), QByteArray("icon bytes"));
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("5.m4v"))), QByteArray("video bytes"));
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("7.deb"))), QByteArray("package bytes"));
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("pricetag.png"))), QByteArray("price tag bytes"));
    const QStringList texts = log.texts();
    for (const LinkKind &kind : kLinkKinds) {
        SCOPED_TRACE(kind.name);
        // The link is logged, as it may be.
        const QString shown = shownLink(device, kind);
        EXPECT_FALSE(texts.filter(QLatin1String(kind.line)).filter(shown).isEmpty()) << shown.toStdString();
        for (const QString &secret : {userOf(kind), passwordOf(kind), queryOf(kind)}) {
            const QStringList lines = texts.filter(secret);
            EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
        }
    }
    // The client's own query of every request to the server.
    const QStringList queries = texts.filter(QStringLiteral("price_offer=1"));
    EXPECT_TRUE(queries.isEmpty()) << queries.join(QLatin1Char('\n')).toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    ReportingApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "loggedurl_test.moc"
