// Vendor and special-offer logos of the products (table logos).

#include "store/datamanagerprivate.h"

#include "common/log/loggedurl.h"
#include "store/replacefile.h"
#include "store/sqlhelpers.h"
#include "store/storeconnection.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

using SqlHelpers::boundText;
using SqlHelpers::logQueryFailure;
// A special offer's period is stored as the server's wall-clock time, NULL
// when empty or unreadable.
using SqlHelpers::storedServerDateTimeOrNull;

QString DataManagerPrivate::logoProduct(const QString &productCode) const
{
    return productCode.isEmpty() ? this->productCode() : productCode;
}

// Returns true when the logo's image must be downloaded. That is the case when there is no row yet
// for this URL and product (a row is added with an empty source), when the row's source is still
// empty, or when the row names a file that is gone. It returns false when the file is in place,
// and also when the lookup itself fails, so a failed lookup starts no download.
bool DataManagerPrivate::saveLogoInfo(const kivara::Logo &logo, const QString &productCode)
{
    StoreLock lock;
    const QString product = logoProduct(productCode);

    QSqlQuery query(database());
    // The lookup is keyed by URL and product together, so the same URL used by another product is
    // a separate row with its own showcase and window.
    query.prepare(QStringLiteral("SELECT l.id, l.source FROM logos l WHERE l.sourceUrl = :sourceUrl AND "
                                 "l.productCode = :productCode"));
    query.bindValue(QStringLiteral(":sourceUrl"), QString::fromStdString(logo.source));
    query.bindValue(QStringLiteral(":productCode"), boundText(product));
    if (!query.exec()) {
        logQueryFailure("saveLogoInfo query failed", query);
        return false;
    }
    if (!query.next()) {
        // finish() ends this read before addLogo or updateLogo prepares its own statement on the
        // store, so no result set is left open under the write.
        query.finish();
        addLogo(logo, product);
        return true;
    }
    const QString source = query.value(QStringLiteral("source")).toString();
    query.finish();
    // Only the window and the showcase are refreshed here; the stored file name is set by
    // saveLogoFile alone, so a row keeps its image across updates.
    updateLogo(logo, product);
    // An empty source means no download of this URL has been put in place yet, so the image is
    // still to be fetched.
    if (source.isEmpty())
        return true;
    // The row outlives its image when the card loses the file (a fault, a
    // clean-up by hand): its URL is the same, so only a look at the file
    // tells that it must be fetched again.
    if (!logoFileExists(source)) {
        qWarning() << "Logo" << loggedUrl(QString::fromStdString(logo.source)) << "lost its file"
                   << SqlHelpers::joinPath(logosDirectoryForReading(), source) << "- fetching it again";
        return true;
    }
    return false;
}

bool DataManagerPrivate::logoFileExists(const QString &source) const
{
    return QFileInfo(SqlHelpers::joinPath(logosDirectoryForReading(), source)).isFile();
}

// Inserts the row with an empty source. A special offer also gets its start and finish; a vendor
// logo leaves both columns to their defaults. The result is write()'s result.
bool DataManagerPrivate::addLogo(const kivara::Logo &logo, const QString &productCode)
{
    StoreLock lock;
    const QString product = logoProduct(productCode);
    const QString showcase = showcaseCode();

    // The row gets its image name once the download is in place; nothing
    // to show yet, so no signal.
    return write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        if (logo.specialOffer) {
            query.prepare(QStringLiteral(
                "INSERT INTO logos (start, finish, source, sourceUrl, specialOffer, showcaseCode, productCode) "
                "VALUES (:start, :finish, '', :sourceUrl, :specialOffer, :showcaseCode, :productCode)"));
            query.bindValue(QStringLiteral(":start"), storedServerDateTimeOrNull(logo.start));
            query.bindValue(QStringLiteral(":finish"), storedServerDateTimeOrNull(logo.finish));
        } else {
            query.prepare(QStringLiteral("INSERT INTO logos (source, sourceUrl, specialOffer, showcaseCode, "
                                         "productCode)VALUES ('', :sourceUrl, :specialOffer, :showcaseCode, "
                                         ":productCode)"));
        }
        query.bindValue(QStringLiteral(":sourceUrl"), QString::fromStdString(logo.source));
        query.bindValue(QStringLiteral(":specialOffer"), logo.specialOffer);
        query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcase));
        query.bindValue(QStringLiteral(":productCode"), boundText(product));
        if (!query.exec()) {
            logQueryFailure("addLogo query failed", query);
            return false;
        }
        return true;
    });
}

