// Upkeep of the content and logo lists after a server answer, the play
// order, and the whole-table counts and clears.

#include "store/datamanagerprivate.h"

#include "store/sqlhelpers.h"

#include <QDebug>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariantList>

using SqlHelpers::QueryFailure;
using SqlHelpers::boundText;

namespace {

// The distinct URLs of the logos, in list order.
QStringList distinctUrls(const std::vector<kivara::Logo> &logos)
{
    // Keeps the first occurrence of each URL: for sources [a, b, a] the list is [a, b], so the
    // number of placeholders in removeLogosNotInList matches the number of values bound.
    QStringList urls;
    QSet<QString> seen;
    for (const kivara::Logo &logo : logos) {
        const QString url = boundText(logo.source);
        if (!seen.contains(url)) {
            seen.insert(url);
            urls.append(url);
        }
    }
    return urls;
}

} // namespace

// Deletes every stored logo whose sourceUrl is not among the sources of `logos`, choosing the
// statement by the number of distinct URLs, and returns whether the write was kept. A failure
// rolls the write back and is logged once the write is over.
bool DataManagerPrivate::removeLogosNotInList(const std::vector<kivara::Logo> &logos)
{
    StoreLock lock;
    const QStringList urls = distinctUrls(logos);
    QueryFailure failure;
    const bool kept = write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        // An empty list keeps nothing, so every logo row goes, without any IN list.
        if (urls.isEmpty()) {
            if (!query.exec(QStringLiteral("DELETE FROM logos"))) {
                failure.record(query);
                return false;
            }
        } else if (urls.size() <= kMaxBoundLogoUrls) {
            // One placeholder per distinct URL: three URLs give NOT IN (?,?,?), bound in the same
            // order below.
            QStringList placeholders;
            for (int i = 0; i < urls.size(); ++i)
                placeholders.append(QStringLiteral("?"));
            query.prepare(QStringLiteral("DELETE FROM logos WHERE sourceUrl NOT IN (%1)")
                              .arg(placeholders.join(QLatin1Char(','))));
            for (const QString &url : urls)
                query.addBindValue(url);
            if (!query.exec()) {
                failure.record(query);
                return false;
            }
        } else {
            // More URLs than one statement should carry as values: the list
            // goes into a temporary table of this connection first.
            const QStringList statements = {
                QStringLiteral("DROP TABLE IF EXISTS temp.keptLogoUrls"),
                QStringLiteral("CREATE TEMP TABLE keptLogoUrls (url TEXT NOT NULL)"),
            };
            // The table is dropped before it is created, so that one left on this connection by an
            // earlier call does not make CREATE fail.
            for (const QString &statement : statements) {
                if (!query.exec(statement)) {
                    failure.record(query);
                    return false;
                }
            }
            QSqlQuery insert(transaction.database());
            insert.prepare(QStringLiteral("INSERT INTO temp.keptLogoUrls (url) VALUES (?)"));
            // One list bound to one placeholder makes execBatch insert one row per URL.
            insert.addBindValue(QVariantList(urls.cbegin(), urls.cend()));
            if (!insert.execBatch()) {
                failure.record(insert);
                return false;
            }
            if (!query.exec(QStringLiteral(
                    "DELETE FROM logos WHERE sourceUrl NOT IN (SELECT url FROM temp.keptLogoUrls)"))) {
                failure.record(query);
                return false;
            }
            // Its result is not checked: the deletion above has already succeeded, and the write
            // still returns true.
            query.exec(QStringLiteral("DROP TABLE IF EXISTS temp.keptLogoUrls"));
        }
        // Attached only after every statement succeeded, so a failed write never reaches the
        // change notification.
        notifyOnCommit(transaction, &DataManager::logosChanged);
        return true;
    });
    failure.log("removeLogosNotInList query failed");
    return kept;
}

// Marks every stored content row that is not in `contents` as not self-used (selfUsed=0) instead
// of deleting it; listed rows keep their flag as it is.
bool DataManagerPrivate::removeContentNotInList(const std::vector<kivara::Content> &contents)
{
    StoreLock lock;
    QStringList ids;
    for (const kivara::Content &content : contents)
        ids.append(QString::number(content.id));
    QueryFailure failure;
    const bool kept = write([&](StoreTransaction &transaction) {
        // Only integers formatted here enter the statement text.
        QSqlQuery query(transaction.database());
        // With ids 4 and 9 the statement reads NOT content.id IN (4,9). With an empty list it
        // reads IN (), which SQLite accepts as matching nothing, so every row gets selfUsed=0.
        if (!query.exec(QStringLiteral("UPDATE content SET selfUsed=0 WHERE NOT content.id IN (%1)")
                            .arg(ids.join(QLatin1Char(','))))) {
            failure.record(query);
            return false;
        }
        notifyOnCommit(transaction, &DataManager::contentChanged);
        return true;
    });
    failure.log("removeContentNotInList query failed");
    return kept;
}

