#pragma once

#include "syncmodel/updateslot.h"

#include <QDateTime>
#include <QObject>

class UpdateSlotTable;

// Decides when the next update run starts and of which kind it is. It keeps
// three things in step: the stored schedule (the server's slots plus manual
// and urgent ones, kept by an UpdateSlotTable), one cached next slot, and
// that slot's text in the setting "nextUpdateSlot".
//
// Every store private owns one scheduler over its own table and calls it
// under the store lock. "Now" is the process clock (Clock).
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

    explicit UpdateScheduler(UpdateSlotTable &table, QObject *parent = nullptr);
    ~UpdateScheduler() override;

    // Computes the next slot for the reason, caches it and stores its text
    // (and, for a manual slot, its row).
    void rescheduleUpdate(RescheduleUpdateReason reason);
    // The slot of the next run; unchanged while an update is in progress.
    UpdateSlot scheduledUpdateSlot();

    QDateTime defaultUpdateTime(RescheduleUpdateReason reason) const;
    int urgentUpdateAfterSecs(UpdateSlot::Type type) const;
    UpdateSlot makeUrgentSlot() const;
    void setSlot(const UpdateSlot &slot);

private:
    UpdateSlotTable &m_table;
    UpdateSlot m_slot;
};
