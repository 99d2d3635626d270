// What a run keeps in step besides the downloads: the stored content and
// logos follow the server's lists, each download report names the broken
// links of its own item only, and the screen sizes and the group shortcut
// follow the answer.

#include "tests/support/qstringprinters.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSettings>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace updatertest;

namespace {

// Gives 2048 bytes that depend on the seed, so each served file has its own content and md5. For
// example, seed 1 gives bytes 5, 18, 31, and so on, and seed 2 starts at 10.
QByteArray bytesOf(int seed)
{
    // Left uninitialized since the loop writes every byte.
    QByteArray bytes(2048, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 13 + seed * 5) & 0xff);
    return bytes;
}

// The stored content rows as "id:selfUsed", by id.
QStringList contentRows()
{
    // Sorted by id, so the comparison with an expected list does not depend on the order rows were
    // stored.
    return selectRows(QStringLiteral("SELECT id, selfUsed FROM content ORDER BY id"));
}

// DISTINCT and the set make the check ignore repeated rows and their order; only which URLs are
// stored matters.
QSet<QString> logoUrls()
{
    const QStringList rows = selectRows(QStringLiteral("SELECT DISTINCT sourceUrl FROM logos"));
    return QSet<QString>(rows.begin(), rows.end());
}

// One group named pair with one member of code 43, whose special_offers list holds logoUrl; this
// is how a logo can stay stored without being in the answer's logos.
QJsonObject groupWith(const QString &logoUrl)
{
    const QJsonObject member{{QStringLiteral("code"), 43},
                             {QStringLiteral("options"), QJsonArray()},
                             {QStringLiteral("special_offers"), QJsonArray{logoUrl}}};
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("pair")},
                       {QStringLiteral("products"), QJsonArray{member}}};
}

} // namespace

// Two full runs against the same store. The first run lays down items 9 and 10 and three logos.
// The second answer drops item 9 and the old logo. The checks then show what the store kept.
TEST(UpdaterUpkeep, ContentAndLogosTheServerNoLongerListsLeaveTheStore)
{
    UpdaterDevice device;
    FakeManagementServer &server = device.server;
    // Items 9, 10 and 11 each get their own file and bytes, so a wrong download would fail its
    // md5.
    for (int id : {9, 10, 11})
        server.serveFile(QStringLiteral("v%1.m4v").arg(id), bytesOf(id));
    for (const char *logo : {"old.png", "new.png", "member.png"})
        server.serveFile(QLatin1String(logo), QByteArray("png ") + logo);
    // Each item links to one file and carries the md5 of the bytes served there.
    auto item = [&](int id) {
        return contentJson(id, {server.fileUrl(QStringLiteral("v%1.m4v").arg(id))},
                                         md5Hex(bytesOf(id)));
    };

    ScreenAnswer first;
    first.content = {item(9), item(10)};
    first.logos = {server.fileUrl(QStringLiteral("old.png")), server.fileUrl(QStringLiteral("new.png"))};
    first.group = groupWith(server.fileUrl(QStringLiteral("member.png")));
    device.answer(first);
    device.schedule(UpdateSlot::Full);
    // ASSERT here, as the second half depends on what the first run stored.
    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});
    // The 1 in each row is the selfUsed column.
    ASSERT_EQ(contentRows(), (QStringList{QStringLiteral("9|1"), QStringLiteral("10|1")}));
    ASSERT_EQ(logoUrls(), (QSet<QString>{server.fileUrl(QStringLiteral("old.png")),
                                         server.fileUrl(QStringLiteral("new.png")),
                                         server.fileUrl(QStringLiteral("member.png"))}));

    // Item 9 and the old logo are gone from the answer; item 10 stays as a
    // hero feature's, 11 is new; the group's logo stays through its member.
    ScreenAnswer second;
    // Item 10 appears only inside the hero feature; it stays stored with selfUsed 1.
    second.content = {item(11)};
    second.features = {QJsonObject{{QStringLiteral("name"), QStringLiteral("hero")},
                                   {QStringLiteral("content"), QJsonArray{item(10)}}}};
    second.logos = {server.fileUrl(QStringLiteral("new.png"))};
    second.group = groupWith(server.fileUrl(QStringLiteral("member.png")));
    device.answer(second);
    device.schedule(UpdateSlot::Full);
    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    // This screen is not the main computer: nothing plays or shares 9 any
    // more, and its row goes with its file.
    EXPECT_EQ(contentRows(), (QStringList{QStringLiteral("10|1"), QStringLiteral("11|1")}));
    // Removing the row is not enough; the downloaded file of item 9 must be gone too.
    EXPECT_FALSE(QFile::exists(device.contentPath(QStringLiteral("9.m4v"))));
    EXPECT_EQ(logoUrls(), (QSet<QString>{server.fileUrl(QStringLiteral("new.png")),
                                         server.fileUrl(QStringLiteral("member.png"))}));
}

