// The application update on offer: the newest active update package of the
// showcase, when it is newer than the running version's first start.

#include "store/datamanagerprivate.h"

#include "store/appupdateversion.h"
#include "common/settings/settingsfile.h"
#include "store/sqlhelpers.h"
#include "common/version.h"

#include <QDebug>
#include <QFileInfo>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// The product name a package must report (first of getAppUpdateVersion's pair) to be offered;
// packages of any other product are passed over.
const char kProductName[] = "Kivara";
// Only rows whose stored source ends in this suffix (case-sensitive) are looked at as packages.
const char kPackageSuffix[] = ".exe";

} // namespace

kivara::AppUpdate DataManagerPrivate::getActualAppUpdate() const
{
    StoreLock lock;
    // Rows are ordered by start, newest first, because the first usable package of the product
    // decides the answer for all the rows after it.
    const QString statement =
        QStringLiteral("SELECT * FROM content WHERE ")
        + SqlHelpers::sqlActiveNow(QStringLiteral("content.start"), QStringLiteral("content.finish"))
        + QStringLiteral(" AND content.showcaseCode = :showcaseCode AND content.type = :type ")
        + collectionConditionAnd(DataManager::SelfUsed) + QStringLiteral(" ORDER BY content.start DESC");

    QSqlQuery query(database());
    if (!query.prepare(statement)) {
        qWarning() << "Cannot prepare statement on getActualAppUpdate >> " << query.lastQuery() << " >> "
                   << query.lastError().text();
        return kivara::AppUpdate();
    }
    qDebug() << "[UPD-LOG]" << "[UPD-LOG] Update query string: " << statement;
    query.bindValue(QStringLiteral(":showcaseCode"), SqlHelpers::boundText(showcaseCode()));
    query.bindValue(QStringLiteral(":type"), static_cast<int>(kivara::ContentType::UPDATE));
    SqlHelpers::bindNow(query);
    if (!query.exec()) {
        SqlHelpers::logQueryFailure("getActualAppUpdate query failed", query);
        return kivara::AppUpdate();
    }

    // The statement selects every column, so the positions of the few read here are looked up
    // once, before the loop.
    const QSqlRecord record = query.record();
    const int idColumn = record.indexOf(QStringLiteral("id"));
    const int sourceColumn = record.indexOf(QStringLiteral("source"));
    const int startColumn = record.indexOf(QStringLiteral("start"));
    // When this value is not valid, startedAfterFirstRun below is false and no update is offered.
    const QDateTime firstRunAt = settings().value(SettingKeys::kFirstRunAt);
    qDebug() << "[UPD-LOG]" << "KV first run: " << firstRunAt;

    const QString runningVersion = QStringLiteral(KIVOD_VERSION_TEXT);
    const QString directory = contentDirectory();
    // Set by the first row that passes the suffix, file and product checks; every row after it is
    // skipped.
    bool decided = false;
    while (query.next()) {
        const QString source = query.value(sourceColumn).toString();
        qDebug() << "[UPD-LOG]" << "LocalPath: " << source;
        if (!source.endsWith(QLatin1String(kPackageSuffix)))
            continue;

        const QString path = SqlHelpers::joinPath(directory, source);
        // A missing file is skipped without setting decided, so the next older package on disk may
        // still decide.
        if (!QFileInfo::exists(path)) {
            qWarning() << "Update file at " << path << " does not exists. Skipping";
            continue;
        }

        const QDateTime start = SqlHelpers::readDateTime(query.value(startColumn));
        const QPair<QString, QString> productAndVersion = getAppUpdateVersion(path);
        const QString &product = productAndVersion.first;
        const QString &version = productAndVersion.second;
        qDebug() << "[UPD-LOG]" << "Product: " << product << " / Version: " << version;
        qDebug() << "[UPD-LOG]" << "Current KV version: " << runningVersion << " / First : " << start;

        // A package of another product does not set decided, so it never hides a package of this
        // product.
        if (product != QLatin1String(kProductName) || decided)
            continue;

        // The newest package of the product decides alone: an older one is
        // never offered in its place. Any other version text than the
        // running one is offered, a lower one too, but only for a package
        // that became active after the running version first started.
        decided = true;
        // For example, a first run at 10:00 and a start at 11:00 give true; a start at 09:00 gives
        // false, and since decided is set, nothing is offered.
        const bool startedAfterFirstRun = firstRunAt.isValid() && start.isValid() && firstRunAt < start;
        if (startedAfterFirstRun && !version.isEmpty() && version != runningVersion) {
            kivara::AppUpdate update;
            update.contentId = query.value(idColumn).toInt();
            update.version = version.toStdString();
            update.product = product.toStdString();
            update.source = path.toStdString();
            return update;
        }
    }
    // A default AppUpdate stands for no update on offer, as on the failure paths above.
    return kivara::AppUpdate();
}