// Updates every row with this URL and product and moves it to the current showcase. An update that
// matches no row still succeeds, returns true and still queues logosChanged.
bool DataManagerPrivate::updateLogo(const kivara::Logo &logo, const QString &productCode)
{
    StoreLock lock;
    const QString product = logoProduct(productCode);
    const QString showcase = showcaseCode();

    return write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        // A vendor logo's start and finish are not touched here, just as addLogo leaves them
        // unset.
        if (logo.specialOffer) {
            query.prepare(QStringLiteral("UPDATE logos SET start = :start, finish = :finish, showcaseCode = "
                                         ":showcaseCode WHERE sourceUrl = :sourceUrl AND productCode = :productCode"));
            query.bindValue(QStringLiteral(":start"), storedServerDateTimeOrNull(logo.start));
            query.bindValue(QStringLiteral(":finish"), storedServerDateTimeOrNull(logo.finish));
        } else {
            query.prepare(QStringLiteral("UPDATE logos SET showcaseCode = :showcaseCode WHERE sourceUrl = "
                                         ":sourceUrl AND productCode = :productCode"));
        }
        query.bindValue(QStringLiteral(":sourceUrl"), QString::fromStdString(logo.source));
        query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcase));
        query.bindValue(QStringLiteral(":productCode"), boundText(product));
        if (!query.exec()) {
            logQueryFailure("updateLogo query failed", query);
            return false;
        }
        notifyOnCommit(transaction, &DataManager::logosChanged);
        return true;
    });
}

// Puts a downloaded file in place under the name generated for the logo, then points every row
// with the URL at it. With a null file, or on a thread that already holds the store lock, the sync
// is left to replaceFile (Synced::NotYet). Otherwise the file is synced first, and a failed sync
// ends the call before anything is replaced.
bool DataManagerPrivate::saveLogoFile(const kivara::Logo &logo, QFile *file)
{
    // Synced before the store's lock is taken, as a content file is.
    const bool outsideTheLock = file && !StoreLock::isHeldByCurrentThread();
    if (outsideTheLock && !syncDownload(file))
        return false;
    const Synced synced = outsideTheLock ? Synced::Already : Synced::NotYet;
    StoreLock lock;
    const QString target = generateLogoFileName(logo);
    // Without a target name the file is not moved and no row changes, so the rows keep an empty
    // source and the logo stays due for download.
    if (target.isEmpty()) {
        qWarning() << "saveLogoFile: no file name for logo" << loggedUrl(QString::fromStdString(logo.source));
        return false;
    }
    qInfo() << "Saving logo" << loggedUrl(QString::fromStdString(logo.source)) << "to file" << target;
    if (!replaceFile(file, target, synced))
        return false;

    const QString directory = logosDirectory();
    // The rows hold the name relative to the logos directory: the directory's characters are cut
    // off the front of the target. A target outside that directory is stored whole, and joinPath
    // later puts the reading directory in front of it.
    const QString stored = target.startsWith(directory) ? target.mid(directory.size()) : target;

    // Every product and showcase using this URL shares the one image.
    return write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        query.prepare(QStringLiteral("UPDATE logos SET source = :source WHERE sourceUrl = :sourceUrl"));
        query.bindValue(QStringLiteral(":sourceUrl"), QString::fromStdString(logo.source));
        query.bindValue(QStringLiteral(":source"), stored);
        if (!query.exec()) {
            logQueryFailure("saveLogoFile -> updateLogo query failed", query);
            return false;
        }
        notifyOnCommit(transaction, &DataManager::logosChanged);
        return true;
    });
}