namespace {

// One case: the links of two items and the reports expected after a full run.
struct BrokenLinksCase
{
    // Used both by PrintTo and by the suite's name generator, so it must be a valid test name.
    const char *name;
    // The links of the two items, by file name below "/files/"; "missing"
    // files answer 404.
    QStringList firstLinks, secondLinks;
    // The broken links of each report, by file name; no entry: no report.
    QMap<int, QStringList> reported;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const BrokenLinksCase &c, std::ostream *out)
{
    *out << c.name;
}

class BrokenLinksTest : public ::testing::TestWithParam<BrokenLinksCase>
{
};

} // namespace

// Two items with links built from the case; after one full run, the reports the server took are
// compared with the case's map.
TEST_P(BrokenLinksTest, ReportNamesOwnBrokenLinks)
{
    const BrokenLinksCase &c = GetParam();
    UpdaterDevice device;
    FakeManagementServer &server = device.server;
    // Only these two names are served; every other name in a case is a broken link.
    server.serveFile(QStringLiteral("a.m4v"), bytesOf(1));
    server.serveFile(QStringLiteral("b.m4v"), bytesOf(2));
    // Maps file names to the server's URLs, used for the answer and for the expected report alike,
    // so both sides compare as full URLs.
    auto urls = [&](const QStringList &names) {
        QStringList result;
        for (const QString &name : names)
            result << server.fileUrl(name);
        return result;
    };
    ScreenAnswer answer;
    answer.content = {contentJson(1, urls(c.firstLinks), md5Hex(bytesOf(1))),
                      contentJson(2, urls(c.secondLinks), md5Hex(bytesOf(2)))};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);

    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    QMap<int, QStringList> reported;
    for (const HttpRequest &report : server.reports()) {
        // Takes the fifth field when the path is split at '/', counting the empty one before the
        // leading slash. For example, "/p/q/r/2/x" gives 2.
        const int id = report.path().section(QLatin1Char('/'), 4, 4).toInt();
        QStringList links;
        for (const QJsonValue &value : QJsonDocument::fromJson(report.body).object().value(QStringLiteral("broken_links")).toArray())
            links << value.toString();
        // QMap::insert replaces, so a second report for the same id keeps only the last.
        reported.insert(id, links);
    }
    QMap<int, QStringList> expected;
    for (auto it = c.reported.cbegin(); it != c.reported.cend(); ++it)
        expected.insert(it.key(), urls(it.value()));
    // Equal maps need the same ids and, for each id, the same links in the same order; an id with
    // no entry means no report was expected.
    EXPECT_EQ(reported, expected);
}

// In the first case, item 1 has only broken links and the map holds just item 2 with an empty
// list. So item 1 sends no report, and item 2's report names none of item 1's links.
INSTANTIATE_TEST_SUITE_P(
    Items, BrokenLinksTest,
    ::testing::Values(
        BrokenLinksCase{"DroppedItemLeavesNothingForTheNext",
                        {QStringLiteral("missing1"), QStringLiteral("missing2")},
                        {QStringLiteral("b.m4v")},
                        {{2, {}}}},
        BrokenLinksCase{"StoredItemsReportTheirOwn",
                        {QStringLiteral("missing1"), QStringLiteral("a.m4v")},
                        {QStringLiteral("missing2"), QStringLiteral("b.m4v")},
                        {{1, {QStringLiteral("missing1")}}, {2, {QStringLiteral("missing2")}}}},
        BrokenLinksCase{"CleanItemAfterABrokenOne",
                        {QStringLiteral("missing1"), QStringLiteral("a.m4v")},
                        {QStringLiteral("b.m4v")},
                        {{1, {QStringLiteral("missing1")}}, {2, {}}}}),
    [](const ::testing::TestParamInfo<BrokenLinksCase> &info) { return std::string(info.param.name); });

