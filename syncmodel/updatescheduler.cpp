#include "syncmodel/updatescheduler.h"

#include "common/clock.h"
#include "common/settings/settingsfile.h"
#include "schema/kivara_types.h"
#include "syncmodel/updateslottable.h"

#include <QDebug>
#include <QMutexLocker>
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

void UpdateScheduler::storeText()
{
    m_textUnsaved = false;
    SettingsFile().save(SettingsChange().set(kNextUpdateSlot, m_slot.toString()), SettingsFile::Keep);
}

void UpdateScheduler::chooseUnsaved(const UpdateSlot &slot, bool fromSchedule, const UpdateSlot &row)
{
    choose(slot, fromSchedule);
    m_textUnsaved = true;
    if (row.isValid())
        m_rowUnsaved = row;
}

void UpdateScheduler::saveChosenRow()
{
    // Tried once, as the text: the table logs its own failure.
    if (m_rowUnsaved.isValid()) {
        const UpdateSlot row = m_rowUnsaved;
        m_rowUnsaved = UpdateSlot();
        m_table.saveUpdateSchedule(QList<UpdateSlot>{row});
    }
}

void UpdateScheduler::saveChosen()
{
    saveChosenRow();
    // Tried once: a failed save stays with the process and goes out with
    // the next save of the file that succeeds.
    if (m_textUnsaved) {
        m_textUnsaved = false;
        SettingsFile().save(SettingsChange().set(kNextUpdateSlot, m_slot.toString()), SettingsFile::Keep);
    }
}

UpdateSlot UpdateScheduler::lastChosenSlot() const
{
    QMutexLocker locker(&m_chosenMutex);
    return m_chosen;
}

void UpdateScheduler::choose(const UpdateSlot &slot, bool fromSchedule)
{
    m_choice = slot;
    m_choiceFromSchedule = fromSchedule;
    followFromNow(slot, fromSchedule);
}

void UpdateScheduler::followFromNow(const UpdateSlot &slot, bool fromSchedule)
{
    follow(slot, fromSchedule);
    const QDateTime now = Clock::now();
    const qint64 steady = Clock::steadyMsecs();
    // A slot already due, or none, gives no time to wait.
    const qint64 ahead = slot.isValid() ? qMax<qint64>(0, now.msecsTo(slot.datetime())) : 0;
    m_latestStartSteadyMs = steady + ahead;
    m_looked = true;
    m_lookedWallMs = now.toMSecsSinceEpoch();
    m_lookedSteadyMs = steady;
}

void UpdateScheduler::follow(const UpdateSlot &slot, bool fromSchedule)
{
    m_slot = slot;
    {
        QMutexLocker locker(&m_chosenMutex);
        m_chosen = slot;
    }
    m_slotFromSchedule = fromSchedule;
}

UpdateSlot UpdateScheduler::slotAfterStep(const QDateTime &now, qint64 steady, bool &fromSchedule) const
{
    // Worked out from the slot as it was chosen, never from one an earlier
    // step made: a step and its inverse give the chosen slot back, and a
    // flapping clock moves the run no nearer with every flap.
    fromSchedule = m_choiceFromSchedule;
    // A slot the step has passed (the clock was behind) is due at once.
    if (!m_choice.isValid() || m_choice.datetime() <= now)
        return m_choice;

    // The time that was left to the slot is the longest the run may still
    // wait; a fast clock made the slot lie that much too far.
    const QDateTime latest = now.addMSecs(qMax<qint64>(0, m_latestStartSteadyMs - steady));
    // A manual slot is what was asked for (on a first start the only kind
    // that runs): only its time may change.
    if (!m_choice.isManual()) {
        // The fast clock's past may be the new time's future again.
        const UpdateSlot nearest = m_table.nearestUpdateSlot(m_spentIds);
        if (nearest.isValid() && nearest.datetime() <= latest
            && (m_choiceFromSchedule || nearest.datetime() < m_choice.datetime())) {
            fromSchedule = true;
            return nearest;
        }
    }
    if (m_choice.datetime() <= latest)
        return m_choice;
    fromSchedule = false;
    // Manual still, read back from its row or not (a first start runs no
    // other kind).
    if (m_choice.isManual())
        return UpdateSlot(latest, m_choice.type(), UpdateSlot::ManualGroup, -1);
    // No stored slot lies within the time that was left: a slot of the
    // daemon's own at its end, of the same kind of run, standing in for the
    // chosen one (its success spends the chosen row's group too). A row's
    // group would tell the server the run was the schedule's.
    return UpdateSlot(latest, m_choice.type(),
                      m_choiceFromSchedule ? UpdateSlot::UrgentGroup : m_choice.group(), -1);
}

