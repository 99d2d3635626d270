// Content links may carry a password and a signed query. Log lines and error
// reports are kept on disk and sent to the error-report server, so neither
// may show them.
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"
#include "tests/support/waituntil.h"

#include "common/raven.h"
#include "common/ravenholder.h"
#include "serversync/loggedurl.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <ostream>

using updatertest::ScreenAnswer;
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

} // namespace

int main(int argc, char **argv)
{
    ReportingApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "loggedurl_test.moc"
