#pragma once

#include <QDateTime>
#include <QLatin1String>
#include <QString>

// Every key of the programs' settings files, with the type the programs
// use and the value a missing key reads as. The player, the settings
// application and older versions read the same files, so the texts and the
// stored forms never change. Read and written through SettingsFile
// (common/settings/settingsfile.h).

template <typename T>
struct SettingKey
{
    using Type = T;

    const char *name;
    // What a missing key reads as.
    T defaultValue;

    QString key() const { return QLatin1String(name); }
};

// A date-time kept as ISO 8601 text of the local wall-clock time in
// `format`, never in QSettings' binary "@DateTime" form, which other readers
// of the file cannot read. A missing or unreadable value reads as an
// invalid date-time; an older binary value is still read.
struct DateTimeSettingKey
{
    const char *name;
    Qt::DateFormat format;

    QString key() const { return QLatin1String(name); }
};

namespace SettingKeys {

// ---- The daemon's settings file ("Kivara Service.conf") --------------------

// The management server: its API root (empty: the built-in one) and access
// token; written by an operator, never by the daemon.
inline const SettingKey<QString> kApiRoot{"apiRoot", QString()};
inline const SettingKey<QString> kApiToken{"apiToken", QString()};
// The error-report client's DSN; empty or invalid disables it.
inline const SettingKey<QString> kSentryDsn{"sentryDsn", QString()};
// Debug lines in the log too; read at the start of either program, each
// from its own file.
inline constexpr SettingKey<bool> kIsDebug{"isDebug", false};

// The device's identity and what it shows.
inline const SettingKey<QString> kScreenCode{"screenCode", QString()};
inline const SettingKey<QString> kProductCode{"productCode", QString()};
inline const SettingKey<QString> kShowcaseCode{"showcaseCode", QString()};
inline const SettingKey<QString> kWifiNetwork{"wifiNetwork", QString()};
inline constexpr SettingKey<bool> kIsMainComputer{"isMainComputer", false};
inline constexpr SettingKey<bool> kIsFaceDetectorOn{"isFaceDetectorOn", true};
inline constexpr SettingKey<bool> kShowSpecialOffers{"showSpecialOffers", true};

// The error bits (kivara::Errors) the device reports.
inline constexpr SettingKey<int> kAllErrors{"allErrors", 0};

// Update runs: the flag of a run under way and when it was asked for, the
// time shown as the next update, the next slot (UpdateSlot::toString), the
// failed runs in a row.
inline constexpr SettingKey<bool> kIsUpdating{"isUpdating", false};
inline constexpr DateTimeSettingKey kUpdateRequestedAt{"updateRequestedAt", Qt::ISODateWithMs};
inline constexpr DateTimeSettingKey kScheduledUpdateTime{"scheduledUpdateTime", Qt::ISODateWithMs};
inline const SettingKey<QString> kNextUpdateSlot{"nextUpdateSlot", QString()};
// Set by hand: the next read of the slot takes the stored schedule's again.
inline constexpr SettingKey<bool> kDebugReloadUpdateSlot{"debugReloadUpdateSlot", false};
inline constexpr SettingKey<int> kUpdateRetriesCount{"updateRetriesCount", 0};

// The first start: true (or missing) until its manual update or the first
// settings; firstUpdate until the first run that finished.
inline constexpr SettingKey<bool> kIsFirstRun{"isFirstRun", true};
inline constexpr SettingKey<bool> kFirstUpdate{"firstUpdate", true};
// The version that started last, and when a version started for the first
// time (or the first start was first seen).
inline const SettingKey<QString> kVersion{"version", QStringLiteral("unknown")};
inline constexpr DateTimeSettingKey kFirstRunAt{"firstRunAt", Qt::ISODate};

// The user's idle time in ms after which the screen saver starts.
inline constexpr SettingKey<int> kIdleTime{"idleTime", 60000};

// The main computer's file server port.
inline constexpr SettingKey<uint> kFileServerPort{"fileserverPort", 8000};

// The showcase's time: the correction of the clock in ms, the daily
// shutdown or restart (its "hh:mm" time, "invalid" for none, and the letter
// of ShowcaseInfo::actionToString(), "-" for none) and the hours east of
// UTC of its time zone (ShowcaseInfo::NoTimezone for none). Each is kept as
// text; the watchdog reads the action.
inline constexpr SettingKey<qint64> kTimeCorrection{"timeCorrection", 0};
inline const SettingKey<QString> kShutdownActionTime{"shutdownActionTime", QStringLiteral("invalid")};
inline const SettingKey<QString> kShutdownActionType{"shutdownActionType", QStringLiteral("-")};
inline constexpr SettingKey<int> kPreferredTimezone{"preferredTimezone", 24};

// The seconds the watchdog counts down before its shutdown notification;
// read by the watchdog from the daemon's file.
inline constexpr SettingKey<int> kSecsBeforeShutdownNotification{"secsBeforeShutdownNotification", 600};

// ---- Both programs' files ------------------------------------------------

// The log rotation of the program whose file holds them: 0 or missing
// means unset, and the program writes its built-in values back
// (BoostLogger).
inline constexpr SettingKey<int> kMaxLogFilesNum{"maxLogFilesNum", 0};
inline constexpr SettingKey<int> kMaxLogFileSize{"maxLogFileSize", 0};
inline constexpr SettingKey<int> kMaxLogsSize{"maxLogsSize", 0};

// ---- The board's screen sizes ("/storage/screen.ini") -----------------------

// The screen's physical size as the server gives it, for the player.
inline constexpr SettingKey<int> kScreenPhysicalWidth{"phyWidth", 0};
inline constexpr SettingKey<int> kScreenPhysicalHeight{"phyHeight", 0};
inline const SettingKey<QString> kScreenPhysicalUnit{"phyUnit", QString()};

} // namespace SettingKeys