// Returns the logos of the current showcase and of the given product, or of the current product
// when the code is empty, that are on at the moment of the call. A failed query gives an empty
// list, the same as when no logo is on.
QList<kivara::Logo> DataManagerPrivate::activeLogos(const QString &productCode) const
{
    StoreRead read;
    QList<kivara::Logo> logos;
    const QString product = logoProduct(productCode);

    // Vendor logos always; a special offer from its start second to its
    // finish second, both included, in local wall-clock time.
    static const QString sql = QStringLiteral("SELECT * FROM logos l WHERE (NOT l.specialOffer OR (")
        + SqlHelpers::sqlActiveNow(QStringLiteral("l.start"), QStringLiteral("l.finish"))
        + QStringLiteral(")) AND l.showcaseCode = :showcaseCode AND l.productCode = :productCode");
    // The SQL is built once per process. bindNow supplies the current time that the sqlActiveNow
    // condition compares the start and finish columns against.
    StoreStatement statement(sql);
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcaseCode()));
    query.bindValue(QStringLiteral(":productCode"), boundText(product));
    SqlHelpers::bindNow(query);
    // Binding happens before the prepare check, so a statement that failed to prepare is still
    // logged through the same query.
    if (!statement.isPrepared() || !query.exec()) {
        logQueryFailure("activeLogos query failed", query);
        return logos;
    }
    const QString directory = logosDirectoryForReading();
    const QSqlRecord record = query.record();
    // Column positions are looked up once from the record, because the query selects every column
    // by name rather than by position.
    const int finish = record.indexOf(QStringLiteral("finish"));
    const int start = record.indexOf(QStringLiteral("start"));
    const int specialOffer = record.indexOf(QStringLiteral("specialOffer"));
    const int source = record.indexOf(QStringLiteral("source"));
    while (query.next()) {
        kivara::Logo logo;
        logo.finish = query.value(finish).toString().toStdString();
        logo.start = query.value(start).toString().toStdString();
        logo.specialOffer = query.value(specialOffer).toBool();
        // Not downloaded yet: the directory itself, which is no file.
        logo.source = SqlHelpers::joinPath(directory, query.value(source).toString()).toStdString();
        logos.append(logo);
    }
    return logos;
}

// True only when a row for the URL and product has a non-empty source and that file exists under
// the logos directory. A row without its file counts as no logo, the same case that saveLogoInfo
// fetches again.
bool DataManagerPrivate::hasLogo(const kivara::Logo &logo, const QString &productCode) const
{
    StoreLock lock;
    const QString product = logoProduct(productCode);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT l.source FROM logos l WHERE l.sourceUrl = :sourceUrl AND "
                                 "l.productCode = :productCode AND NOT l.source = ''"));
    query.bindValue(QStringLiteral(":sourceUrl"), QString::fromStdString(logo.source));
    query.bindValue(QStringLiteral(":productCode"), boundText(product));
    if (!query.exec()) {
        logQueryFailure("hasLogo query failed", query);
        return false;
    }
    // Only the first matching row is checked against the disk.
    return query.next() && logoFileExists(query.value(QStringLiteral("source")).toString());
}

// Deletes the rows of this URL for every product and showcase, since the condition is the URL
// alone.
bool DataManagerPrivate::removeLogo(const kivara::Logo &logo)
{
    StoreLock lock;
    // The image file stays: another URL may end in the same file name.
    return write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        query.prepare(QStringLiteral("DELETE FROM logos WHERE logos.sourceUrl = :id"));
        query.bindValue(QStringLiteral(":id"), QString::fromStdString(logo.source));
        if (!query.exec()) {
            logQueryFailure("removeLogo query failed", query);
            return false;
        }
        notifyOnCommit(transaction, &DataManager::logosChanged);
        return true;
    });
}
