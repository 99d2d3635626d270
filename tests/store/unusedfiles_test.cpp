// Which files of the Content, Logos and Icons directories the store removes
// as unused, on a screen and on a main computer, and that it removes the
// oldest first when it only has to make room.

#include "tests/store/contenttestsupport.h"
#include "tests/support/scratchmount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStorageInfo>

#include <ostream>

using namespace contenttest;

namespace {

const char kOpen[] = "2000-01-01T00:00:00.000";
const char kFuture[] = "2099-12-31T00:00:00.000";
const char kPast[] = "2001-01-01T00:00:00.000";

// One entry of the scene below the data home, and whether it stays on a
// screen and on a main computer.
struct Expectation
{
    const char *path;
    bool keptOnScreen;
    bool keptOnMain;
};

const Expectation kScene[] = {
    {"Content/900.m4v", false, false},                 // no row names it
    {"Content/1.m4v", true, true},                     // played
    {"Content/2.m4v", false, false},                   // played, its window has ended
    {"Content/3.m4v", false, true},                    // not played here, shared by a main computer
    {"Content/4.m4v", false, false},                   // not played, its window has ended
    {"Content/template_5/states/Connected.qml", true, true}, // the template shown
    {"Content/template_5.zip", true, true},            // ... and the archive that tells it is stored
    {"Content/template_6.zip", false, true},           // a template only shared
    {"Content/7.m4v", false, false},                   // a row of another showcase
    {"Content/8.m4v", true, true},                     // not in the rotation, shown by a hero feature
    {"Content/12.m4v", true, true},                    // named by the last answer, whatever its window
    {"Content/10.m4v.part", true, true},               // a download under way
    {"Content/template_11.unpacking/a.qml", true, true}, // an unpacking's staging, the start-up's to clear
    {"Content/template_13.previous/a.qml", true, true},  // a template set aside while its successor goes in
    {"Logos/old.png", false, false},                   // no logo row names it
    {"Logos/shown.png", true, true},
    {"Icons/old.png", false, false},                   // no product names it
    {"Icons/property.png", true, true},
    {"Icons/feature.png", true, true},
};

// The ids the update run selected from the last answer.
const QList<int> kNamed{1, 12};

struct RoleCase
{
    const char *name;
    bool mainComputer;
    QStringList rowsLeft;
    // The data home named relative to the working directory, as
    // XDG_DATA_HOME may name it.
    bool relativeDataHome = false;
};

void PrintTo(const RoleCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnusedFilesTest : public ::testing::TestWithParam<RoleCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        store.setShowcaseCode(QStringLiteral("SC1"));
        store.setProductCode(QStringLiteral("P1"));
    }

    QString pathOf(const char *relative) const { return env.dataHome() + QLatin1Char('/') + QLatin1String(relative); }

    void addRow(int id, const char *source, const char *finish, int selfUsed, int type = kivara::ContentType::VIDEO,
                const char *showcase = "SC1")
    {
        Row row;
        row.id = id;
        row.source = QLatin1String(source);
        row.start = QLatin1String(kOpen);
        row.finish = QLatin1String(finish);
        row.selfUsed = selfUsed;
        row.type = type;
        row.showcase = QLatin1String(showcase);
        insertRow(row);
    }

