// The store's settings in the daemon's settings file, and the error mask.

#include "store/datamanagerprivate.h"

#include "common/clock.h"
#include "common/settingssync.h"
#include "store/settingkeys.h"

#include <QDebug>
#include <QSettings>

// Each operation opens its own settings handle (the daemon's file, by the
// organisation and application names) instead of keeping one in the private:
// a main-thread private is used from the "updater" thread too, and a
// QSettings is a QObject whose deferred sync runs on its creator's thread,
// outside the store lock. Handles of one process share Qt's cached copy of
// the file, so a value written by one is read by the next at once.

using namespace SettingKeys;

namespace {

// Date-times are kept as ISO text of the local wall-clock time, never in
// QSettings' binary "@DateTime" form, so other readers of the file and the
// scheduler can read them.
QString dateTimeText(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    return time.toLocalTime().toString(Qt::ISODateWithMs);
}

QString readText(const char *key)
{
    return QSettings().value(QLatin1String(key)).toString();
}

// Sets `key` and saves the file. A value that cannot be saved is taken back,
// so that the process goes on with what the file holds, as after a restart.
bool saveSetting(const char *key, const QVariant &value)
{
    QSettings settings;
    const QString name = QLatin1String(key);
    const bool had = settings.contains(name);
    const QVariant previous = settings.value(name);
    settings.setValue(name, value);
    if (syncSettings(settings))
        return true;
    if (had)
        settings.setValue(name, previous);
    else
        settings.remove(name);
    return false;
}

} // namespace

// ---- Error mask -----------------------------------------------------------

int DataManagerPrivate::getAllErrors() const
{
    StoreLock lock;
    return QSettings().value(QLatin1String(kAllErrors), 0).toInt();
}

void DataManagerPrivate::setErrors(int bits)
{
    StoreLock lock;
    writeErrors(getAllErrors() | bits);
}

void DataManagerPrivate::removeErrors(int bits)
{
    StoreLock lock;
    writeErrors(getAllErrors() & ~bits);
}

void DataManagerPrivate::clearErrors()
{
    StoreLock lock;
    writeErrors(0);
}

void DataManagerPrivate::writeErrors(int mask)
{
    {
        QSettings settings;
        settings.setValue(QLatin1String(kAllErrors), mask);
        syncSettings(settings);
    }
    notifyFacades(&DataManager::errorsChanged);
}

// ---- Flags and counters ---------------------------------------------------

bool DataManagerPrivate::isMainComputer() const
{
    StoreLock lock;
    return QSettings().value(QLatin1String(kIsMainComputer), false).toBool();
}

bool DataManagerPrivate::isFaceDetectorOn() const
{
    StoreLock lock;
    return QSettings().value(QLatin1String(kIsFaceDetectorOn), true).toBool();
}

bool DataManagerPrivate::showSpecialOffers() const
{
    StoreLock lock;
    return QSettings().value(QLatin1String(kShowSpecialOffers), true).toBool();
}

bool DataManagerPrivate::setMainComputer(bool isMainComputer)
{
    return writeBoolOnChange(kIsMainComputer, isMainComputer, false);
}

bool DataManagerPrivate::setIsFaceDetectorOn(bool isFaceDetectorOn)
{
    return writeBoolOnChange(kIsFaceDetectorOn, isFaceDetectorOn, true);
}

bool DataManagerPrivate::setShowSpecialOffers(bool showSpecialOffers)
{
    StoreLock lock;
    if (!saveSetting(kShowSpecialOffers, showSpecialOffers))
        return false;
    notifyFacades(&DataManager::settingsChanged);
    return true;
}

bool DataManagerPrivate::setUpdateRetriesCount(int count)
{
    StoreLock lock;
    return saveSetting(kUpdateRetriesCount, count);
}

int DataManagerPrivate::updateRetriesCount() const
{
    StoreLock lock;
    return QSettings().value(QLatin1String(kUpdateRetriesCount), 0).toInt();
}

void DataManagerPrivate::setUpdating(bool isUpdating)
{
    StoreLock lock;
    {
        QSettings settings;
        settings.setValue(QLatin1String(kIsUpdating), isUpdating);
        settings.setValue(QLatin1String(kUpdateRequestedAt), dateTimeText(Clock::now()));
        syncSettings(settings);
    }
    notifyFacades(&DataManager::settingsChanged);
}

bool DataManagerPrivate::isUpdating() const
{
    StoreLock lock;
    QSettings settings;
    if (!settings.value(QLatin1String(kIsUpdating), false).toBool())
        return false;
    const QDateTime now = Clock::now();
    // Reads the ISO text this store writes as well as an older binary value.
    // An unreadable value gives an invalid date-time, whose age is 0.
    const QDateTime requestedAt = settings.contains(QLatin1String(kUpdateRequestedAt))
        ? settings.value(QLatin1String(kUpdateRequestedAt)).toDateTime()
        : now;
    // A flag left behind by a run that never ended stops counting; a time in
    // the future (clock set back) still counts.
    return requestedAt.msecsTo(now) <= kUpdatingFreshForMs;
}

void DataManagerPrivate::setScheduledUpdateTime(const QDateTime &time)
{
    StoreLock lock;
    {
        QSettings settings;
        settings.setValue(QLatin1String(kScheduledUpdateTime), dateTimeText(time));
        syncSettings(settings);
    }
    notifyFacades(&DataManager::scheduledUpdateTimeChanged);
}

// ---- Identity codes and Wi-Fi network -------------------------------------

QString DataManagerPrivate::wifiNetwork() const
{
    StoreLock lock;
    return readText(kWifiNetwork);
}

QString DataManagerPrivate::screenCode() const
{
    StoreLock lock;
    return readText(kScreenCode);
}

QString DataManagerPrivate::showcaseCode() const
{
    StoreLock lock;
    return readText(kShowcaseCode);
}

QString DataManagerPrivate::productCode() const
{
    StoreLock lock;
    return readText(kProductCode);
}

bool DataManagerPrivate::setWifiNetwork(const QString &wifiNetwork)
{
    return writeTextOnChange(kWifiNetwork, wifiNetwork);
}

bool DataManagerPrivate::setScreenCode(const QString &screenCode)
{
    return writeTextOnChange(kScreenCode, screenCode);
}

bool DataManagerPrivate::setShowcaseCode(const QString &showcaseCode)
{
    return writeTextOnChange(kShowcaseCode, showcaseCode);
}

bool DataManagerPrivate::setProductCode(const QString &productCode)
{
    return writeTextOnChange(kProductCode, productCode);
}

bool DataManagerPrivate::settingsValid() const
{
    StoreLock lock;
    if (!screenCode().isEmpty())
        return true;
    return !productCode().isEmpty() && !showcaseCode().isEmpty() && !wifiNetwork().isEmpty();
}

// ---- Write-on-change ------------------------------------------------------

bool DataManagerPrivate::writeTextOnChange(const char *key, const QString &value)
{
    StoreLock lock;
    if (readText(key) == value || !saveSetting(key, value))
        return false;
    notifyFacades(&DataManager::settingsChanged);
    return true;
}

bool DataManagerPrivate::writeBoolOnChange(const char *key, bool value, bool defaultValue)
{
    StoreLock lock;
    if (QSettings().value(QLatin1String(key), defaultValue).toBool() == value || !saveSetting(key, value))
        return false;
    notifyFacades(&DataManager::settingsChanged);
    return true;
}
