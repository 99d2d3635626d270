/*
 * Holds a scheduled action (none, shutdown or restart), its time, the server's local time and a
 * time-zone offset in hours. saveTimeCorrectionParams turns these into a clock correction and
 * settings keys, and applies the zone to the system by writing the zone file, setting TZ and
 * restarting the zone service. load reads the action, its time and the zone back from settings,
 * but not the local time.
 */
#include "syncmodel/showcaseinfo.h"

#include "common/platformpaths.h"
#include "common/process/processrunner.h"
#include "common/clock.h"
#include "common/settings/settingsfile.h"
#include "common/wholefilewrite.h"

#include <QAtomicInt>
#include <QDebug>
#include <QSaveFile>

#include <limits>

#include <time.h>

using namespace SettingKeys;

namespace {

const char kTimezoneFile[] = "/storage/.cache/timezone";
const char kSystemctl[] = "systemctl";
const char kTimezoneService[] = "tz-data.service";

// Stored as the action time when the info is not valid.
const char kInvalidActionTime[] = "invalid";
static_assert(ShowcaseInfo::NoTimezone == 24, "the key's default (common/settings/settingkeys.h) is no time zone");
// Settings keep hours and minutes only, while the server sends seconds too.
const char kActionTimeFormat[] = "hh:mm";
const char kServerActionTimeFormat[] = "hh:mm:ss";

// Atomic, so the test setter and a restart on another thread can share it.
QAtomicInt &serviceTimeoutMs()
{
    static QAtomicInt timeout(ShowcaseInfo::kTimezoneServiceTimeoutMs);
    return timeout;
}

void writeTimezoneFile(const QString &zone)
{
    const QString path = PlatformPaths::resolve(QLatin1String(kTimezoneFile));
    // Written aside and renamed into place: the service never reads half a
    // file, and a full disk leaves the old one.
    QSaveFile file(path);
    // For instance, zone "Etc/GMT-3" is written as "TIMEZONE=Etc/GMT-3\nTZ=Etc/GMT-3\n".
    const QByteArray content = QStringLiteral("TIMEZONE=%1\nTZ=%1\n").arg(zone).toUtf8();
    QString why;
    if (!file.open(QIODevice::WriteOnly) || !writeWholeFile(file, content, &why) || !file.commit()) {
        qWarning() << "Could not write timezone setting" << "to" << path << ":"
                   << (why.isEmpty() ? file.errorString() : why) << "- the file stays as it was";
    }
}

void restartTimezoneService()
{
    const int timeoutMs = serviceTimeoutMs().loadRelaxed();
    // What systemctl prints (why a restart failed) goes where the daemon's
    // own output goes, e.g. the journal.
    const ProcessResult result = ProcessRunner::run(QLatin1String(kSystemctl),
                                                    {QStringLiteral("restart"), QLatin1String(kTimezoneService)},
                                                    timeoutMs, ProcessRunner::Output::Forwarded);
    if (!result.started)
        qWarning() << "Could not run systemctl restart tz-data.service: not found or not started";
    else if (result.crashed)
        qWarning() << "systemctl restart tz-data.service was ended by signal" << result.exitCode;
    else if (!result.finished)
        qWarning() << "systemctl restart tz-data.service did not finish within" << timeoutMs << "ms";
    else if (result.exitCode != 0)
        qWarning() << "systemctl restart tz-data.service exited with code" << result.exitCode;
}

} // namespace

ShowcaseInfo::ShowcaseInfo() = default;

// Single-letter codes kept in settings. Any other value gives "-", which no lookup in
// actionFromString matches, so it reads back as InvalidAction.
QString ShowcaseInfo::actionToString(ScheduleAction action)
{
    switch (action) {
    case NoAction:
        return QStringLiteral("n");
    case Shutdown:
        return QStringLiteral("s");
    case Restart:
        return QStringLiteral("r");
    default:
        return QStringLiteral("-");
    }
}

ShowcaseInfo::ScheduleAction ShowcaseInfo::actionFromString(const QString &text)
{
    for (ScheduleAction action : {NoAction, Shutdown, Restart}) {
        if (text == actionToString(action))
            return action;
    }
    return InvalidAction;
}

void ShowcaseInfo::setAction(int action)
{
    // Any integer outside NoAction through Restart, as the server may send, becomes InvalidAction.
    m_action = (action >= NoAction && action <= Restart) ? ScheduleAction(action) : InvalidAction;
}

