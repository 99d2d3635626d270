// The update schedule: the table "updateSlots" below the private's own
// scheduler, and the showcase settings.

#include "store/datamanagerprivate.h"

#include "common/clock.h"
#include "syncmodel/showcaseinfo.h"
#include "store/sqlhelpers.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

using SqlHelpers::logQueryWarning;

namespace {

// "Now" for the statements is bound from the process clock, so that the
// table and the scheduler's cached slot are judged against the same instant.
bool execWithNow(QSqlQuery &query, const QString &statement)
{
    if (!query.prepare(statement))
        return false;
    query.bindValue(QStringLiteral(":now"), Clock::now().toSecsSinceEpoch());
    return query.exec();
}

// Row ids for an IN list: numbers the store gave out itself (the table's
// ids grow and are never given out again, AUTOINCREMENT).
QString idList(const QList<int> &ids)
{
    QStringList numbers;
    numbers.reserve(ids.size());
    for (int id : ids)
        numbers.append(QString::number(id));
    return numbers.join(QLatin1Char(','));
}

} // namespace

UpdateSlot DataManagerPrivate::scheduledUpdateSlot()
{
    StoreLock lock;
    return m_scheduler.scheduledUpdateSlot();
}

UpdateSlot DataManagerPrivate::peekScheduledUpdateSlot()
{
    // A reschedule holds the lock through its saves (the settings file's
    // sync, the slot row's commit); the slot chosen last is the answer
    // meanwhile.
    StoreLock lock(StoreLock::TryOnly);
    if (!lock.isHeld())
        return m_scheduler.lastChosenSlot();
    return m_scheduler.peekScheduledUpdateSlot();
}

void DataManagerPrivate::rescheduleUpdate(UpdateScheduler::RescheduleUpdateReason reason)
{
    StoreLock lock;
    m_scheduler.rescheduleUpdate(reason);
}

UpdateSlot DataManagerPrivate::nearestUpdateSlot(const QList<int> &spent) const
{
    StoreLock lock;
    QSqlQuery query(database());
    const QString passedOver = spent.isEmpty() ? QString() : QStringLiteral(" AND id NOT IN (%1)").arg(idList(spent));
    if (!execWithNow(query, QStringLiteral("SELECT id, scheduleAt, type, \"group\" FROM updateSlots "
                                           "WHERE scheduleAt >= :now%1 ORDER BY scheduleAt LIMIT 1")
                                    .arg(passedOver))) {
        logQueryWarning("nearestUpdateSlot() -> Failed to execute query. Error: ", query);
        return UpdateSlot();
    }
    if (!query.next()) {
        qInfo() << "nearestUpdateSlot() -> No update slots found";
        return UpdateSlot();
    }
    const int id = query.value(QStringLiteral("id")).toInt();
    const int type = query.value(QStringLiteral("type")).toInt();
    const int group = query.value(QStringLiteral("group")).toInt();
    const qint64 scheduleAt = query.value(QStringLiteral("scheduleAt")).toLongLong();
    const UpdateSlot slot(QDateTime::fromMSecsSinceEpoch(scheduleAt * 1000), UpdateSlot::Type(type), group, id);
    qDebug() << "nearestUpdateSlot() -> " << slot.toReadableString();
    return slot;
}

bool DataManagerPrivate::deleteSlotsGroup(int group)
{
    StoreLock lock;
    qDebug() << "deleteSlotsGroup() for group " << group;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("DELETE FROM updateSlots WHERE \"group\" = :group"));
    query.bindValue(QStringLiteral(":group"), group);
    if (!query.exec()) {
        qWarning() << "deleteSlotsGroup() -> Cannot delete slots with group " << group << " : "
                   << query.lastError().text() << " / Query: " << query.lastQuery();
        return false;
    }
    return true;
}

bool DataManagerPrivate::deleteSlots(const QList<int> &ids)
{
    if (ids.isEmpty())
        return true;
    StoreLock lock;
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("DELETE FROM updateSlots WHERE id IN (%1)").arg(idList(ids)))) {
        logQueryWarning("deleteSlots() -> Cannot delete the update slots. Error: ", query);
        return false;
    }
    return true;
}

QList<int> DataManagerPrivate::slotIdsOfGroup(int group) const
{
    StoreLock lock;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT id FROM updateSlots WHERE \"group\" = :group"));
    query.bindValue(QStringLiteral(":group"), group);
    QList<int> ids;
    if (!query.exec()) {
        logQueryWarning("slotIdsOfGroup() -> Failed to execute query. Error: ", query);
        return ids;
    }
    while (query.next())
        ids.append(query.value(0).toInt());
    return ids;
}

