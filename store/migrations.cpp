#include "store/migrations.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <vector>

namespace {

constexpr int kLatestVersion = 19;

struct MigrationStep
{
    int version;
    const char *name;   // null for the versions that changed nothing
    QStringList statements;
    bool mayFail;       // steps whose failure older files are known to tolerate
};

const std::vector<MigrationStep> &migrationSteps()
{
    static const std::vector<MigrationStep> steps = {
        {1, "initial",
         {QStringLiteral("DROP TABLE IF EXISTS productInfo"),
          QStringLiteral("CREATE TABLE productInfo (id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT NULL,"
                         "productCode TEXT NOT NULL,motivation TEXT,motivationEnd DATETIME,price INTEGER NOT NULL,"
                         "priceDescription TEXT NOT NULL,updatedAt DATETIME NOT NULL)"),
          QStringLiteral("DROP TABLE IF EXISTS content"),
          QStringLiteral("CREATE TABLE content (id INTEGER PRIMARY KEY ASC NOT NULL,start DATETIME NOT NULL,"
                         "finish DATETIME NOT NULL,source TEXT NOT NULL,checksum TEXT NOT NULL)"),
          QStringLiteral("DROP TABLE IF EXISTS logos"),
          QStringLiteral("CREATE TABLE logos (id INTEGER PRIMARY KEY ASC NOT NULL,source TEXT NOT NULL,"
                         "sourceUrl TEXT NOT NULL,start DATETIME,finish DATETIME,specialOffer BOOLEAN DEFAULT FALSE)"),
          QStringLiteral("DROP TABLE IF EXISTS properties"),
          QStringLiteral("CREATE TABLE properties (id INTEGER PRIMARY KEY ASC NOT NULL,name TEXT NOT NULL,"
                         "value TEXT NOT NULL,productInfoId INTEGER NOT NULL,"
                         "FOREIGN KEY(productInfoId) REFERENCES productInfo(id))"),
          QStringLiteral("CREATE TABLE databaseVersion (id INTEGER PRIMARY KEY ASC NOT NULL,version INTEGER)")},
         false},
        {2, "events",
         {QStringLiteral("DROP TABLE IF EXISTS events"),
          QStringLiteral("CREATE TABLE events (id INTEGER PRIMARY KEY ASC NOT NULL,eventType TEXT NOT NULL,"
                         "contentId INTEGER DEFAULT 0,created DATETIME DEFAULT (datetime('now','localtime')))")},
         false},
        {3, "showcase_code",
         {QStringLiteral("ALTER TABLE content ADD COLUMN showcaseCode TEXT"),
          QStringLiteral("ALTER TABLE logos ADD COLUMN showcaseCode TEXT"),
          QStringLiteral("ALTER TABLE productInfo ADD COLUMN showcaseCode TEXT")},
         false},
        {4, "group",
         {QStringLiteral("DROP TABLE IF EXISTS groupp"),
          QStringLiteral("CREATE TABLE groupp (id INTEGER PRIMARY KEY ASC NOT NULL,name TEXT NOT NULL)"),
          QStringLiteral("ALTER TABLE productInfo ADD COLUMN groupId INTEGER REFERENCES groupp(id)")},
         false},
        {5, "order_in_group", {QStringLiteral("ALTER TABLE productInfo ADD COLUMN orderInGroup INTEGER")}, false},
        {6, "main_computer", {QStringLiteral("ALTER TABLE content ADD COLUMN selfUsed BOOLEAN DEFAULT 1")}, false},
        {7, "commands",
         {QStringLiteral("CREATE TABLE commands (id TEXT PRIMARY KEY ASC NOT NULL,name TEXT NOT NULL,"
                         "param TEXT NOT NULL,done BOOLEAN DEFAULT 0,status TEXT DEFAULT 'NO STATUS',details TEXT )")},
         false},
        {8, nullptr, {}, false},
        {9, nullptr, {}, false},
        {10, "content_types",
         {QStringLiteral("ALTER TABLE content ADD COLUMN type INTEGER NOT NULL DEFAULT 0"),
          QStringLiteral("ALTER TABLE content ADD COLUMN playorder INTEGER NOT NULL DEFAULT 0")},
         true},
        {11, "property_icons", {QStringLiteral("ALTER TABLE properties ADD COLUMN icon TEXT DEFAULT ''")}, true},
        {12, "special_offers_by_product", {QStringLiteral("ALTER TABLE logos ADD COLUMN productCode TEXT")}, true},
        {13, "special_content",
         {QStringLiteral("ALTER TABLE content ADD COLUMN is_special BOOLEAN NOT NULL DEFAULT 0")},
         false},
        {14, "add_name", {QStringLiteral("ALTER TABLE content ADD COLUMN name TEXT DEFAULT ''")}, false},
        {15, "nonuniform_playorder",
         {QStringLiteral("CREATE TABLE playorder ('order' INTEGER NOT NULL, contentId INTEGER NOT NULL )")},
         false},
        {16, "takeaway_state",
         {QStringLiteral("ALTER TABLE productInfo ADD COLUMN takeawayState INTEGER DEFAULT -1")},
         false},
        {17, "priceoffer_state", {QStringLiteral("ALTER TABLE productInfo ADD COLUMN priceOfferRaw TEXT")}, false},
        {18, "herofeatures_state",
         {QStringLiteral("DROP TABLE IF EXISTS herofeatures"),
          QStringLiteral("CREATE TABLE herofeatures (id INTEGER PRIMARY KEY ASC NOT NULL,name TEXT NOT NULL,"
                         "description TEXT,icon TEXT NOT NULL,contentId INTEGER DEFAULT 0,"
                         "productInfoId INTEGER NOT NULL,FOREIGN KEY(productInfoId) REFERENCES productInfo(id))")},
         false},
        {19, "update_slots",
         {QStringLiteral("CREATE TABLE updateSlots (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         "scheduleAt INTEGER NOT NULL,type INTEGER NOT NULL,'group' INTEGER NOT NULL )")},
         false},
    };
    return steps;
}

bool setUpConnection(QSqlDatabase &database)
{
    QSqlQuery query(database);
    for (const char *pragma : {"PRAGMA synchronous = EXTRA", "PRAGMA journal_mode = WAL"}) {
        if (!query.exec(QLatin1String(pragma))) {
            qCritical() << "Database setup failed" << query.lastError();
            return false;
        }
    }
    return true;
}

int databaseVersion(QSqlDatabase &database)
{
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("SELECT version FROM databaseVersion ORDER BY id DESC LIMIT 1"))) {
        qInfo() << "get_database_version query failed" << query.lastError();
        qDebug() << query.lastQuery();
        return 0;
    }
    if (!query.next())
        return 0;
    return query.value(QStringLiteral("version")).toInt();
}

