// Events recorded on the device (table events) and their daily counts for
// the server.

#include "store/datamanagerprivate.h"

#include "store/reportedbacklog.h"
#include "store/sqlhelpers.h"
#include "store/storeconnection.h"
#include "store/storereserve.h"

#include <QDate>
#include <QDebug>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

using SqlHelpers::logQueryFailure;
using SqlHelpers::logQueryWarning;

namespace {

// The three load events carry a measured value instead of a content id and
// are reported once per type.
QString loadEventList()
{
    return QStringList{QString::number(kivara::EventType::CPU_LOAD), QString::number(kivara::EventType::GPU_UTILIZATION),
                       QString::number(kivara::EventType::GPU_TEMPERATURE)}
        .join(QLatin1Char(','));
}

// SQLite's day text as the local midnight the server expects
// ("2019-09-24T00:00:00"); an unreadable day gives the empty text.
std::string eventDay(const QVariant &value)
{
    const QDate day = QDate::fromString(value.toString(), Qt::ISODate);
    if (!day.isValid())
        return std::string();
    return (day.toString(Qt::ISODate) + QStringLiteral("T00:00:00")).toStdString();
}

kivara::EventStat eventStat(int contentId, const QVariant &day, int type, int count)
{
    kivara::EventStat stat;
    stat.contentId = contentId;
    stat.created = eventDay(day);
    // Types the enum does not know are reported as they were recorded.
    stat.type = static_cast<kivara::EventType::type>(type);
    stat.count = count;
    return stat;
}

} // namespace

bool DataManagerPrivate::recordEvent(kivara::EventType::type type, int value)
{
    StoreLock lock;
    // The heartbeats of the RPC workers record one of these every minute:
    // the statement is kept with the thread's connection.
    const bool recorded = write([&](StoreTransaction &) {
        StoreStatement statement(
            QStringLiteral("INSERT INTO events (eventType, contentId)VALUES (:eventType, :contentId)"));
        QSqlQuery &query = statement.query();
        query.bindValue(QStringLiteral(":eventType"), int(type));
        query.bindValue(QStringLiteral(":contentId"), value);
        if (!statement.isPrepared() || !query.exec()) {
            logQueryFailure("recordEvent query failed", query);
            return false;
        }
        return true;
    });
    // The store writes again: what a report carried and could not be
    // deleted goes now.
    if (recorded && !StoreTransaction::isOpenOnThisThread()
        && !ReportedBacklog::of(database().databaseName()).isEmpty())
        flushReportedBacklog();
    return recorded;
}

QList<kivara::EventStat> DataManagerPrivate::aggregatedEvents()
{
    return aggregatedEventsAfter(0);
}

QList<kivara::EventStat> DataManagerPrivate::aggregatedEventsAfter(qint64 firstExcludedId)
{
    StoreLock lock;
    // Rows up to the id were reported already; only an integer formatted
    // here enters the statements.
    const QString after = QString::number(qMax<qint64>(firstExcludedId, 0));
    QList<kivara::EventStat> stats;
    const QString loadEvents = loadEventList();
    const QSqlDatabase db = database();

    // One row per load type: the statement leaves it to the database which
    // day and value of that type it reports.
    const QString inner = QStringLiteral("select eventType, date(created) as eventDate, contentId as val, count(*) as "
                                         "freq from events where eventType IN (%1) and id > %2 group by date(created), "
                                         "eventType, contentId")
                              .arg(loadEvents, after);
    const QString outer =
        QStringLiteral("with f as (%1) select eventType, eventDate, val, freq from f group by eventType").arg(inner);
    QSqlQuery load(db);
    if (load.exec(outer)) {
        while (load.next()) {
            const int type = load.value(QStringLiteral("eventType")).toInt();
            const int value = load.value(QStringLiteral("val")).toInt();
            const int count = load.value(QStringLiteral("freq")).toInt();
            stats.append(eventStat(value, load.value(QStringLiteral("eventDate")), type, count));
            qDebug() << "LoadEvent: type:" << type << ", value:" << value << ", freq:" << count;
        }
    } else {
        logQueryWarning("Aggregate load mode query failed. Error: ", load);
    }
    load.finish();

    QSqlQuery regular(db);
    const QString statement = QStringLiteral("select date(created) as eventDate, eventType, count(*) as eventCount, "
                                             "contentId from events where eventType NOT IN (%1) and id > %2 "
                                             "group by date(created), eventType, contentId")
                                  .arg(loadEvents, after);
    if (regular.exec(statement)) {
        while (regular.next()) {
            stats.append(eventStat(regular.value(QStringLiteral("contentId")).toInt(),
                                   regular.value(QStringLiteral("eventDate")),
                                   regular.value(QStringLiteral("eventType")).toInt(),
                                   regular.value(QStringLiteral("eventCount")).toInt()));
        }
    } else {
        logQueryWarning("Aggregate regular events query failed. Error: ", regular);
    }
    return stats;
}