bool DataManagerPrivate::saveUpdateSchedule(const QList<UpdateSlot> &updateSlots)
{
    if (updateSlots.isEmpty()) {
        qInfo() << "saveUpdateSchedule() -> Empty slots list passed";
        return true;
    }
    // One transaction: a failing statement must not leave the old schedule
    // half deleted and the new one missing.
    return write([&](StoreTransaction &) { return writeUpdateSchedule(updateSlots); });
}

bool DataManagerPrivate::writeUpdateSchedule(const QList<UpdateSlot> &updateSlots)
{
    QVariantList times;
    QVariantList types;
    QList<int> serverGroups;
    // The earliest valid slot: an invalid one has no time to compare with.
    UpdateSlot earliest;
    for (const UpdateSlot &slot : updateSlots) {
        if (!slot.isValid()) {
            qWarning() << "writeUpdateScheduleDB() -> slot " << slot.toReadableString() << " is invalid. Skip";
            continue;
        }
        times << QVariant(qint64(slot.datetime().toMSecsSinceEpoch() / 1000));
        types << QVariant(int(slot.type()));
        serverGroups << slot.group();
        if (!earliest.isValid() || slot.datetime() < earliest.datetime())
            earliest = slot;
    }
    // Nothing to store: the stored schedule stays as it is.
    if (times.isEmpty())
        return true;

    deleteSlotsGroup(UpdateSlot::ManualGroup);
    deleteSlotsGroup(UpdateSlot::UrgentGroup);

    QSqlQuery query(database());
    // The server numbers its groups from 1 in every answer: the new ones go
    // above the groups still stored for the future.
    if (!execWithNow(query, QStringLiteral("SELECT MAX(\"group\") as maxval FROM updateSlots "
                                           "WHERE scheduleAt > :now and \"group\" > 0"))) {
        logQueryWarning("writeUpdateScheduleDB() -> Failed to execute query. Error: ", query);
        return false;
    }
    const int offset = query.next() ? query.value(0).toInt() : 0;
    query.finish();
    QVariantList groups;
    for (int group : serverGroups)
        groups << QVariant(group + offset);

    if (!query.prepare(QStringLiteral("DELETE FROM updateSlots WHERE scheduleAt > :earliest OR scheduleAt < :now"))) {
        logQueryWarning("writeUpdateScheduleDB() -> Failed to prepare query. Error: ", query);
        return false;
    }
    query.bindValue(QStringLiteral(":earliest"), earliest.datetime().toMSecsSinceEpoch() / 1000);
    query.bindValue(QStringLiteral(":now"), Clock::now().toSecsSinceEpoch());
    if (!query.exec()) {
        logQueryWarning("writeUpdateScheduleDB() -> Failed to execute query. Error: ", query);
        return false;
    }

    if (!query.prepare(QStringLiteral("INSERT INTO updateSlots(scheduleAt, type, \"group\") "
                                      "VALUES(:at, :type, :group)"))) {
        logQueryWarning("writeUpdateScheduleDB() -> Failed to prepare query. Error: ", query);
        return false;
    }
    query.bindValue(QStringLiteral(":at"), times);
    query.bindValue(QStringLiteral(":type"), types);
    query.bindValue(QStringLiteral(":group"), groups);
    if (!query.execBatch()) {
        logQueryWarning("writeUpdateScheduleDB() -> Failed to execute query. Error: ", query);
        return false;
    }
    return true;
}

kivara::ShowcaseSettings DataManagerPrivate::getShowcaseSettings() const
{
    // Settings alone, read from the process's memory of the file without
    // the store's lock: an RPC read never waits for a save that holds it.
    ShowcaseInfo info;
    info.load();

    // Plain assignments: the settings client reads every field, none is
    // marked as set.
    kivara::ShowcaseSettings settings;
    settings.actionCode = static_cast<int8_t>(info.action());
    settings.actionTime = info.actionTime().isValid() ? info.actionTime().toString(QStringLiteral("hh:mm")).toStdString()
                                                      : std::string();
    settings.timezone = static_cast<int8_t>(info.timezone());

    qDebug() << "Showcase settings ~~~~~~~~~~~~~~~~~";
    qDebug() << "  ActionCode: " << int(settings.actionCode);
    qDebug() << "  ActionTime: " << QString::fromStdString(settings.actionTime);
    qDebug() << "  Timezone: " << int(settings.timezone);
    return settings;
}