bool recordLatestVersion(QSqlDatabase &database)
{
    QSqlQuery query(database);
    query.prepare(QStringLiteral("INSERT INTO databaseVersion (version) VALUES (?)"));
    query.addBindValue(kLatestVersion);
    const bool recorded = query.exec();
    if (!recorded) {
        qInfo() << "set_database_version query failed" << query.lastError();
        qDebug() << query.lastQuery();
    }
    return recorded;
}

} // namespace

bool runMigration(const char *name, const QStringList &statements, QSqlDatabase database)
{
    qInfo() << "Running migration" << name;
    QSqlQuery query(database);
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            qCritical() << "Migration" << name << "failed with error" << query.lastError();
            return false;
        }
    }
    return true;
}

bool run_migrations(QSqlDatabase database)
{
    if (!database.isOpen()) {
        qCritical() << "database is closed";
        return false;
    }
    if (!setUpConnection(database))
        return false;

    const int version = databaseVersion(database);
    if (version > kLatestVersion) {
        qInfo() << "No migrations to apply";
        return true;
    }
    if (version < 0)
        return false;

    // Each statement takes effect on its own: a step that fails midway keeps
    // what it did before the failing statement, and no version is recorded.
    for (const MigrationStep &step : migrationSteps()) {
        if (step.version <= version || !step.name)
            continue;
        if (!runMigration(step.name, step.statements, database) && !step.mayFail)
            return false;
    }
    return recordLatestVersion(database);
}
