#include "tests/store/databaseconnection.h"
#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "store/migrations.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>

#include <functional>
#include <map>
#include <gtest/gtest.h>

namespace {

// Columns of every table at version 19 as SQLite reports them
// (PRAGMA table_info): name, declared type, NOT NULL, default, primary key.
const std::map<QString, QStringList> &expectedSchema()
{
    static const std::map<QString, QStringList> schema = {
        {QStringLiteral("productInfo"),
         {"id|INTEGER|0||1", "name|TEXT|1||0", "productCode|TEXT|1||0", "motivation|TEXT|0||0",
          "motivationEnd|DATETIME|0||0", "price|INTEGER|1||0", "priceDescription|TEXT|1||0",
          "updatedAt|DATETIME|1||0", "showcaseCode|TEXT|0||0", "groupId|INTEGER|0||0", "orderInGroup|INTEGER|0||0",
          "takeawayState|INTEGER|0|-1|0", "priceOfferRaw|TEXT|0||0"}},
        {QStringLiteral("content"),
         {"id|INTEGER|1||1", "start|DATETIME|1||0", "finish|DATETIME|1||0", "source|TEXT|1||0",
          "checksum|TEXT|1||0", "showcaseCode|TEXT|0||0", "selfUsed|BOOLEAN|0|1|0", "type|INTEGER|1|0|0",
          "playorder|INTEGER|1|0|0", "is_special|BOOLEAN|1|0|0", "name|TEXT|0|''|0"}},
        {QStringLiteral("logos"),
         {"id|INTEGER|1||1", "source|TEXT|1||0", "sourceUrl|TEXT|1||0", "start|DATETIME|0||0",
          "finish|DATETIME|0||0", "specialOffer|BOOLEAN|0|FALSE|0", "showcaseCode|TEXT|0||0",
          "productCode|TEXT|0||0"}},
        {QStringLiteral("properties"),
         {"id|INTEGER|1||1", "name|TEXT|1||0", "value|TEXT|1||0", "productInfoId|INTEGER|1||0",
          "icon|TEXT|0|''|0"}},
        {QStringLiteral("databaseVersion"), {"id|INTEGER|1||1", "version|INTEGER|0||0"}},
        {QStringLiteral("events"),
         {"id|INTEGER|1||1", "eventType|TEXT|1||0", "contentId|INTEGER|0|0|0",
          "created|DATETIME|0|datetime('now','localtime')|0"}},
        {QStringLiteral("groupp"), {"id|INTEGER|1||1", "name|TEXT|1||0"}},
        {QStringLiteral("commands"),
         {"id|TEXT|1||1", "name|TEXT|1||0", "param|TEXT|1||0", "done|BOOLEAN|0|0|0",
          "status|TEXT|0|'NO STATUS'|0", "details|TEXT|0||0"}},
        {QStringLiteral("playorder"), {"order|INTEGER|1||0", "contentId|INTEGER|1||0"}},
        {QStringLiteral("herofeatures"),
         {"id|INTEGER|1||1", "name|TEXT|1||0", "description|TEXT|0||0", "icon|TEXT|1||0",
          "contentId|INTEGER|0|0|0", "productInfoId|INTEGER|1||0"}},
        {QStringLiteral("updateSlots"),
         {"id|INTEGER|0||1", "scheduleAt|INTEGER|1||0", "type|INTEGER|1||0", "group|INTEGER|1||0"}},
    };
    return schema;
}

// Old schemas as earlier releases of the daemon left them.
void buildVersion7(const Connection &db)
{
    db.exec("CREATE TABLE productInfo (id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL,productCode TEXT NOT "
            "NULL,motivation TEXT,motivationEnd DATETIME,price INTEGER NOT NULL,priceDescription TEXT NOT NULL,"
            "updatedAt DATETIME NOT NULL, showcaseCode TEXT, groupId INTEGER REFERENCES groupp(id), orderInGroup "
            "INTEGER)");
    db.exec("CREATE TABLE content (id INTEGER PRIMARY KEY ASC NOT NULL,start DATETIME NOT NULL,finish DATETIME NOT "
            "NULL,source TEXT NOT NULL,checksum TEXT NOT NULL, showcaseCode TEXT, selfUsed BOOLEAN DEFAULT 1)");
    db.exec("CREATE TABLE logos (id INTEGER PRIMARY KEY ASC NOT NULL,source TEXT NOT NULL,sourceUrl TEXT NOT NULL,"
            "start DATETIME,finish DATETIME,specialOffer BOOLEAN DEFAULT FALSE, showcaseCode TEXT)");
    db.exec("CREATE TABLE properties (id INTEGER PRIMARY KEY ASC NOT NULL,name TEXT NOT NULL,value TEXT NOT NULL,"
            "productInfoId INTEGER NOT NULL,FOREIGN KEY(productInfoId) REFERENCES productInfo(id))");
    db.exec("CREATE TABLE databaseVersion (id INTEGER PRIMARY KEY ASC NOT NULL,version INTEGER)");
    db.exec("CREATE TABLE events (id INTEGER PRIMARY KEY ASC NOT NULL,eventType TEXT NOT NULL,contentId INTEGER "
            "DEFAULT 0,created DATETIME DEFAULT (datetime('now','localtime')))");
    db.exec("CREATE TABLE groupp (id INTEGER PRIMARY KEY ASC NOT NULL,name TEXT NOT NULL)");
    db.exec("CREATE TABLE commands (id TEXT PRIMARY KEY ASC NOT NULL,name TEXT NOT NULL,param TEXT NOT NULL,done "
            "BOOLEAN DEFAULT 0,status TEXT DEFAULT 'NO STATUS',details TEXT )");
    db.exec("INSERT INTO content (id, start, finish, source, checksum, showcaseCode) "
            "VALUES (41, '2019-01-01T00:00:00.000', '2030-01-01T00:00:00.000', '/41.m4v', 'abc', 'S1')");
}

void buildVersion12(const Connection &db)
{
    buildVersion7(db);
    db.exec("ALTER TABLE content ADD COLUMN type INTEGER NOT NULL DEFAULT 0");
    db.exec("ALTER TABLE content ADD COLUMN playorder INTEGER NOT NULL DEFAULT 0");
    db.exec("ALTER TABLE properties ADD COLUMN icon TEXT DEFAULT ''");
    db.exec("ALTER TABLE logos ADD COLUMN productCode TEXT");
}

void recordVersions(const Connection &db, const QList<int> &versions)
{
    for (int version : versions)
        db.exec(QStringLiteral("INSERT INTO databaseVersion (version) VALUES (%1)").arg(version));
}

// A file at version 19 made by the migration itself.
void buildMigrated(const QString &path, int extraVersion)
{
    {
        Connection db(path);
        ASSERT_TRUE(run_migrations(db.database()));
    }
    if (extraVersion > 0) {
        Connection db(path);
        recordVersions(db, {extraVersion});
    }
}

struct FixtureCase
{
    const char *name;
    std::function<void(const QString &path)> build;
    bool result;
    QList<int> versionsAfter;   // the rows of databaseVersion afterwards
    int migrationsRun;          // "Running migration" lines
    QStringList criticalPieces; // a critical line with these pieces, if any
    const char *infoLine;       // an info line, if any
};

void PrintTo(const FixtureCase &c, std::ostream *os) { *os << c.name; }

class MigrationFixtures : public ::testing::TestWithParam<FixtureCase>
{
};

TEST_P(MigrationFixtures, reachesVersion)
{
    const FixtureCase &fixture = GetParam();
    TestEnvironment env;
    const QString path = env.databasePath();
    fixture.build(path);

    int seedRowsBefore = 0;
    {
        Connection db(path);
        seedRowsBefore = db.scalar("SELECT count(*) FROM content").toInt();
    }

    LogCapture log;
    bool result = false;
    {
        Connection db(path);
        result = run_migrations(db.database());
    }
    EXPECT_EQ(result, fixture.result);

    Connection inspector(path);
    EXPECT_EQ(inspector.versions(), fixture.versionsAfter);
    EXPECT_EQ(log.count(QtInfoMsg, {"Running migration"}), fixture.migrationsRun);
    if (!fixture.criticalPieces.isEmpty())
        EXPECT_TRUE(log.contains(QtCriticalMsg, fixture.criticalPieces));
    if (fixture.infoLine)
        EXPECT_TRUE(log.contains(QtInfoMsg, {fixture.infoLine}));

    if (fixture.result) {
        for (const auto &[table, columns] : expectedSchema())
            EXPECT_EQ(inspector.columns(table), columns) << table.toStdString();
        // Rows of the old file survive the migration.
        EXPECT_EQ(inspector.scalar("SELECT count(*) FROM content").toInt(), seedRowsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, MigrationFixtures,
    ::testing::Values(
        FixtureCase{"version7",
                    [](const QString &path) {
                        Connection db(path);
                        buildVersion7(db);
                        recordVersions(db, {1, 7});
                    },
                    true, {1, 7, 19}, 10, {}, nullptr},
        FixtureCase{"version9",
                    [](const QString &path) {
                        Connection db(path);
                        buildVersion7(db);
                        recordVersions(db, {7, 9});
                    },
                    true, {7, 9, 19}, 10, {}, nullptr},
        FixtureCase{"version9WithContentTypes",
                    [](const QString &path) {
                        Connection db(path);
                        buildVersion7(db);
                        db.exec("ALTER TABLE content ADD COLUMN type INTEGER NOT NULL DEFAULT 0");
                        db.exec("ALTER TABLE content ADD COLUMN playorder INTEGER NOT NULL DEFAULT 0");
                        recordVersions(db, {9});
                    },
                    true, {9, 19}, 10, {"Migration", "content_types", "failed with error"}, nullptr},
        FixtureCase{"version12WithSpecial",
                    [](const QString &path) {
                        Connection db(path);
                        buildVersion12(db);
                        db.exec("ALTER TABLE content ADD COLUMN is_special BOOLEAN NOT NULL DEFAULT 0");
                        recordVersions(db, {12});
                    },
                    false, {12}, 1, {"Migration", "special_content", "failed with error"}, nullptr},
        FixtureCase{"version19", [](const QString &path) { buildMigrated(path, 0); }, true, {19, 19}, 0, {},
                    nullptr},
        FixtureCase{"version20", [](const QString &path) { buildMigrated(path, 20); }, true, {19, 20}, 0, {},
                    "No migrations to apply"}),
    [](const ::testing::TestParamInfo<FixtureCase> &info) { return std::string(info.param.name); });

TEST(Migrations, freshFileGetsTheWholeSchemaInWalMode)
{
    TestEnvironment env;
    LogCapture log;
    ASSERT_TRUE(env.openDefaultDatabase(run_migrations));

    // The version read fails on an empty file and is only logged.
    EXPECT_TRUE(log.contains(QtInfoMsg, {"get_database_version query failed"}));
    EXPECT_EQ(log.count(QtInfoMsg, {"Running migration"}), 17);
    EXPECT_EQ(log.count(QtCriticalMsg, {}), 0);

    Connection inspector(env.databasePath());
    QStringList expectedTables;
    for (const auto &entry : expectedSchema())
        expectedTables << entry.first;
    expectedTables.sort();
    EXPECT_EQ(inspector.tables(), expectedTables);
    for (const auto &[table, columns] : expectedSchema())
        EXPECT_EQ(inspector.columns(table), columns) << table.toStdString();
    EXPECT_EQ(inspector.versions(), QList<int>{19});
    EXPECT_EQ(inspector.scalar("PRAGMA journal_mode").toString(), QStringLiteral("wal"));
    // No index besides those of the primary keys.
    EXPECT_EQ(inspector.scalar("SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL").toInt(), 0);
}

TEST(Migrations, closedConnectionIsRefused)
{
    TestEnvironment env;
    LogCapture log;
    QSqlDatabase closed = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("closed"));
    closed.setDatabaseName(env.databasePath());
    EXPECT_FALSE(run_migrations(closed));
    EXPECT_TRUE(log.contains(QtCriticalMsg, {"database is closed"}));
    EXPECT_FALSE(QFile::exists(env.databasePath()));
    closed = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("closed"));
}

TEST(Migrations, failedStepKeepsEarlierStepsAndWritesNoVersion)
{
    // A half-migrated file whose step 14 column already exists: steps 10 to 13
    // stay applied, the run stops at 14 and no version is recorded.
    TestEnvironment env;
    {
        Connection db(env.databasePath());
        buildVersion7(db);
        db.exec("ALTER TABLE content ADD COLUMN name TEXT DEFAULT ''");
        recordVersions(db, {9});
    }
    LogCapture log;
    {
        Connection db(env.databasePath());
        EXPECT_FALSE(run_migrations(db.database()));
    }
    Connection inspector(env.databasePath());
    EXPECT_EQ(inspector.versions(), QList<int>{9});
    EXPECT_TRUE(inspector.columns("content").contains("is_special|BOOLEAN|1|0|0"));
    EXPECT_FALSE(inspector.tables().contains("playorder"));
    EXPECT_TRUE(log.contains(QtCriticalMsg, {"Migration", "add_name", "failed with error"}));
}

// Overwrites the first page of `table`'s b-tree with bytes SQLite cannot read.
void damageTablePage(const QString &path, const QString &table)
{
    qint64 page = 0;
    qint64 pageSize = 0;
    {
        Connection db(path);
        page = db.scalar(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = '%1'").arg(table)).toLongLong();
        pageSize = db.scalar(QStringLiteral("PRAGMA page_size")).toLongLong();
    }
    ASSERT_GT(page, 1);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek((page - 1) * pageSize));
    ASSERT_EQ(file.write(QByteArray(int(pageSize), '\xff')), pageSize);
}

struct FailureCase
{
    const char *name;
    std::function<void(const QString &path)> build;
    QString connectOptions;
    int resultCode;             // SQLite's code reported for the failing statement
    int migrationsRun;          // "Running migration" lines
    QList<int> versionsAfter;   // the rows of databaseVersion afterwards, when readable
};

// A failure of the file itself (not of a statement) stops the run where it
// happens and is reported to the caller, which decides what becomes of the
// file; nothing is taken for an empty or half-migrated database.
TEST(Migrations, failureOfTheFileStopsTheRunAndIsReported)
{
    const FailureCase cases[] = {
        {"not a database",
         [](const QString &path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write(QByteArray(4096, 'x'));
         },
         QString(), 26, 0, {}},
        {"unreadable version table",
         [](const QString &path) {
             buildMigrated(path, 0);
             Connection(path).exec("INSERT INTO content (id, start, finish, source, checksum) "
                                   "VALUES (41, '2019-01-01T00:00:00', '2030-01-01T00:00:00', '/41.m4v', 'abc')");
             damageTablePage(path, QStringLiteral("databaseVersion"));
         },
         QString(), 11, 0, {}},
        {"read-only connection on version 9",
         [](const QString &path) {
             Connection db(path);
             db.exec("PRAGMA journal_mode = WAL");
             buildVersion7(db);
             recordVersions(db, {9});
         },
         QStringLiteral("QSQLITE_OPEN_READONLY"), 8, 1, {9}},
        // Only a full disk may keep the version unrecorded at the latest
        // version; a file that cannot be written for another reason fails.
        {"read-only connection at the latest version", [](const QString &path) { buildMigrated(path, 0); },
         QStringLiteral("QSQLITE_OPEN_READONLY"), 8, 0, {19}},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment env;
        c.build(env.databasePath());
        if (::testing::Test::HasFatalFailure())
            return;

        LogCapture log;
        bool result = true;
        QSqlError error;
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(env.databasePath());
            db.setConnectOptions(c.connectOptions);
            ASSERT_TRUE(db.open());
            result = run_migrations(db, &error);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);

        EXPECT_FALSE(result);
        EXPECT_EQ(sqliteResultCode(error), c.resultCode) << error.text().toStdString();
        EXPECT_EQ(log.count(QtInfoMsg, {"Running migration"}), c.migrationsRun);
        if (c.resultCode == 11) {
            // The content tables were not dropped as those of an empty file.
            Connection inspector(env.databasePath());
            EXPECT_EQ(inspector.scalar("SELECT count(*) FROM content").toInt(), 1);
        }
        if (!c.versionsAfter.isEmpty())
            EXPECT_EQ(Connection(env.databasePath()).versions(), c.versionsAfter);
    }
}

} // namespace
