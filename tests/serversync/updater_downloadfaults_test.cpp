// Downloads whose answer must not be kept: an icon answered by an HTTP
// error page, and content whose checksum from the server is empty or cut
// short. Nothing of them is stored or reported, and the run goes on.

#include "tests/support/qstringprinters.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"

#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using namespace updatertest;

namespace {

const QByteArray kErrorPage = "<html><body><h1>Something went wrong</h1></body></html>";

// Every ".part" file below the folder.
QStringList partFiles(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".part")))
            found << path;
    }
    return found;
}

struct IconCase
{
    const char *name;
    int status;
};

void PrintTo(const IconCase &c, std::ostream *out)
{
    *out << c.name;
}

class IconErrorPageTest : public ::testing::TestWithParam<IconCase>
{
};

} // namespace

TEST_P(IconErrorPageTest, IsNeverKeptAsTheIcon)
{
    const IconCase &c = GetParam();
    UpdaterDevice device;
    const QString bad = device.server.fileUrl(QStringLiteral("bad.png"));
    const QString good = device.server.fileUrl(QStringLiteral("good.png"));
    // Every attempt gets the error page.
    QList<HttpResponse> errors;
    for (int i = 0; i < 8; ++i)
        errors << HttpResponse::withStatus(c.status, kErrorPage).withHeader("Content-Type", "text/html");
    device.server.failFile(QStringLiteral("bad.png"), errors);
    device.server.serveFile(QStringLiteral("good.png"), "icon bytes");
    ScreenAnswer answer;
    answer.options = {QJsonObject{{QStringLiteral("name"), QStringLiteral("Colour")},
                                  {QStringLiteral("value"), QStringLiteral("Blue")},
                                  {QStringLiteral("icon"), bad}},
                      QJsonObject{{QStringLiteral("name"), QStringLiteral("Size")},
                                  {QStringLiteral("value"), QStringLiteral("L")},
                                  {QStringLiteral("icon"), good}}};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    ASSERT_GE(device.server.gets(QStringLiteral("bad.png")), 1);
    EXPECT_FALSE(device.store->hasIcon(bad));
    EXPECT_FALSE(QFile::exists(device.store->generateIconFileName(bad)));
    EXPECT_EQ(partFiles(device.env.dataHome()), QStringList());
    // The icon after it is still fetched and kept.
    EXPECT_TRUE(device.store->hasIcon(good));
    EXPECT_EQ(readFile(device.store->generateIconFileName(good)), QByteArray("icon bytes"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, IconErrorPageTest,
                         ::testing::Values(IconCase{"NotFound", 404}, IconCase{"Forbidden", 403},
                                           IconCase{"ServerError", 500}, IconCase{"BadGateway", 502}),
                         [](const ::testing::TestParamInfo<IconCase> &info) { return std::string(info.param.name); });

namespace {

struct ChecksumCase
{
    const char *name;
    // The checksum the server sends for the bytes' MD5.
    std::function<QString(const QString &)> sent;
};

void PrintTo(const ChecksumCase &c, std::ostream *out)
{
    *out << c.name;
}

class ServerChecksumTest : public ::testing::TestWithParam<ChecksumCase>
{
};

QByteArray videoBytes(int seed)
{
    QByteArray bytes(3000, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + seed * 11) & 0xff);
    return bytes;
}

} // namespace

TEST_P(ServerChecksumTest, ThatCannotMatchGivesTheItemUp)
{
    const ChecksumCase &c = GetParam();
    UpdaterDevice device;
    device.server.serveFile(QStringLiteral("v5.m4v"), videoBytes(5));
    device.server.serveFile(QStringLiteral("v6.m4v"), videoBytes(6));
    ScreenAnswer answer;
    answer.content = {contentJson(5, {device.server.fileUrl(QStringLiteral("v5.m4v"))},
                                                c.sent(md5Hex(videoBytes(5)))),
                      contentJson(6, {device.server.fileUrl(QStringLiteral("v6.m4v"))},
                                                md5Hex(videoBytes(6)))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    // Item 5: nothing stored, nothing reported, nothing left behind.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content ORDER BY id")), QStringList{QStringLiteral("6")});
    EXPECT_FALSE(QFile::exists(device.contentPath(QStringLiteral("5.m4v"))));
    EXPECT_EQ(partFiles(device.env.dataHome()), QStringList());
    QStringList reported;
    for (const HttpRequest &report : device.server.reports())
        reported << report.path();
    EXPECT_EQ(reported, QStringList{QStringLiteral("/api/v4/content/6/downloaded/")});
    EXPECT_TRUE((device.store->getAllErrors() & kivara::Errors::DOWNLOAD_FROM_SERVER) != 0);
    // The item after it is stored as sent.
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("6.m4v"))), videoBytes(6));
}

INSTANTIATE_TEST_SUITE_P(
    Checksums, ServerChecksumTest,
    ::testing::Values(ChecksumCase{"Empty", [](const QString &) { return QString(); }},
                      ChecksumCase{"Blank", [](const QString &) { return QStringLiteral("   "); }},
                      ChecksumCase{"FirstHalf", [](const QString &md5) { return md5.left(16); }},
                      ChecksumCase{"AllButTheLastDigit", [](const QString &md5) { return md5.left(31); }},
                      ChecksumCase{"OneDigitMore", [](const QString &md5) { return md5 + QLatin1Char('0'); }}),
    [](const ::testing::TestParamInfo<ChecksumCase> &info) { return std::string(info.param.name); });