void UpdateScheduler::followClockStep()
{
    const QDateTime now = Clock::now();
    const qint64 wallMs = now.toMSecsSinceEpoch();
    const qint64 steady = Clock::steadyMsecs();
    const bool looked = m_looked;
    const qint64 stepMs = (wallMs - m_lookedWallMs) - (steady - m_lookedSteadyMs);
    m_looked = true;
    m_lookedWallMs = wallMs;
    m_lookedSteadyMs = steady;
    if (!looked || qAbs(stepMs) <= kClockStepMs)
        return;

    qInfo() << "The wall clock stepped by" << stepMs / 1000 << "s; the next update slot is chosen again, it was"
            << m_slot.toReadableString();
    bool fromSchedule = false;
    const UpdateSlot next = slotAfterStep(now, steady, fromSchedule);
    // The slot after the step lies no further than the bound of the slot
    // as chosen, whatever steps came before. Every reader has it at once;
    // the save is left to the daemon's own reads.
    if (next.toString() != m_slot.toString() || next.id() != m_slot.id()) {
        follow(next, fromSchedule);
        m_textUnsaved = true;
        // A manual slot's row moves with it, else the request would run a
        // second time at the old time.
        if (next.isManual())
            m_rowUnsaved = UpdateSlot(next.datetime(), next.type(), UpdateSlot::ManualGroup, -1);
    }
    qInfo() << "Next update slot after the clock's step:" << m_slot.toReadableString();
}

void UpdateScheduler::spendGroup(int group, int rowId)
{
    if (m_table.deleteSlotsGroup(group))
        return;
    // The row that ran at least, should the store not even say which rows
    // the group has.
    QList<int> ids = m_table.slotIdsOfGroup(group);
    if (rowId > 0 && !ids.contains(rowId))
        ids.append(rowId);
    for (int id : qAsConst(ids)) {
        if (!m_spentIds.contains(id))
            m_spentIds.append(id);
    }
    m_spentRetrySteadyMs = Clock::steadyMsecs();
    qWarning() << "The store keeps the update slots of group" << group << "that ran (ids" << ids
               << "); they are not chosen again, and their deletion is tried again later";
}

void UpdateScheduler::retrySpentDeletion()
{
    if (m_spentIds.isEmpty())
        return;
    m_spentRetrySteadyMs = Clock::steadyMsecs();
    if (!m_table.deleteSlots(m_spentIds))
        return;
    qInfo() << "The store took the deletion of the update slots that ran (ids" << m_spentIds << ")";
    m_spentIds.clear();
}

