// Items whose file name cannot be made on disk (too long for the file
// system with its ".part" suffix, a NUL in it) are given up like a failed
// download: the error bit shows it, and the run goes on with the next item.
// Items of a kind of content this version does not know have no file name
// either, but nothing went wrong with them.

#include "tests/support/qstringprinters.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <ostream>

using namespace updatertest;

namespace {

// The longest name the usual file systems take.
constexpr int kNameMax = 255;

struct BadName
{
    const char *name;
    // Adds the item with the bad name to the answer.
    std::function<void(FakeManagementServer &, ScreenAnswer &)> add;
    // What a cut name would have made, below the data home.
    QString cutPath;
};

void PrintTo(const BadName &bad, std::ostream *out)
{
    *out << bad.name;
}

// A last path segment of `length` bytes ending in ".png".
QString longPng(int length)
{
    return QString(length - 4, QLatin1Char('n')) + QStringLiteral(".png");
}

// A file URL of the server whose last segment is `encoded` as it stands
// (fileUrl would encode its "%").
QString rawFileUrl(FakeManagementServer &server, const char *encoded)
{
    return server.fileUrl(QString()) + QLatin1String(encoded);
}

QJsonObject optionWithIcon(const QString &iconUrl)
{
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("colour")},
                       {QStringLiteral("value"), QStringLiteral("red")},
                       {QStringLiteral("icon"), iconUrl}};
}

QJsonObject updatePackage(const QString &link)
{
    return contentJson(701, {link}, md5Hex("package"), 1);
}

const BadName kBadNames[] = {
    {"LogoOf255Bytes",
     [](FakeManagementServer &server, ScreenAnswer &answer) { answer.logos.append(server.fileUrl(longPng(kNameMax))); },
     QString()},
    {"IconOf255Bytes",
     [](FakeManagementServer &server, ScreenAnswer &answer) {
         answer.options.append(optionWithIcon(server.fileUrl(longPng(kNameMax))));
     },
     QString()},
    {"IconWithNul",
     [](FakeManagementServer &server, ScreenAnswer &answer) {
         answer.options.append(optionWithIcon(rawFileUrl(server, "vol%00ume.png")));
     },
     QStringLiteral("Icons/vol")},
    {"LogoWithNul",
     [](FakeManagementServer &server, ScreenAnswer &answer) {
         answer.logos.append(rawFileUrl(server, "lo%00go.png"));
     },
     QStringLiteral("Logos/lo")},
    {"UpdatePackageWithLongSuffix",
     [](FakeManagementServer &server, ScreenAnswer &answer) {
         answer.content.prepend(updatePackage(server.fileUrl(QStringLiteral("pkg.") + QString(251, QLatin1Char('s')))));
     },
     QString()},
    {"UpdatePackageWithNul",
     [](FakeManagementServer &server, ScreenAnswer &answer) {
         answer.content.prepend(updatePackage(rawFileUrl(server, "pkg.s%00h")));
     },
     QStringLiteral("Content/701.s")},
};

class UpdaterBadFileNameTest : public ::testing::TestWithParam<BadName>
{
};

TEST_P(UpdaterBadFileNameTest, isGivenUpAndOthersDownload)
{
    const BadName &bad = GetParam();
    UpdaterDevice device;
    FakeManagementServer &server = device.server;
    const QByteArray video = payload(1);
    server.serveFile(QStringLiteral("v1.m4v"), video);
    server.serveFile(QStringLiteral("logo.png"), "logo bytes");
    server.serveFile(QStringLiteral("icon.png"), "icon bytes");
    server.serveFile(QStringLiteral("package"), "package");
    ScreenAnswer answer;
    answer.content = {contentJson(1, {server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(video))};
    answer.logos = {server.fileUrl(QStringLiteral("logo.png"))};
    answer.options = {optionWithIcon(server.fileUrl(QStringLiteral("icon.png")))};
    // The bad item comes first in its list: the ones after it must follow.
    ScreenAnswer withBad = answer;
    withBad.logos = QJsonArray();
    withBad.options = QJsonArray();
    bad.add(server, withBad);
    for (const QJsonValue &logo : answer.logos)
        withBad.logos.append(logo);
    for (const QJsonValue &option : answer.options)
        withBad.options.append(option);
    device.answer(withBad);
    device.schedule(UpdateSlot::Full);

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_TRUE(device.hasError(kivara::Errors::DOWNLOAD_FROM_SERVER));
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("1.m4v"))), video);
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("Logos/logo.png"))), QByteArray("logo bytes"));
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("Icons/icon.png"))), QByteArray("icon bytes"));
    EXPECT_TRUE(device.partFiles().isEmpty()) << device.partFiles().join(QLatin1Char(' ')).toStdString();
    if (!bad.cutPath.isEmpty())
        EXPECT_FALSE(QFileInfo::exists(device.dataFile(bad.cutPath)));
    // Not one byte of the bad item was asked for.
    QStringList fetched;
    for (const HttpRequest &request : server.requestsUnder(QStringLiteral("/files/")))
        if (request.method == "GET")
            fetched << request.path().mid(7);
    fetched.sort();
    EXPECT_EQ(fetched, (QStringList{QStringLiteral("icon.png"), QStringLiteral("logo.png"), QStringLiteral("v1.m4v")}));

    // The next run is not starved either.
    device.schedule(UpdateSlot::Full);
    const UpdateRunRecord again = device.run();
    EXPECT_EQ(again.outcomes, QStringList{QStringLiteral("finished")});
}

INSTANTIATE_TEST_SUITE_P(FileNames, UpdaterBadFileNameTest, ::testing::ValuesIn(kBadNames),
                         [](const ::testing::TestParamInfo<BadName> &info) { return std::string(info.param.name); });

// A name that leaves room for ".part" is a name like any other.
TEST(UpdaterFileNames, logoNameThatFitsWithItsPartSuffixIsDownloaded)
{
    UpdaterDevice device;
    const QString name = longPng(kNameMax - 5);
    device.server.serveFile(name, "long logo");
    ScreenAnswer answer;
    answer.logos = {device.server.fileUrl(name)};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    const UpdateRunRecord run = device.run();

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_FALSE(device.hasError(kivara::Errors::DOWNLOAD_FROM_SERVER));
    EXPECT_EQ(readFile(device.dataFile(QStringLiteral("Logos/") + name)), QByteArray("long logo"));
}

// A newer server lists a kind of content that this version neither stores
// nor plays: it is passed over, and the device reports no fault for it.
TEST(UpdaterFileNames, itemOfAnUnknownTypeIsPassedOverWithoutTheErrorBit)
{
    UpdaterDevice device;
    FakeManagementServer &server = device.server;
    const QByteArray video = payload(1);
    server.serveFile(QStringLiteral("v1.m4v"), video);
    server.serveFile(QStringLiteral("newer.bin"), "newer kind");
    constexpr int kUnknownType = 7;
    ScreenAnswer answer;
    answer.content = {contentJson(9, {server.fileUrl(QStringLiteral("newer.bin"))}, md5Hex("newer kind"), kUnknownType),
                      contentJson(1, {server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(video))};
    device.answer(answer);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        device.schedule(UpdateSlot::Full);
        EXPECT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});
        EXPECT_FALSE(device.hasError(kivara::Errors::DOWNLOAD_FROM_SERVER));
    }
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("1.m4v"))), video);
    EXPECT_EQ(server.gets(QStringLiteral("newer.bin")), 0);
    EXPECT_TRUE(device.partFiles().isEmpty()) << device.partFiles().join(QLatin1Char(' ')).toStdString();
}

} // namespace