namespace {

struct DeviceFilesCase
{
    const char *name;
    bool withScreen;
    bool withGroup;
};

void PrintTo(const DeviceFilesCase &c, std::ostream *out)
{
    *out << c.name;
}

// The board's screen file and a desktop whose group shortcut the answer
// decides, with a stand-in for the desktop lookup first on PATH.
class AnswerDeviceFilesTest : public ::testing::TestWithParam<DeviceFilesCase>
{
protected:
    // Puts a script named xdg-user-dir first on PATH; it prints the desktop path for DESKTOP and
    // exits 2 otherwise. It then seeds the system's group entry, an old screen.ini and an old
    // shortcut.
    void SetUp() override
    {
        const QString bin = device.env.path(QStringLiteral("bin"));
        ASSERT_TRUE(writeScript(bin + QStringLiteral("/xdg-user-dir"),
                                "[ \"$1\" = DESKTOP ] || exit 2\necho '" + desktop().toUtf8() + "'\n"));
        device.env.prependToPath(bin);
        ASSERT_TRUE(QDir().mkpath(desktop()));
        // The shortcut the test expects after a run with a group has exactly this content.
        ASSERT_TRUE(writeFile(device.env.systemRoot() + QStringLiteral("/usr/share/kivara/kvgroup.desktop"),
                              "[Desktop Entry]\nName=Group\n"));
        // Seeded with values no answer uses, so the checks tell a rewritten or removed file from
        // an untouched one.
        ASSERT_TRUE(writeFile(screenIni(), "[General]\nphyWidth=1\nphyHeight=1\nphyUnit=old\n"));
        ASSERT_TRUE(writeFile(shortcut(), "[Desktop Entry]\nName=Old group\n"));
    }

    QString desktop() const { return device.env.path(QStringLiteral("Desktop")); }
    QString shortcut() const { return desktop() + QStringLiteral("/kvgroup.desktop"); }
    QString screenIni() const { return device.env.systemRoot() + QStringLiteral("/storage/screen.ini"); }

    UpdaterDevice device;
};

} // namespace

TEST_P(AnswerDeviceFilesTest, FollowTheAnswer)
{
    const DeviceFilesCase &c = GetParam();
    ScreenAnswer answer;
    answer.withScreen = c.withScreen;
    // The sizes are always in the answer; withScreen alone decides whether they apply.
    answer.physicalSize = QJsonObject{{QStringLiteral("width"), 1210}, {QStringLiteral("height"), 680},
                                      {QStringLiteral("unit"), QStringLiteral("mm")}};
    if (c.withGroup)
        answer.group = groupWith(device.server.fileUrl(QStringLiteral("member.png")));
    // A stored shortcut stays as it is; only its removal shows.
    if (c.withGroup)
        ASSERT_TRUE(QFile::remove(shortcut()));
    device.answer(answer);
    // A meta run, so no content is downloaded.
    device.schedule(UpdateSlot::Meta);

    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    // With a screen, the ini holds the answer's sizes; without one, the seeded file must be gone.
    if (c.withScreen) {
        QSettings ini(screenIni(), QSettings::IniFormat);
        EXPECT_EQ(ini.value(QStringLiteral("phyWidth")).toInt(), 1210);
        EXPECT_EQ(ini.value(QStringLiteral("phyHeight")).toInt(), 680);
        EXPECT_EQ(ini.value(QStringLiteral("phyUnit")).toString(), QStringLiteral("mm"));
    } else {
        EXPECT_FALSE(QFile::exists(screenIni()));
    }
    if (c.withGroup)
        EXPECT_EQ(readFile(shortcut()), QByteArray("[Desktop Entry]\nName=Group\n"));
    else
        EXPECT_FALSE(QFile::exists(shortcut()));
}

// All four combinations of screen and group.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerDeviceFilesTest,
                         ::testing::Values(DeviceFilesCase{"ScreenAndGroup", true, true},
                                           DeviceFilesCase{"ScreenWithoutGroup", true, false},
                                           DeviceFilesCase{"GroupWithoutScreen", false, true},
                                           DeviceFilesCase{"NeitherScreenNorGroup", false, false}),
                         [](const ::testing::TestParamInfo<DeviceFilesCase> &info) {
                             return std::string(info.param.name);
                         });
