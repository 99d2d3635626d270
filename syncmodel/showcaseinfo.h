#pragma once

#include <QDateTime>
#include <QString>
#include <QTime>
#include <QtGlobal>

// The showcase's settings as the server sends them: when its screens are to
// perform a scheduled power action, which action, and in which time zone the
// showcase stands. saveTimeCorrectionParams() applies them to the daemon's
// settings, the system's time-zone file and the daemon's own time zone;
// load() reads back what the settings hold.
class ShowcaseInfo
{
public:
    // Stored as the letter of actionToString() in "shutdownActionType",
    // which the watchdog reads.
    enum ScheduleAction {
        NoAction = 0,     // "n"
        Shutdown = 1,     // "s"
        Restart = 2,      // "r"
        InvalidAction = 3 // "-"
    };

    // Kept in the daemon's settings as text (SettingKeys::kTimeCorrection,
    // kShutdownActionTime, kShutdownActionType, kPreferredTimezone).

    // Hours east of UTC that mean "no time zone".
    static constexpr qint16 NoTimezone = 24;
    // The system service that applies the time-zone file, and how long the
    // daemon waits for its restart.
    static constexpr int kTimezoneServiceTimeoutMs = 30000;

    ShowcaseInfo();

    QTime actionTime() const { return m_actionTime; }
    QDateTime localTime() const { return m_localTime; }
    ScheduleAction action() const { return m_action; }
    qint16 timezone() const { return m_timezone; }

    static QString actionToString(ScheduleAction action);
    static ScheduleAction actionFromString(const QString &text);

    // 0, 1 and 2 are kept; anything else becomes InvalidAction.
    void setAction(int action);
    // Only a valid time of day replaces the stored one.
    void setActionTime(const QTime &time);
    void setActionTime(const QString &text); // "hh:mm:ss"
    void setLocalTime(const QString &text);  // ISO 8601
    void setTimezone(qint16 timezone);

    // Writes the four settings (the invalid texts when the settings are not
    // valid) and, for a time zone within -23..23, the time-zone file, the
    // process's TZ and the restart of "tz-data.service". True when the
    // settings were valid.
    bool saveTimeCorrectionParams();
    void load();

    // "Etc/GMT" with the negated offset, as the POSIX zones count: 3 hours
    // east is "Etc/GMT-3", 0 is "Etc/GMT+0".
    static QString zoneName(qint16 timezone);

    // Shortens the wait for the service restart; 0 or less restores the
    // default.
    static void setTimezoneServiceTimeoutForTesting(int timeoutMs);

private:
    bool isValid() const;
    static void applyTimezone(qint16 timezone);

    QTime m_actionTime;
    QDateTime m_localTime;
    ScheduleAction m_action = InvalidAction;
    qint16 m_timezone = NoTimezone;
};

// The setting "timeCorrection" in milliseconds (0 when missing).
int getTimeCorrectionMSec();
