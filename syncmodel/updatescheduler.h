#pragma once

#include "syncmodel/updateslot.h"

#include <QDateTime>
#include <QMutex>
#include <QObject>

class UpdateSlotTable;

// Decides when the next update run starts and of which kind it is. It keeps
// three things in step: the stored schedule (the server's slots plus manual
// and urgent ones, kept by an UpdateSlotTable), one cached next slot, and
// that slot's text in the setting "nextUpdateSlot".
//
// Every store private owns one scheduler over its own table and calls it
// under the store lock. "Now" is the process clock (Clock).
//
// The board has no clock of its own across power-offs: it starts at an old
// time and the network time steps its clock later, forward or back. A slot
// chosen under a wrong clock is chosen again once the clock steps, and the
// next run never waits longer, on the monotonic clock, than its slot was
// ahead when it was chosen. Each step is judged from the slot as chosen, so
// a clock that steps back and forth runs that slot once, at its time.
//
// A run's success deletes its group's rows; until the store takes that
// deletion (a full card) the scheduler passes over them.
class UpdateScheduler : public QObject
{
    Q_OBJECT

public:
    enum RescheduleUpdateReason {
        UpdateSuccessfull = 0,
        UpdateRequested = 1,
        UpdateInvalidated = 2,
        UpdateFailed = 3,
        NetworkConnectionFailed = 4,
        NetworkConnectionHangsUp = 5,
        SettingsInvalid = 6,
        Refresh = 7,
        // A run of a first start, necessarily a manual one, that a command
        // cut short: its restart is the manual run continued.
        UpdateInvalidatedOnFirstRun = 8,
        // The same on a first start for a run that failed (the server
        // down) or for the wait for its network (no network): the retry,
        // after the failure's delay, is the manual run asked for again.
        UpdateFailedOnFirstRun = 9,
        NetworkConnectionFailedOnFirstRun = 10,
        NetworkConnectionHangsUpOnFirstRun = 11
    };

    // The reason to reschedule with after a failed attempt: on a first
    // start its variant whose slot is manual.
    static RescheduleUpdateReason retryReason(RescheduleUpdateReason reason, bool firstRun);
    Q_ENUM(RescheduleUpdateReason)

    // Delays used when no stored slot lies ahead.
    static constexpr qint64 kSuccessDelayMs = 21600000;
    static constexpr qint64 kSuccessOnMainComputerDelayMs = 1800000;
    static constexpr qint64 kInvalidatedDelayMs = 10000;
    static constexpr qint64 kFailedDelayMs = 300000;
    static constexpr qint64 kFailedWithoutServerInfoDelayMs = 21600000;
    static constexpr qint64 kNetworkFailedDelayMs = 600000;
    static constexpr qint64 kNetworkHangsUpDelayMs = 300000;
    static constexpr qint64 kSettingsInvalidDelayMs = 3600000;
    // A manual request starts this long after it was made.
    static constexpr qint64 kRequestedDelayMs = 2000;
    // Urgent runs are spread over this many seconds.
    static constexpr int kUrgentSpreadSecs = 600;
    // A missed slot leads to an urgent run unless the next one is this close.
    static constexpr qint64 kMissedSlotGraceSecs = 1800;
    // The wall clock counts as stepped when, between two looks at the slot,
    // it moved by this much more or less than the monotonic clock.
    static constexpr qint64 kClockStepMs = 5000;
    // Rows that ran and could not be deleted are deleted again at every
    // reschedule, and at the daemon's tick at most this often.
    static constexpr qint64 kSpentRetryMs = 600000;

    explicit UpdateScheduler(UpdateSlotTable &table, QObject *parent = nullptr);
    ~UpdateScheduler() override;

