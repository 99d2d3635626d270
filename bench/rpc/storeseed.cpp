/*
 * Seeds a store on disk with one product and its files, laid out as the benchmark's daemon expects
 * to find it. seedStore creates the Content, Logos and Icons directories and opens data.sqlite
 * through a named SQLite connection. It then applies the store's migrations and lets fillDatabase
 * write every row and its matching file inside one transaction. A message handler that drops debug
 * and info output is installed for the database work and restored afterwards. The daemon's
 * settings file is written last, and only after the database was filled.
 */
#include "bench/rpc/storeseed.h"

#include "store/migrations.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cstdio>

namespace {

// The separate name keeps the seed's connection from replacing Qt's default connection; seedStore
// removes it again afterwards.
const char kConnectionName[] = "bench-seed";
// Text format of the start and finish date-time columns.
const char kStoredDateTimeFormat[] = "yyyy-MM-ddThh:mm:ss.zzz";

// Returning false lets a caller print a message and fail in a single return statement.
bool fail(const QString &what)
{
    std::fprintf(stderr, "seed: %s\n", qPrintable(what));
    return false;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // True only when the file opened and every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Bytes of a stand-in file: big enough to be a real file, small enough to
// seed quickly.
QByteArray fileBytes(const QString &name, int size)
{
    // Doubles the name until it reaches size, then cuts it. For 1.m4v (5 bytes) and a size of
    // 8192, it grows to 10240 bytes and keeps the first 8192.
    QByteArray data = name.toUtf8();
    while (data.size() < size)
        data += data;
    return data.left(size);
}

// The store's migrations tell every step they run; of those only warnings
// and worse belong on the benchmark's output.
void dropChatter(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Warnings, critical and fatal messages still pass through.
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "seed: %s\n", qPrintable(text));
}

bool exec(QSqlQuery &query, const char *what)
{
    if (query.exec())
        return true;
    // The label names the table, so a failing insert can be traced to its table.
    return fail(QStringLiteral("%1: %2").arg(QLatin1String(what), query.lastError().text()));
}

bool fillDatabase(QSqlDatabase &db, const QString &dataHome, const StoreSeed &seed)
{
    const QDateTime now = QDateTime::currentDateTime();
    // A start one day back and a finish one year ahead make every content row current when the
    // daemon runs.
    const QString start = now.addDays(-1).toString(QLatin1String(kStoredDateTimeFormat));
    const QString finish = now.addYears(1).toString(QLatin1String(kStoredDateTimeFormat));

    // All inserts commit together at the end; each early return leaves the commit undone.
    if (!db.transaction())
        return fail(QStringLiteral("begin: ") + db.lastError().text());

    QSqlQuery product(db);
    product.prepare(QStringLiteral(
        "INSERT INTO productInfo (name, productCode, motivation, motivationEnd, price, priceDescription, updatedAt, "
        "showcaseCode, groupId, orderInGroup, takeawayState, priceOfferRaw) VALUES (?, ?, ?, ?, ?, ?, "
        "datetime('now','localtime'), ?, -1, -1, ?, ?)"));
    product.addBindValue(QStringLiteral("Espresso machine EX-2000 with milk frother"));
    product.addBindValue(seed.productCode);
    product.addBindValue(QStringLiteral("Save 20 % until the end of the month"));
    product.addBindValue(finish);
    product.addBindValue(129900);
    product.addBindValue(QStringLiteral("incl. VAT, free delivery"));
    product.addBindValue(seed.showcaseCode);
    product.addBindValue(0);
    product.addBindValue(QStringLiteral("{\"price\":129900,\"oldPrice\":159900}"));
    if (!exec(product, "productInfo"))
        return false;
    // The product row's id links each property row to the product.
    const QVariant productId = product.lastInsertId();

    const QString icons = dataHome + QStringLiteral("/Icons");
    // Each property writes a 2048-byte icon file and a row naming the icon without any directory;
    // a count of zero or less writes none.
    for (int i = 1; i <= seed.propertyCount; ++i) {
        const QString icon = QStringLiteral("property-%1.png").arg(i);
        if (!writeFile(icons + QLatin1Char('/') + icon, fileBytes(icon, 2048)))
            return fail(QStringLiteral("cannot write ") + icon);
        QSqlQuery property(db);
        property.prepare(
            QStringLiteral("INSERT INTO properties (name, value, icon, productInfoId) VALUES (?, ?, ?, ?)"));
        property.addBindValue(QStringLiteral("Property %1").arg(i));
        property.addBindValue(QStringLiteral("Value of property %1").arg(i));
        property.addBindValue(icon);
        property.addBindValue(productId);
        if (!exec(property, "properties"))
            return false;
    }

    const QString logos = dataHome + QStringLiteral("/Logos");
    for (int i = 1; i <= seed.logoCount; ++i) {
        const QString logo = QStringLiteral("vendor-%1.png").arg(i);
        if (!writeFile(logos + QLatin1Char('/') + logo, fileBytes(logo, 4096)))
            return fail(QStringLiteral("cannot write ") + logo);
        QSqlQuery row(db);
        // The store keeps a downloaded logo's name relative to the Logos
        // directory, with its leading slash.
        row.prepare(QStringLiteral("INSERT INTO logos (source, sourceUrl, specialOffer, showcaseCode, productCode) "
                                   "VALUES (?, ?, 0, ?, ?)"));
        row.addBindValue(QLatin1Char('/') + logo);
        row.addBindValue(QStringLiteral("https://cdn.kivara.invalid/logos/") + logo);
        row.addBindValue(seed.showcaseCode);
        row.addBindValue(seed.productCode);
        if (!exec(row, "logos"))
            return false;
    }

    const QString content = dataHome + QStringLiteral("/Content");
    for (int id = 1; id <= seed.contentCount; ++id) {
        // Files are named by id, as 1.m4v, 2.m4v and so on, and the row's source gives the name
        // with a leading slash.
        const QString name = QStringLiteral("%1.m4v").arg(id);
        const QByteArray bytes = fileBytes(name, 8192);
        if (!writeFile(content + QLatin1Char('/') + name, bytes))
            return fail(QStringLiteral("cannot write ") + name);
        QSqlQuery row(db);
        row.prepare(QStringLiteral(
            "INSERT INTO content (id, start, finish, source, checksum, showcaseCode, selfUsed, type, playorder, "
            "is_special, name) VALUES (?, ?, ?, ?, ?, ?, 1, 0, ?, 0, ?)"));
        row.addBindValue(id);
        row.addBindValue(start);
        row.addBindValue(finish);
        row.addBindValue(QLatin1Char('/') + name);
        // The checksum is the MD5 hex of the same bytes written to disk, so a check of the stored
        // file matches the row.
        row.addBindValue(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()));
        row.addBindValue(seed.showcaseCode);
        // Both the playorder column and the playorder table take the id, so the play order follows
        // the ids.
        row.addBindValue(id);
        row.addBindValue(QStringLiteral("Video %1").arg(id));
        if (!exec(row, "content"))
            return false;
        QSqlQuery order(db);
        // order is quoted because ORDER is an SQL keyword.
        order.prepare(QStringLiteral("INSERT INTO playorder ('order', contentId) VALUES (?, ?)"));
        order.addBindValue(id);
        order.addBindValue(id);
        if (!exec(order, "playorder"))
            return false;
    }

