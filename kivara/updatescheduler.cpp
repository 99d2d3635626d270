#include "updatescheduler.h"

#include "datamanagerprivate.h"
#include "kivara_types.h"
#include "storeclock.h"
#include "storeconnection.h"
#include "storelock.h"
#include "storetransaction.h"

#include <QDebug>
#include <QRandomGenerator>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QVariantList>

// Settings are opened per call rather than held: the main thread's store
// private, and so its scheduler, is used from the "updater" thread too, and a
// QSettings is a QObject bound to its creator's thread. Handles of one
// process share Qt's cached copy of the file.

namespace {

const char kNextUpdateSlot[] = "nextUpdateSlot";
const char kDebugReloadUpdateSlot[] = "debugReloadUpdateSlot";
const char kIsMainComputer[] = "isMainComputer";
const char kAllErrors[] = "allErrors";

// "Now" for the statements is bound from the store's clock, so that the
// table and the cached slot are judged against the same instant.
qint64 nowSecs()
{
    return StoreClock::now().toSecsSinceEpoch();
}

void logQueryFailure(const char *prefix, const QSqlQuery &query)
{
    qWarning() << prefix << query.lastError().text() << ". Query: " << query.lastQuery();
}

bool execWithNow(QSqlQuery &query, const QString &statement)
{
    if (!query.prepare(statement))
        return false;
    query.bindValue(QStringLiteral(":now"), nowSecs());
    return query.exec();
}

void syncSettings(QSettings &settings)
{
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qWarning() << "Settings could not be saved to" << settings.fileName() << "status" << settings.status();
}

} // namespace

UpdateScheduler::UpdateScheduler(QObject *parent)
    : QObject(parent)
{
}

UpdateScheduler::~UpdateScheduler() = default;

QDateTime UpdateScheduler::defaultUpdateTime(RescheduleUpdateReason reason) const
{
    QSettings settings;
    qint64 delayMs = 0;
    switch (reason) {
    case UpdateSuccessfull:
        delayMs = settings.value(QLatin1String(kIsMainComputer), false).toBool() ? kSuccessOnMainComputerDelayMs
                                                                                 : kSuccessDelayMs;
        break;
    case UpdateInvalidated:
        delayMs = kInvalidatedDelayMs;
        break;
    case UpdateFailed:
        // Without an answer from the server there is no point in asking again
        // soon.
        delayMs = (settings.value(QLatin1String(kAllErrors), 0).toInt() & kivara::Errors::NO_INFO_FROM_SERVER)
            ? kFailedWithoutServerInfoDelayMs
            : kFailedDelayMs;
        break;
    case NetworkConnectionFailed:
        delayMs = kNetworkFailedDelayMs;
        break;
    case NetworkConnectionHangsUp:
        delayMs = kNetworkHangsUpDelayMs;
        break;
    case SettingsInvalid:
        delayMs = kSettingsInvalidDelayMs;
        break;
    case Refresh:
        delayMs = qint64(urgentUpdateAfterSecs(UpdateSlot::Meta)) * 1000;
        break;
    default:
        qCritical() << "rescheduleUpdate() -> Unexpected execution branch - unknown RescheduleUpdateReason. Using Refresh";
        delayMs = qint64(urgentUpdateAfterSecs(UpdateSlot::Meta)) * 1000;
        break;
    }
    return StoreClock::now().addMSecs(delayMs);
}

int UpdateScheduler::urgentUpdateAfterSecs(UpdateSlot::Type) const
{
    // Seeded from the system: devices restarted together must not all ask
    // the server in the same second.
    return int(QRandomGenerator::global()->bounded(quint32(kUrgentSpreadSecs)));
}

UpdateSlot UpdateScheduler::makeUrgentSlot() const
{
    return UpdateSlot(defaultUpdateTime(Refresh), UpdateSlot::Meta, UpdateSlot::UrgentGroup, -1);
}

bool UpdateScheduler::isUpdating() const
{
    return DataManagerPrivate::updateInProgress();
}