    // Computes the next slot for the reason, caches it and stores its text
    // (and, for a manual slot, its row). The run that a command cut short
    // (UpdateInvalidated) goes on kInvalidatedDelayMs later, of the same
    // kind, whatever the stored schedule holds.
    void rescheduleUpdate(RescheduleUpdateReason reason);
    // The slot of the next run; unchanged while an update is in progress.
    // After a step of the wall clock it is worked out again from the slot
    // as it was chosen: that slot is due when the step has passed it, else
    // it is the nearest stored slot of the new time, and none lies further
    // than the monotonic time that was left to the chosen slot. A step and
    // its inverse so give the chosen slot back. Saves what changed: for the
    // daemon's own tick and the run.
    UpdateSlot scheduledUpdateSlot();
    // The same slot for a reader that must not wait on the card (an RPC
    // answer): a new choice takes effect in memory at once, its text and
    // row are saved by the next scheduledUpdateSlot() or rescheduleUpdate().
    UpdateSlot peekScheduledUpdateSlot();
    // The slot chosen last, for a reader that cannot have the store's lock
    // at once; any thread.
    UpdateSlot lastChosenSlot() const;

    QDateTime defaultUpdateTime(RescheduleUpdateReason reason) const;
    int urgentUpdateAfterSecs(UpdateSlot::Type type) const;
    UpdateSlot makeUrgentSlot() const;

private:
    // Caches the slot as the one chosen now; `fromSchedule`: a row of the
    // stored schedule rather than a slot made from a delay.
    void choose(const UpdateSlot &slot, bool fromSchedule);
    // Makes the slot the one handed out, its run due on the monotonic clock
    // by the time it lies ahead now; the slot as chosen stays (a restart of
    // a slot that stands in for it).
    void followFromNow(const UpdateSlot &slot, bool fromSchedule);
    // Stores the text of the slot handed out in the settings.
    void storeText();
    // choose(), leaving the text (and `row`, a manual or urgent slot that
    // replaces the stored ones) to saveChosen().
    void chooseUnsaved(const UpdateSlot &slot, bool fromSchedule, const UpdateSlot &row = UpdateSlot());
    // Saves what is left to save: the row alone, or with the text.
    void saveChosenRow();
    void saveChosen();
    // scheduledUpdateSlot(), saving what changed when `save`.
    UpdateSlot readSlot(bool save);
    // Makes the slot the one handed out, leaving the slot as chosen (and
    // its bound) as they are: a slot a step of the clock brought.
    void follow(const UpdateSlot &slot, bool fromSchedule);
    // The slot for the clocks as they are now, from the slot as chosen.
    UpdateSlot slotAfterStep(const QDateTime &now, qint64 steady, bool &fromSchedule) const;
    // Looks at both clocks; after a step, chooses the slot again.
    void followClockStep();
    // Deletes the rows of the group whose run succeeded, `rowId` the row
    // that ran (-1: a slot of the daemon's own); where the store cannot
    // take it (a full card) the rows' ids are kept in m_spentIds, that row's
    // also when the store cannot say which rows the group has.
    void spendGroup(int group, int rowId);
    // Deletes the rows of m_spentIds once the store takes it.
    void retrySpentDeletion();

    UpdateSlotTable &m_table;
    // The slot handed out.
    UpdateSlot m_slot;
    // The slot as the last reschedule or reading of the table chose it, and
    // whether it is a stored row; m_slot is this slot or, after a step of
    // the wall clock, one worked out from it (a slot that stands in for it,
    // and that slot's restart after a command).
    UpdateSlot m_choice;
    bool m_choiceFromSchedule = false;
    // m_slot as lastChosenSlot() hands it out.
    mutable QMutex m_chosenMutex;
    UpdateSlot m_chosen;
    bool m_slotFromSchedule = false;
    // Ids of rows whose run succeeded but that the store could not delete;
    // passed over until it takes their deletion. Memory only: a restart
    // before that finds the rows in the table again.
    QList<int> m_spentIds;
    qint64 m_spentRetrySteadyMs = 0;
    // What chooseUnsaved() and a step of the clock left to save.
    bool m_textUnsaved = false;
    UpdateSlot m_rowUnsaved;
    // Clock::steadyMsecs() by which the chosen slot's run (or the restart
    // that stands in for it) is to start at the latest.
    qint64 m_latestStartSteadyMs = 0;
    // Both clocks at the last look, to tell a step of the wall clock.
    bool m_looked = false;
    qint64 m_lookedWallMs = 0;
    qint64 m_lookedSteadyMs = 0;
};
