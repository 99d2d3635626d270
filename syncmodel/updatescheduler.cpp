#include "syncmodel/updatescheduler.h"

#include "common/clock.h"
#include "common/settings/settingsfile.h"
#include "schema/kivara_types.h"
#include "syncmodel/updateslottable.h"

#include <QDebug>
#include <QRandomGenerator>

// The next slot is kept with the process when it cannot be saved: the run
// and the next start ask for it.

using namespace SettingKeys;

namespace {

bool isFirstRunRetry(UpdateScheduler::RescheduleUpdateReason reason)
{
    switch (reason) {
    case UpdateScheduler::UpdateInvalidatedOnFirstRun:
    case UpdateScheduler::UpdateFailedOnFirstRun:
    case UpdateScheduler::NetworkConnectionFailedOnFirstRun:
    case UpdateScheduler::NetworkConnectionHangsUpOnFirstRun:
        return true;
    default:
        return false;
    }
}

} // namespace

UpdateScheduler::UpdateScheduler(UpdateSlotTable &table, QObject *parent)
    : QObject(parent)
    , m_table(table)
{
}

UpdateScheduler::~UpdateScheduler() = default;

QDateTime UpdateScheduler::defaultUpdateTime(RescheduleUpdateReason reason) const
{
    qint64 delayMs = 0;
    switch (reason) {
    case UpdateSuccessfull:
        delayMs = m_table.isMainComputer() ? kSuccessOnMainComputerDelayMs : kSuccessDelayMs;
        break;
    case UpdateInvalidated:
    case UpdateInvalidatedOnFirstRun:
        delayMs = kInvalidatedDelayMs;
        break;
    case UpdateFailed:
    case UpdateFailedOnFirstRun:
        // Without an answer from the server there is no point in asking again
        // soon.
        delayMs = (m_table.getAllErrors() & kivara::Errors::NO_INFO_FROM_SERVER) ? kFailedWithoutServerInfoDelayMs
                                                                                 : kFailedDelayMs;
        break;
    case NetworkConnectionFailed:
    case NetworkConnectionFailedOnFirstRun:
        delayMs = kNetworkFailedDelayMs;
        break;
    case NetworkConnectionHangsUp:
    case NetworkConnectionHangsUpOnFirstRun:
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
    return Clock::now().addMSecs(delayMs);
}

UpdateScheduler::RescheduleUpdateReason UpdateScheduler::retryReason(RescheduleUpdateReason reason, bool firstRun)
{
    if (!firstRun)
        return reason;
    switch (reason) {
    case UpdateInvalidated:
    case UpdateInvalidatedOnFirstRun:
        return UpdateInvalidatedOnFirstRun;
    case UpdateFailed:
    case UpdateFailedOnFirstRun:
        return UpdateFailedOnFirstRun;
    case NetworkConnectionFailed:
    case NetworkConnectionFailedOnFirstRun:
        return NetworkConnectionFailedOnFirstRun;
    case NetworkConnectionHangsUp:
    case NetworkConnectionHangsUpOnFirstRun:
        return NetworkConnectionHangsUpOnFirstRun;
    default:
        return reason;
    }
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

void UpdateScheduler::setSlot(const UpdateSlot &slot)
{
    m_slot = slot;
    SettingsFile().save(SettingsChange().set(kNextUpdateSlot, slot.toString()), SettingsFile::Keep);
}

void UpdateScheduler::rescheduleUpdate(RescheduleUpdateReason reason)
{
    qDebug() << "rescheduleUpdate() -> " << reason;

    UpdateSlot next;
    if (reason == UpdateRequested) {
        next = UpdateSlot(Clock::now().addMSecs(kRequestedDelayMs), UpdateSlot::Full, UpdateSlot::ManualGroup, -1);
    } else if (isFirstRunRetry(reason)) {
        // A first start runs nothing but a manual slot, and only a finished
        // run ends it: any other next slot would never run.
        next = UpdateSlot(defaultUpdateTime(reason), UpdateSlot::Full, UpdateSlot::ManualGroup, -1);
    } else {
        // The later slots of a group are only further attempts after failed
        // runs; a success makes them moot.
        if (reason == UpdateSuccessfull)
            m_table.deleteSlotsGroup(m_slot.group());
        next = m_table.nearestUpdateSlot();
        qDebug() << "rescheduleUpdate() next slot " << next.toReadableString();
        if (!next.isValid())
            next = UpdateSlot(defaultUpdateTime(reason), UpdateSlot::Meta, UpdateSlot::UrgentGroup, -1);
    }

    setSlot(next);
    // The manual row replaces every later stored row; the run brings a new
    // schedule from the server.
    if (next.isManual())
        m_table.saveUpdateSchedule(QList<UpdateSlot>{next});

    qDebug() << "rescheduleUpdate() -> " << reason << " | next update at" << m_slot.toReadableString();
}

UpdateSlot UpdateScheduler::scheduledUpdateSlot()
{
    // The run and the server client must see the slot that started the run.
    if (m_table.isUpdating())
        return m_slot;

    SettingsFile settings;
    if (settings.value(kDebugReloadUpdateSlot) || !m_slot.isValid()) {
        m_slot = m_table.nearestUpdateSlot();
        settings.save(SettingsChange().set(kDebugReloadUpdateSlot, false), SettingsFile::Keep);
        if (!m_slot.isValid())
            m_slot = makeUrgentSlot();
    }

    const QString storedText = settings.value(kNextUpdateSlot);
    const UpdateSlot stored = UpdateSlot::fromString(storedText);
    if (stored.isValid()) {
        const QDateTime now = Clock::now();
        const qint64 lateSecs = stored.datetime().msecsTo(now) / 1000;
        const qint64 aheadSecs = now.msecsTo(m_slot.datetime()) / 1000;
        if (aheadSecs < kMissedSlotGraceSecs || lateSecs < 0) {
            // Asked once a second: rewrite the file only when the text changes.
            const QString text = m_slot.toString();
            if (text != storedText) {
                settings.save(SettingsChange().set(kNextUpdateSlot, text), SettingsFile::Keep);
            }
        } else if (aheadSecs > kMissedSlotGraceSecs) {
            // The stored slot passed without a run (the device was off) and
            // the next one is far: catch up soon.
            const UpdateSlot urgent = makeUrgentSlot();
            setSlot(urgent);
            m_table.saveUpdateSchedule(QList<UpdateSlot>{urgent});
        }
    }

    qDebug() << "Scheduled slot " << m_slot.toReadableString();
    return m_slot;
}