    if (!db.commit())
        return fail(QStringLiteral("commit: ") + db.lastError().text());
    return true;
}

} // namespace

bool seedStore(const QString &dataHome, const QString &configHome, const StoreSeed &seed)
{
    // mkpath also succeeds when the directory already exists.
    for (const QString &directory : {QStringLiteral("Content"), QStringLiteral("Logos"), QStringLiteral("Icons")}) {
        if (!QDir(dataHome).mkpath(directory))
            return fail(QStringLiteral("cannot make ") + directory);
    }

    bool filled = false;
    // Debug and info output from the migrations is dropped only while the database is worked on;
    // the previous handler is put back below.
    const QtMessageHandler previous = qInstallMessageHandler(dropChatter);
    {
        // The inner block destroys the QSqlDatabase handle before removeDatabase, since Qt expects
        // no handle to be alive when its connection is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kConnectionName));
        db.setDatabaseName(dataHome + QStringLiteral("/data.sqlite"));
        if (!db.open())
            return fail(QStringLiteral("cannot open data.sqlite: ") + db.lastError().text());
        // fillDatabase runs only after the migrations have built the tables; if a migration fails,
        // a line is printed and the result is false.
        filled = run_migrations(db) ? fillDatabase(db, dataHome, seed) : fail(QStringLiteral("migrations failed"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(kConnectionName));
    qInstallMessageHandler(previous);
    if (!filled)
        return false;

    // The settings file is written only once the store has been filled.
    QDir().mkpath(configHome + QStringLiteral("/Halvorn Lab"));
    QSettings settings(configHome + QStringLiteral("/Halvorn Lab/Kivara Service.conf"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("productCode"), seed.productCode);
    settings.setValue(QStringLiteral("showcaseCode"), seed.showcaseCode);
    settings.setValue(QStringLiteral("wifiNetwork"), QStringLiteral("Shop"));
    // sync forces the write, so that status reports any error from writing the file.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return fail(QStringLiteral("cannot write the settings file"));
    return true;
}