// Takes the list by value and drops the result of storeContentPlayorder, so a failure is only
// logged.
void DataManagerPrivate::saveContentPlayorder(std::vector<kivara::Content> contents)
{
    storeContentPlayorder(contents);
}

// Replaces the whole playorder table with one row per content, using its position in `contents` as
// the order: ids [42, 7] become (42, 0) and (7, 1).
bool DataManagerPrivate::storeContentPlayorder(const std::vector<kivara::Content> &contents)
{
    StoreLock lock;
    QVariantList ids;
    QVariantList positions;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        ids.append(contents[i].id);
        positions.append(static_cast<int>(i));
    }
    QueryFailure failure;
    const bool kept = write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        // The old order is deleted first, so an empty list leaves the table empty and the write
        // succeeds.
        query.exec(QStringLiteral("DELETE FROM playorder"));
        if (ids.isEmpty())
            return true;
        query.prepare(QStringLiteral("INSERT INTO playorder (contentId, \"order\") VALUES (?, ?)"));
        // Both lists are bound by position as one batch, row i pairing ids[i] with positions[i];
        // the loop above makes them the same length.
        query.addBindValue(ids);
        query.addBindValue(positions);
        if (!query.execBatch()) {
            failure.record(query);
            return false;
        }
        return true;
    });
    failure.log("saveContentPlayorder query failed");
    return kept;
}

// True when at least one content row of the current showcase is special, self-used and active at
// the current time; a failing query counts as none.
bool DataManagerPrivate::hasSpecialVideos() const
{
    StoreLock lock;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT content.id FROM content WHERE ")
                  + SqlHelpers::sqlActiveNow(QStringLiteral("content.start"), QStringLiteral("content.finish"))
                  + QStringLiteral(" AND content.showcaseCode = :showcaseCode AND content.is_special = 1 AND "
                                   "content.selfUsed = 1"));
    query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcaseCode()));
    // Bound after prepare, together with the showcase code, since values bind to the prepared
    // statement.
    SqlHelpers::bindNow(query);
    if (!query.exec()) {
        SqlHelpers::logQueryFailure("hasSpecialVideos query failed", query);
        return false;
    }
    // Only whether a first row exists matters; its id is never read.
    return query.next();
}

namespace {

// The count that `statement` (a COUNT(*) with ":showcaseCode") gives for
// `showcase`; -1 when it fails.
int showcaseCount(const QSqlDatabase &database, const QString &statement, const QString &showcase)
{
    QSqlQuery query(database);
    query.prepare(statement);
    query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcase));
    // A failed statement and a missing result row both give -1, so a caller can tell a failure
    // from a count of 0.
    if (!query.exec() || !query.next()) {
        qCritical() << "Cannot count the stored rows of showcase" << showcase << "-" << query.lastError();
        qDebug() << query.lastQuery();
        return -1;
    }
    return query.value(0).toInt();
}

} // namespace

int DataManagerPrivate::logosCount() const
{
    StoreLock lock;
    return showcaseCount(database(), QStringLiteral("SELECT COUNT(*) FROM logos WHERE showcaseCode = :showcaseCode"),
                         showcaseCode());
}

int DataManagerPrivate::contentCount(DataManager::ContentCollection collection) const
{
    StoreLock lock;
    // The collection's condition is appended after the showcase filter; showcaseCount binds the
    // showcase code.
    return showcaseCount(database(),
                         QStringLiteral("SELECT COUNT(*) FROM content WHERE showcaseCode = :showcaseCode")
                             + collectionConditionAnd(collection),
                         showcaseCode());
}

namespace {

// Empties one of the store's tables in one write; `table` is fixed text.
bool clearTable(DataManagerPrivate &store, const char *table, DataManagerPrivate::Signal changed,
                const char *failureText)
{
    StoreLock lock;
    QueryFailure failure;
    const bool kept = store.write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        // `table` is placed into the statement text, so only the fixed names passed by clearLogos
        // and clearContent belong here; WHERE 1 matches every row.
        if (!query.exec(QStringLiteral("DELETE FROM %1 WHERE 1").arg(QLatin1String(table)))) {
            failure.record(query);
            return false;
        }
        // The signal the caller gave is attached only once the delete succeeded.
        store.notifyOnCommit(transaction, changed);
        return true;
    });
    failure.log(failureText);
    return kept;
}

} // namespace

bool DataManagerPrivate::clearLogos()
{
    return clearTable(*this, "logos", &DataManager::logosChanged, "clearLogos query failed");
}

bool DataManagerPrivate::clearContent()
{
    return clearTable(*this, "content", &DataManager::contentChanged, "clearContent query failed");
}