void ShowcaseInfo::setActionTime(const QTime &time)
{
    // An invalid time, e.g. unparsable text, keeps the previous one.
    if (time.isValid())
        m_actionTime = time;
}

void ShowcaseInfo::setActionTime(const QString &text)
{
    // Requires seconds: "22:30" fails to parse and leaves the time unchanged.
    setActionTime(QTime::fromString(text, QLatin1String(kServerActionTimeFormat)));
}

void ShowcaseInfo::setLocalTime(const QString &text)
{
    // Unparsable text gives an invalid date-time, which makes a shutdown or restart invalid.
    m_localTime = QDateTime::fromString(text, Qt::ISODate);
}

void ShowcaseInfo::setTimezone(qint16 timezone)
{
    m_timezone = timezone;
}

bool ShowcaseInfo::isValid() const
{
    // NoAction needs no local time; InvalidAction is never valid.
    if (m_action == NoAction)
        return true;
    return (m_action == Shutdown || m_action == Restart) && m_localTime.isValid();
}

QString ShowcaseInfo::zoneName(qint16 timezone)
{
    // The Etc/GMT names invert the sign: 3 (UTC+3) becomes "Etc/GMT-3", -5 becomes "Etc/GMT+5",
    // and 0 becomes "Etc/GMT+0".
    const int posixOffset = -int(timezone);
    return QStringLiteral("Etc/GMT%1%2")
        .arg(posixOffset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(qAbs(posixOffset));
}

void ShowcaseInfo::setTimezoneServiceTimeoutForTesting(int timeoutMs)
{
    // A value of zero or less restores the default.
    serviceTimeoutMs().storeRelaxed(timeoutMs > 0 ? timeoutMs : kTimezoneServiceTimeoutMs);
}

void ShowcaseInfo::applyTimezone(qint16 timezone)
{
    const QString zone = zoneName(timezone);
    writeTimezoneFile(zone);
    // qputenv holds Qt's environment lock; tzset makes the C library (and so
    // Qt's local time) read the new zone.
    qputenv("TZ", zone.toLatin1());
    tzset();
    restartTimezoneService();
}

bool ShowcaseInfo::saveTimeCorrectionParams()
{
    const bool valid = isValid();
    qint64 correction = 0;
    QString actionTime = QLatin1String(kInvalidActionTime);
    QString actionType = actionToString(InvalidAction);
    int timezone = NoTimezone;
    if (valid) {
        // Milliseconds from the device's clock to the server's local time: a device at 12:00:00
        // told 12:00:05 stores 5000.
        correction = m_localTime.isValid() ? Clock::now().msecsTo(m_localTime) : 0;
        // A valid action with no time stores an empty text.
        actionTime = m_actionTime.isValid() ? m_actionTime.toString(QLatin1String(kActionTimeFormat)) : QString();
        actionType = actionToString(m_action);
        timezone = m_timezone;
    }

    // Applied whenever the offset is in range, even when the info is invalid; NoTimezone (24)
    // skips it.
    if (m_timezone >= -23 && m_timezone <= 23)
        applyTimezone(m_timezone);

    // Kept with the process when it cannot be saved (a full card): the
    // clock's correction holds for the process all the same.
    SettingsFile().save(SettingsChange()
                                .set(kTimeCorrection, correction)
                                .set(kShutdownActionTime, actionTime)
                                .set(kShutdownActionType, actionType)
                                .set(kPreferredTimezone, timezone),
                        SettingsFile::Keep);
    return valid;
}

void ShowcaseInfo::load()
{
    *this = ShowcaseInfo();
    const SettingsFile settings;
    // The local time is not loaded, so the correction is known only from settings.
    m_action = actionFromString(settings.value(kShutdownActionType));
    if (m_action == InvalidAction)
        return;
    const QTime time = QTime::fromString(settings.value(kShutdownActionTime), QLatin1String(kActionTimeFormat));
    if (!time.isValid())
        return;
    m_actionTime = time;
    // The stored number is narrowed to qint16.
    m_timezone = qint16(settings.value(kPreferredTimezone));
}

int getTimeCorrectionMSec()
{
    // A correction beyond an int's range reads as none, as its text did.
    const qint64 correction = SettingsFile().value(kTimeCorrection);
    // For example, 3,000,000,000 ms is beyond an int and reads as 0.
    return correction >= std::numeric_limits<int>::min() && correction <= std::numeric_limits<int>::max()
            ? int(correction)
            : 0;
}