    void seedScene()
    {
        for (const Expectation &entry : kScene)
            ASSERT_TRUE(writeFile(pathOf(entry.path), QByteArray(1000, 'x'))) << entry.path;
        addRow(1, "/1.m4v", kFuture, 1);
        addRow(2, "/2.m4v", kPast, 1);
        addRow(3, "/3.m4v", kFuture, 0);
        addRow(4, "/4.m4v", kPast, 0);
        addRow(5, "/template_5/", kFuture, 1, kivara::ContentType::TEMPLATE);
        addRow(6, "/template_6/", kFuture, 0, kivara::ContentType::TEMPLATE);
        addRow(7, "/7.m4v", kFuture, 1, kivara::ContentType::VIDEO, "OTHER");
        addRow(8, "/8.m4v", kFuture, 0);
        addRow(12, "/12.m4v", kPast, 0);
        insertPlayorder(1, 0);
        insertPlayorder(5, 1);
        ASSERT_TRUE(exec(QStringLiteral("INSERT INTO logos (source, sourceUrl, specialOffer, showcaseCode, "
                                        "productCode) VALUES ('/shown.png', 'http://h/shown.png', 0, 'SC1', 'P1')")));

        kivara::ProductInfo info;
        info.name = "Phone";
        info.productCode = "P1";
        kivara::ProductProperty property;
        property.name = "Screen";
        property.icon = "http://h/icons/property.png";
        info.properties.push_back(property);
        kivara::ProductFeature feature;
        feature.name = "Camera";
        feature.icon = "http://h/icons/feature.png";
        feature.content.push_back(item(8, kivara::ContentType::VIDEO));
        info.features.push_back(feature);
        store.setProductInfo(info);
    }

    TestEnvironment env;
    DataManager store;
};