bool DataManagerPrivate::clearEvents()
{
    StoreLock lock;
    const bool cleared = write([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        if (!query.exec(QStringLiteral("DELETE FROM events WHERE 1"))) {
            logQueryFailure("clearEvents query failed", query);
            return false;
        }
        return true;
    });
    // Row ids start again from 1 in an empty table.
    if (cleared && !StoreTransaction::isOpenOnThisThread())
        ReportedBacklog::of(database().databaseName()).clearEvents();
    return cleared;
}

QList<kivara::EventStat> DataManagerPrivate::aggregatedEventsThrough(qint64 &lastEventId)
{
    // Events are recorded only under the store lock, so while it is held
    // here the highest id and the aggregation see the same rows.
    StoreLock lock;
    lastEventId = 0;
    // Events go out only where their deletion can follow the server's
    // answer: the card is looked at right before the report is made. What
    // the store cannot delete would be reported again by the next process.
    if (isReadOnly()) {
        qWarning() << "The events are left out of the report: the store cannot be written, so what is reported"
                   << "could not be deleted";
        return QList<kivara::EventStat>();
    }
    // A report is being built: what an earlier one carried goes first, and
    // what still cannot be deleted stays out of this one.
    flushReportedBacklog();
    const qint64 reported = ReportedBacklog::of(database().databaseName()).eventsThrough();
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM events")) || !query.next()) {
        // Without the id nothing could be deleted after the report, and the
        // same counts would go out twice; they wait for the next report.
        qWarning() << "aggregatedEventsThrough query failed" << query.lastError().text();
        return QList<kivara::EventStat>();
    }
    const qint64 last = query.value(0).toLongLong();
    query.finish();
    if (last <= reported)
        return QList<kivara::EventStat>();
    // Likewise on a card without room, unless the store holds some for the
    // deletion (StoreReserve).
    if (!canRecordReportedDeletion()) {
        qWarning() << "The events are left out of the report: the card has no room to delete them after the"
                   << "server's answer, and the store holds no reserve for it";
        return QList<kivara::EventStat>();
    }
    lastEventId = last;
    return aggregatedEventsAfter(reported);
}

bool DataManagerPrivate::clearEventsThrough(qint64 lastEventId)
{
    StoreLock lock;
    ReportedBacklog::of(database().databaseName()).addEventsThrough(lastEventId);
    return deleteReportedEvents();
}

bool DataManagerPrivate::deleteReportedEvents()
{
    StoreLock lock;
    // Only as a write of its own: the record must not be forgotten for a
    // delete that an outer transaction could still undo.
    if (StoreTransaction::isOpenOnThisThread())
        return false;
    ReportedBacklog &reported = ReportedBacklog::of(database().databaseName());
    const qint64 through = reported.eventsThrough();
    if (through <= 0)
        return true;
    const bool deleted = writeReportedDeletion([&](StoreTransaction &transaction) {
        QSqlQuery query(transaction.database());
        query.prepare(QStringLiteral("DELETE FROM events WHERE id <= :lastId"));
        query.bindValue(QStringLiteral(":lastId"), through);
        if (!query.exec()) {
            qCritical() << "clearEventsThrough query failed" << query.lastError();
            return false;
        }
        return true;
    });
    if (deleted)
        reported.clearEvents();
    else
        qWarning() << "Reported events up to row" << through
                   << "could not be deleted; they stay out of the next report and go once the store can write";
    return deleted;
}

bool DataManagerPrivate::flushReportedBacklog()
{
    StoreLock lock;
    const bool events = deleteReportedEvents();
    const bool commands = deleteReportedCommands();
    return events && commands;
}

bool DataManagerPrivate::canRecordReportedDeletion()
{
    StoreLock lock;
    StoreReserve reserve(database().databaseName());
    // Made here, where the card has room; where it cannot be made on a card
    // with that much room, the room itself is what the deletion gets.
    return reserve.replenish() || reserve.hasRoom(2 * StoreReserve::kBytes);
}

bool DataManagerPrivate::writeReportedDeletion(const std::function<bool(StoreTransaction &)> &statements)
{
    StoreLock lock;
    if (write(statements))
        return true;
    // A card with room failed it for another reason: the reserve stays.
    StoreReserve reserve(database().databaseName());
    if (reserve.hasRoom(StoreReserve::kBytes) || !reserve.release())
        return false;
    const bool written = write(statements);
    qWarning() << "The store gave back its reserve" << reserve.path() << "to delete what was reported:"
               << (written ? "deleted" : "still not deleted");
    return written;
}