UpdateSlot UpdateScheduler::nearestUpdateSlot() const
{
    StoreLock lock;
    QSqlQuery query(StoreConnection::database());
    if (!execWithNow(query, QStringLiteral("SELECT id, scheduleAt, type, \"group\" FROM updateSlots "
                                           "WHERE scheduleAt >= :now ORDER BY scheduleAt LIMIT 1"))) {
        logQueryFailure("nearestUpdateSlot() -> Failed to execute query. Error: ", query);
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

void UpdateScheduler::deleteSlotsGroup(int group)
{
    StoreLock lock;
    qDebug() << "deleteSlotsGroup() for group " << group;
    QSqlQuery query(StoreConnection::database());
    if (!query.exec(QStringLiteral("DELETE FROM updateSlots WHERE \"group\" = %1").arg(group))) {
        qWarning() << "deleteSlotsGroup() -> Cannot delete slots with group " << group << " : "
                   << query.lastError().text() << " / Query: " << query.lastQuery();
    }
}

bool UpdateScheduler::saveUpdateSchedule(const QList<UpdateSlot> &updateSlots)
{
    if (updateSlots.isEmpty()) {
        qInfo() << "saveUpdateSchedule() -> Empty slots list passed";
        return true;
    }
    StoreLock lock;
    // One transaction: a failing statement must not leave the old schedule
    // half deleted and the new one missing.
    StoreTransaction transaction(StoreConnection::database());
    if (!transaction.isOpen())
        return false;
    if (!writeUpdateSchedule(updateSlots)) {
        transaction.rollback();
        return false;
    }
    return transaction.commit();
}

bool UpdateScheduler::writeUpdateSchedule(const QList<UpdateSlot> &updateSlots)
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

    QSqlQuery query(StoreConnection::database());
    // The server numbers its groups from 1 in every answer: the new ones go
    // above the groups still stored for the future.
    if (!execWithNow(query, QStringLiteral("SELECT MAX(\"group\") as maxval FROM updateSlots "
                                           "WHERE scheduleAt > :now and \"group\" > 0"))) {
        logQueryFailure("writeUpdateScheduleDB() -> Failed to execute query. Error: ", query);
        return false;
    }
    const int offset = query.next() ? query.value(0).toInt() : 0;
    query.finish();
    QVariantList groups;
    for (int group : serverGroups)
        groups << QVariant(group + offset);

    const qint64 earliestSecs = earliest.datetime().toMSecsSinceEpoch() / 1000;
    if (!execWithNow(query, QStringLiteral("DELETE FROM updateSlots WHERE scheduleAt > %1 OR scheduleAt < :now")
                                .arg(earliestSecs))) {
        logQueryFailure("writeUpdateScheduleDB() -> Failed to execute query. Error: ", query);
        return false;
    }

    if (!query.prepare(QStringLiteral("INSERT INTO updateSlots(scheduleAt, type, \"group\") "
                                      "VALUES(:at, :type, :group)"))) {
        logQueryFailure("writeUpdateScheduleDB() -> Failed to prepare query. Error: ", query);
        return false;
    }
    query.bindValue(QStringLiteral(":at"), times);
    query.bindValue(QStringLiteral(":type"), types);
    query.bindValue(QStringLiteral(":group"), groups);
    if (!query.execBatch()) {
        logQueryFailure("writeUpdateScheduleDB() -> Failed to execute query. Error: ", query);
        return false;
    }
    return true;
}

void UpdateScheduler::setSlot(const UpdateSlot &slot)
{
    m_slot = slot;
    QSettings settings;
    settings.setValue(QLatin1String(kNextUpdateSlot), slot.toString());
    syncSettings(settings);
}

void UpdateScheduler::rescheduleUpdate(RescheduleUpdateReason reason)
{
    StoreLock lock;
    qDebug() << "rescheduleUpdate() -> " << reason;

    UpdateSlot next;
    if (reason == UpdateRequested) {
        next = UpdateSlot(StoreClock::now().addMSecs(kRequestedDelayMs), UpdateSlot::Full, UpdateSlot::ManualGroup, -1);
    } else {
        // The later slots of a group are only further attempts after failed
        // runs; a success makes them moot.
        if (reason == UpdateSuccessfull)
            deleteSlotsGroup(m_slot.group());
        next = nearestUpdateSlot();
        qDebug() << "rescheduleUpdate() next slot " << next.toReadableString();
        if (!next.isValid())
            next = UpdateSlot(defaultUpdateTime(reason), UpdateSlot::Meta, UpdateSlot::UrgentGroup, -1);
    }

    setSlot(next);
    // The manual row replaces every later stored row; the run brings a new
    // schedule from the server.
    if (next.isManual())
        saveUpdateSchedule(QList<UpdateSlot>{next});

    qDebug() << "rescheduleUpdate() -> " << reason << " | next update at" << m_slot.toReadableString();
}

UpdateSlot UpdateScheduler::scheduledUpdateSlot()
{
    StoreLock lock;
    // The run and the server client must see the slot that started the run.
    if (isUpdating())
        return m_slot;

    QSettings settings;
    if (settings.value(QLatin1String(kDebugReloadUpdateSlot), false).toBool() || !m_slot.isValid()) {
        m_slot = nearestUpdateSlot();
        settings.setValue(QLatin1String(kDebugReloadUpdateSlot), false);
        syncSettings(settings);
        if (!m_slot.isValid())
            m_slot = makeUrgentSlot();
    }

    const QString storedText = settings.value(QLatin1String(kNextUpdateSlot), QString()).toString();
    const UpdateSlot stored = UpdateSlot::fromString(storedText);
    if (stored.isValid()) {
        const QDateTime now = StoreClock::now();
        const qint64 lateSecs = stored.datetime().msecsTo(now) / 1000;
        const qint64 aheadSecs = now.msecsTo(m_slot.datetime()) / 1000;
        if (aheadSecs < kMissedSlotGraceSecs || lateSecs < 0) {
            // Asked once a second: rewrite the file only when the text changes.
            const QString text = m_slot.toString();
            if (text != storedText) {
                settings.setValue(QLatin1String(kNextUpdateSlot), text);
                syncSettings(settings);
            }
        } else if (aheadSecs > kMissedSlotGraceSecs) {
            // The stored slot passed without a run (the device was off) and
            // the next one is far: catch up soon.
            const UpdateSlot urgent = makeUrgentSlot();
            setSlot(urgent);
            saveUpdateSchedule(QList<UpdateSlot>{urgent});
        }
    }

    qDebug() << "Scheduled slot " << m_slot.toReadableString();
    return m_slot;
}