TEST_P(UnusedFilesTest, removesWhatNothingPlaysShowsOrShares)
{
    const RoleCase &c = GetParam();
    const QString workingDirectory = QDir::currentPath();
    struct Restore
    {
        QString path;
        ~Restore() { QDir::setCurrent(path); }
    } restore{workingDirectory};
    if (c.relativeDataHome) {
        ASSERT_TRUE(QDir::setCurrent(env.root()));
        env.setEnv("XDG_DATA_HOME", QDir(env.root()).relativeFilePath(env.dataHome()));
    }
    store.setMainComputer(c.mainComputer);
    ASSERT_NO_FATAL_FAILURE(seedScene());
    QSignalSpy changed(&store, &DataManager::contentChanged);

    const DataManager::RemovedFiles removed = store.removeUnusedFiles(-1, kNamed);

    int expectedCount = 0;
    for (const Expectation &entry : kScene) {
        const bool kept = c.mainComputer ? entry.keptOnMain : entry.keptOnScreen;
        EXPECT_EQ(QFileInfo::exists(pathOf(entry.path)), kept) << entry.path;
        if (!kept)
            ++expectedCount; // each removed entry of the scene is a file of its own directory
    }
    EXPECT_EQ(removed.count, expectedCount);
    EXPECT_EQ(removed.bytes, qint64(expectedCount) * 1000);
    // No row is left naming a removed file.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content ORDER BY id")), c.rowsLeft);
    EXPECT_EQ(changed.count(), 1);

    // What stays is what is used: a second pass finds nothing.
    const DataManager::RemovedFiles again = store.removeUnusedFiles(-1, kNamed);
    EXPECT_EQ(again.count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, UnusedFilesTest,
    ::testing::Values(RoleCase{"screen", false, {"1", "5", "8", "12"}},
                      RoleCase{"mainComputer", true, {"1", "3", "5", "6", "8", "12"}},
                      RoleCase{"screenWithARelativeDataHome", false, {"1", "5", "8", "12"}, true}),
    [](const ::testing::TestParamInfo<RoleCase> &info) { return std::string(info.param.name); });

// The rotation that plays while a new list waits for its first video keeps
// its files; once the new list plays, on a screen, they go.
TEST(UnusedFilesRotationTest, previousRotationStaysUntilTheNewOnePlays)
{
    TestEnvironment env;
    ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
    DataManager store;
    store.setShowcaseCode(QStringLiteral("SC1"));
    for (int id : {1, 2}) {
        ASSERT_TRUE(writeFile(store.contentDirectory() + QStringLiteral("/%1.m4v").arg(id)));
        Row row;
        row.id = id;
        row.source = QStringLiteral("/%1.m4v").arg(id);
        row.checksum = md5Hex("x");
        row.start = QLatin1String(kOpen);
        row.finish = QLatin1String(kFuture);
        insertRow(row);
        insertPlayorder(id, id - 1);
    }
    std::vector<kivara::Content> list;
    QList<DataManager::SelectedContent> selected;
    for (int id : {21, 22}) {
        kivara::Content video = item(id, kivara::ContentType::VIDEO, md5Hex("new"));
        video.start = "2000-01-01T00:00:00";
        video.finish = "2099-12-31T00:00:00";
        list.push_back(video);
        selected.append({video, DataManager::SelfUsed, false});
    }
    bool replaced = true;
    store.applyContentSelection(list, selected, list, &replaced);
    ASSERT_FALSE(replaced);

    EXPECT_EQ(store.removeUnusedFiles(-1, {21, 22}).count, 0);
    EXPECT_TRUE(QFileInfo::exists(store.contentDirectory() + QStringLiteral("/1.m4v")));
    EXPECT_TRUE(QFileInfo::exists(store.contentDirectory() + QStringLiteral("/2.m4v")));

    ASSERT_TRUE(store.addContent(list.front(), store.contentDirectory() + QStringLiteral("/21.m4v"),
                                 DataManager::SelfUsed));
    ASSERT_TRUE(writeFile(store.contentDirectory() + QStringLiteral("/21.m4v"), "new"));
    ASSERT_TRUE(store.replaceRotation(list, list));
    EXPECT_EQ(store.removeUnusedFiles(-1, {21, 22}).count, 2);
    EXPECT_FALSE(QFileInfo::exists(store.contentDirectory() + QStringLiteral("/1.m4v")));
    EXPECT_TRUE(QFileInfo::exists(store.contentDirectory() + QStringLiteral("/21.m4v")));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content ORDER BY id")), QStringList{"21"});
}

// Making room takes the oldest unused files, and only as many as the room
// asks for.
TEST(UnusedFilesRoomTest, makingRoomRemovesTheOldestFirst)
{
    TestEnvironment env;
    ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
    DataManager store;
    const QString content = store.contentDirectory();
    const ScratchMount card(content, "size=1m,mode=0700");
    if (!card.isMounted())
        GTEST_SKIP() << "no tmpfs to be had: " << card.error().toStdString();

    const QDateTime base = QDateTime::currentDateTime().addDays(-10);
    const QStringList names{"newest.m4v", "oldest.m4v", "middle.m4v"};
    const QList<int> ageDays{1, 3, 2};
    for (int i = 0; i < names.size(); ++i) {
        const QString path = content + QLatin1Char('/') + names.at(i);
        ASSERT_TRUE(writeFile(path, QByteArray(256 * 1024, 'x')));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(base.addDays(-ageDays.at(i)), QFileDevice::FileModificationTime));
    }
    const qint64 free = QStorageInfo(content).bytesAvailable();

    // Room for one more file than is free: the oldest goes.
    const DataManager::RemovedFiles removed = store.removeUnusedFiles(free + 100 * 1024);

    EXPECT_EQ(removed.count, 1);
    EXPECT_FALSE(QFileInfo::exists(content + QStringLiteral("/oldest.m4v")));
    EXPECT_TRUE(QFileInfo::exists(content + QStringLiteral("/middle.m4v")));
    EXPECT_TRUE(QFileInfo::exists(content + QStringLiteral("/newest.m4v")));

    // Room for exactly one file more: one goes, the next oldest.
    const qint64 freeNow = QStorageInfo(content).bytesAvailable();
    EXPECT_EQ(store.removeUnusedFiles(freeNow + 256 * 1024).count, 1);
    EXPECT_FALSE(QFileInfo::exists(content + QStringLiteral("/middle.m4v")));
    EXPECT_TRUE(QFileInfo::exists(content + QStringLiteral("/newest.m4v")));

    // Room that is there already costs nothing.
    EXPECT_EQ(store.removeUnusedFiles(1024).count, 0);
}

} // namespace
