/*
 * Brings the store's SQLite schema up to date: run_migrations sets up the connection, reads the
 * last recorded version, runs in order every named step above it and then inserts the latest
 * version as a new row of databaseVersion. A missing version table counts as version 0, so an
 * empty file runs every step from the first, while a version that cannot be read stops everything.
 * isSchemaCurrent reads the same version without writing. sqliteResultCode reduces driver errors
 * to SQLite primary codes, so that the code can tell which failures to tolerate.
 */
#include "store/migrations.h"

#include "store/storeconnection.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <vector>

namespace {

// Must equal the version of the last step: a step above it would run on every start, while only
// this number gets recorded.
constexpr int kLatestVersion = 19;
// SQLite's result code for a full disk.
constexpr int kSqliteFull = 13;

// Steps are listed in ascending version, and a step runs only when its version is above the stored
// one.
struct MigrationStep
{
    int version;
    const char *name;   // null for the versions that changed nothing
    // Executed one after another by runMigration, which stops at the first failure.
    QStringList statements;
    bool mayFail;       // steps whose failure older files are known to tolerate
};

const std::vector<MigrationStep> &migrationSteps()
{
    // Built once on first use and shared by every later call.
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

// SQLite's result code for an error in the statement itself, such as a
// table that does not exist or a column that already does.
constexpr int kSqliteError = 1;

// A null `error` is accepted everywhere in this file; the error is then only logged or dropped.
void keepError(QSqlError *error, const QSqlError &value)
{
    if (error)
        *error = value;
}

bool setUpConnection(QSqlDatabase &database, QSqlError *error)
{
    QSqlQuery query(database);
    for (const char *pragma : {"PRAGMA synchronous = EXTRA", "PRAGMA journal_mode = WAL"}) {
        if (!query.exec(QLatin1String(pragma))) {
            qCritical() << "Database setup failed" << query.lastError();
            keepError(error, query.lastError());
            return false;
        }
    }
    StoreConnection::keepJournalFiles(database);
    return true;
}

// -1 when the version cannot be read for another reason than a missing
// table: a file that is locked or unreadable for a moment must not be taken
// for an empty one, whose first step drops the content tables.
int databaseVersion(QSqlDatabase &database, QSqlError *error)
{
    QSqlQuery query(database);
    // Versions are appended as rows, so the row with the highest id is the latest record.
    if (!query.exec(QStringLiteral("SELECT version FROM databaseVersion ORDER BY id DESC LIMIT 1"))) {
        qInfo() << "get_database_version query failed" << query.lastError();
        qDebug() << query.lastQuery();
        // A missing table gives SQLite's generic statement error, taken here as version 0, which
        // makes run_migrations start at step 1.
        if (sqliteResultCode(query.lastError()) == kSqliteError)
            return 0;
        keepError(error, query.lastError());
        return -1;
    }
    // A table without rows also counts as version 0.
    if (!query.next())
        return 0;
    return query.value(QStringLiteral("version")).toInt();
}

bool recordLatestVersion(QSqlDatabase &database, QSqlError *error)
{
    QSqlQuery query(database);
    // A new row is inserted each time instead of updating one, which databaseVersion's ORDER BY id
    // DESC relies on.
    query.prepare(QStringLiteral("INSERT INTO databaseVersion (version) VALUES (?)"));
    query.addBindValue(kLatestVersion);
    const bool recorded = query.exec();
    if (!recorded) {
        qInfo() << "set_database_version query failed" << query.lastError();
        qDebug() << query.lastQuery();
        keepError(error, query.lastError());
    }
    return recorded;
}

} // namespace

int sqliteResultCode(const QSqlError &error)
{
    bool isNumber = false;
    // The QSQLITE driver reports the code as text. The extended SQLITE_IOERR_READ, 266, gives 266
    // & 0xFF = 10, SQLITE_IOERR. Text that is no number gives 0, which matches none of the codes
    // checked here.
    const int code = error.nativeErrorCode().toInt(&isNumber);
    // Extended result codes carry the primary one in their low byte.
    return isNumber ? code & 0xFF : 0;
}

bool isSchemaCurrent(QSqlDatabase database, QSqlError *error, int *version)
{
    // A closed connection hands on its open error and leaves `version` untouched.
    if (!database.isOpen()) {
        keepError(error, database.lastError());
        return false;
    }
    const int stored = databaseVersion(database, error);
    // Written even when the read failed, so in that case the caller sees -1 or 0.
    if (version)
        *version = stored;
    // Both -1 and 0 fall below the latest version, so an unreadable or empty file is never
    // reported as current.
    return stored >= kLatestVersion;
}

bool runMigration(const char *name, const QStringList &statements, QSqlDatabase database, QSqlError *error)
{
    qInfo() << "Running migration" << name;
    QSqlQuery query(database);
    // No transaction surrounds the statements, so those before a failing one stay applied.
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            qCritical() << "Migration" << name << "failed with error" << query.lastError();
            keepError(error, query.lastError());
            return false;
        }
    }
    return true;
}

bool run_migrations(QSqlDatabase database, QSqlError *error)
{
    if (!database.isOpen()) {
        qCritical() << "database is closed" << database.databaseName() << "- it could not be opened:"
                    << database.lastError().text();
        keepError(error, database.lastError());
        return false;
    }
    if (!setUpConnection(database, error))
        return false;

    const int version = databaseVersion(database, error);
    // A newer file is left as it is: nothing runs and no version is recorded.
    if (version > kLatestVersion) {
        qInfo() << "No migrations to apply";
        return true;
    }
    // An unreadable version stops here, before any step could run on it.
    if (version < 0)
        return false;

    // Each statement takes effect on its own: a step that fails midway keeps
    // what it did before the failing statement, and no version is recorded.
    bool stepRun = false;
    for (const MigrationStep &step : migrationSteps()) {
        // Versions 8 and 9 have no name and are skipped. For a stored version of 12, the steps 13
        // to 19 run.
        if (step.version <= version || !step.name)
            continue;
        // Set even for steps that then fail and are tolerated, so a full disk after them is not
        // excused below.
        stepRun = true;
        QSqlError stepError;
        if (runMigration(step.name, step.statements, database, &stepError))
            continue;
        // The steps older files are known to have half applied may fail on
        // what is already there; a locked, unwritable or damaged file must
        // not be recorded as migrated past them.
        if (!step.mayFail || sqliteResultCode(stepError) != kSqliteError) {
            keepError(error, stepError);
            return false;
        }
    }
    // Reached when every required step succeeded or no step was due. The version is recorded even
    // when it already equals the latest, so a file at 19 gets one more row of 19 on each run.
    QSqlError recordError;
    if (recordLatestVersion(database, &recordError))
        return true;
    // A full card must not keep the daemon from serving what it holds: a
    // database that is at the latest version already only misses one more
    // record of it.
    if (!stepRun && version == kLatestVersion && sqliteResultCode(recordError) == kSqliteFull) {
        qWarning() << "No room to record the database version; the database is used at version" << version;
        return true;
    }
    // Any other failure to record the version fails the run with that error, including a full disk
    // after steps ran.
    keepError(error, recordError);
    return false;
}