void UpdateScheduler::rescheduleUpdate(RescheduleUpdateReason reason)
{
    qDebug() << "rescheduleUpdate() -> " << reason;
    // A row moved in memory only is in the table before the table decides;
    // the text is stored below.
    saveChosenRow();
    retrySpentDeletion();

    UpdateSlot next;
    bool fromSchedule = false;
    // The slot handed out is one of the daemon's own that stands in for a
    // stored row of the server after a step of the clock.
    const bool standingIn = m_choiceFromSchedule && !m_slotFromSchedule && m_choice.group() > UpdateSlot::UrgentGroup;
    bool restartStandsIn = false;
    if (reason == UpdateRequested) {
        next = UpdateSlot(Clock::now().addMSecs(kRequestedDelayMs), UpdateSlot::Full, UpdateSlot::ManualGroup, -1);
    } else if (isFirstRunRetry(reason)) {
        // A first start runs nothing but a manual slot, and only a finished
        // run ends it: any other next slot would never run.
        next = UpdateSlot(defaultUpdateTime(reason), UpdateSlot::Full, UpdateSlot::ManualGroup, -1);
    } else if (reason == UpdateInvalidated) {
        // A command changed what the run asks for (the product, the
        // showcase): the run goes on soon, not at the schedule's next slot,
        // a day away perhaps, with the old product on the screen until then.
        // Its result goes with that run's request; the server sends the
        // command no more, so the restart is not cut short again by it.
        // A restart of a server slot's run keeps its group: its success
        // deletes the group's later rows, the attempts it makes moot.
        // The restart of a slot that stood in for a row stands in for that
        // row too, urgent as the run it goes on with: its success spends
        // the row's group, which would else run again at its time.
        const UpdateSlot::Type type = m_slot.isValid() ? m_slot.type() : UpdateSlot::Meta;
        const int group = m_slot.isValid() && m_slot.group() > UpdateSlot::UrgentGroup ? m_slot.group()
                                                                                        : int(UpdateSlot::UrgentGroup);
        next = UpdateSlot(defaultUpdateTime(reason), type, group, -1);
        restartStandsIn = standingIn;
    } else {
        // The later slots of a group are only further attempts after failed
        // runs; a success makes them moot.
        if (reason == UpdateSuccessfull) {
            spendGroup(m_slot.group(), m_slot.id());
            // The run of a slot that stood in for a stored one after a step
            // of the clock (or of its restart) was that slot's run.
            if (standingIn)
                spendGroup(m_choice.group(), m_choice.id());
        }
        next = m_table.nearestUpdateSlot(m_spentIds);
        qDebug() << "rescheduleUpdate() next slot " << next.toReadableString();
        fromSchedule = next.isValid();
        if (!next.isValid())
            next = UpdateSlot(defaultUpdateTime(reason), UpdateSlot::Meta, UpdateSlot::UrgentGroup, -1);
    }

    // A stand-in's restart keeps the row as chosen; its own time is its
    // bound.
    if (restartStandsIn)
        followFromNow(next, false);
    else
        choose(next, fromSchedule);
    storeText();
    // The manual row replaces every later stored row; the run brings a new
    // schedule from the server.
    if (next.isManual())
        m_table.saveUpdateSchedule(QList<UpdateSlot>{next});

    qDebug() << "rescheduleUpdate() -> " << reason << " | next update at" << m_slot.toReadableString();
}

UpdateSlot UpdateScheduler::scheduledUpdateSlot()
{
    return readSlot(true);
}

UpdateSlot UpdateScheduler::peekScheduledUpdateSlot()
{
    return readSlot(false);
}

UpdateSlot UpdateScheduler::readSlot(bool save)
{
    // The run and the server client must see the slot that started the run.
    if (m_table.isUpdating())
        return m_slot;

    // On a full card the tick would try it every second, a warning each.
    if (save && !m_spentIds.isEmpty() && Clock::steadyMsecs() - m_spentRetrySteadyMs >= kSpentRetryMs)
        retrySpentDeletion();

    SettingsFile settings;
    if (settings.value(kDebugReloadUpdateSlot) || !m_slot.isValid()) {
        const UpdateSlot nearest = m_table.nearestUpdateSlot(m_spentIds);
        // A reader that does not save leaves the key to the next that does:
        // it chooses the same row.
        if (save)
            settings.save(SettingsChange().set(kDebugReloadUpdateSlot, false), SettingsFile::Keep);
        if (nearest.isValid())
            choose(nearest, true);
        else
            choose(makeUrgentSlot(), false);
    } else {
        followClockStep();
    }
    if (save)
        saveChosen();

    // A text left unsaved counts as stored: it is the one the next save
    // writes.
    const QString storedText = m_textUnsaved ? m_slot.toString() : settings.value(kNextUpdateSlot);
    const UpdateSlot stored = UpdateSlot::fromString(storedText);
    if (stored.isValid()) {
        const QDateTime now = Clock::now();
        const qint64 lateSecs = stored.datetime().msecsTo(now) / 1000;
        const qint64 aheadSecs = now.msecsTo(m_slot.datetime()) / 1000;
        if (aheadSecs < kMissedSlotGraceSecs || lateSecs < 0) {
            // Asked once a second: rewrite the file only when the text changes.
            const QString text = m_slot.toString();
            if (save && text != storedText) {
                settings.save(SettingsChange().set(kNextUpdateSlot, text), SettingsFile::Keep);
            }
        } else if (aheadSecs > kMissedSlotGraceSecs) {
            // The stored slot passed without a run (the device was off) and
            // the next one is far: catch up soon.
            const UpdateSlot urgent = makeUrgentSlot();
            chooseUnsaved(urgent, false, urgent);
            if (save)
                saveChosen();
        }
    }

    qDebug() << "Scheduled slot " << m_slot.toReadableString();
    return m_slot;
}
