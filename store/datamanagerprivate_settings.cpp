// The store's settings in the daemon's settings file, and the error mask.

#include "store/datamanagerprivate.h"

#include "common/clock.h"
#include "common/settings/settingssync.h"
#include "store/settingkeys.h"

#include <QDebug>
#include <QSettings>

// Each write opens its own settings handle (the daemon's file, by the
// organisation and application names) instead of keeping one in the private:
// a main-thread private is used from the "updater" thread too, and a
// QSettings that is written to is a QObject whose deferred sync runs on its
// creator's thread, outside the store lock. Reads, which the RPC service
// makes at almost every call, go through one handle of the private that is
// never written to: opening a handle costs far more than a read (paths,
// the process-wide list of files, a look at the file on disk). Handles of
// one process share Qt's cached copy of the file, so a value written by one
// is read through the others at once; a change made by another program is
// read once a handle opened later (the application opens one every second)
// has found the file changed.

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

// Sets `key` and saves the file. A value that cannot be saved is taken back,
// so that the process goes on with what the file holds, as after a restart.
bool saveSetting(const char *key, const QVariant &value)
{
    return saveSettings({{QLatin1String(key), value}});
}

} // namespace

// ---- Reading ----------------------------------------------------------------

QSettings &DataManagerPrivate::readingSettings() const
{
    if (!m_settings) {
        m_settings = std::make_unique<QSettings>();
        // Nothing is posted to a handle that is only read: it need not
        // belong to the thread that happened to read first.
        m_settings->moveToThread(nullptr);
    }
    return *m_settings;
}

QVariant DataManagerPrivate::settingValue(const char *key, const QVariant &defaultValue) const
{
    QMutexLocker locker(&m_settingsMutex);
    return readingSettings().value(QLatin1String(key), defaultValue);
}

bool DataManagerPrivate::hasSetting(const char *key) const
{
    QMutexLocker locker(&m_settingsMutex);
    return readingSettings().contains(QLatin1String(key));
}

// ---- Error mask -----------------------------------------------------------

int DataManagerPrivate::getAllErrors() const
{
    return settingValue(kAllErrors, 0).toInt();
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
    return settingValue(kIsMainComputer, false).toBool();
}

bool DataManagerPrivate::isFaceDetectorOn() const
{
    return settingValue(kIsFaceDetectorOn, true).toBool();
}

bool DataManagerPrivate::showSpecialOffers() const
{
    return settingValue(kShowSpecialOffers, true).toBool();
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
    return settingValue(kUpdateRetriesCount, 0).toInt();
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
    // Under the lock: setUpdating writes the two keys as one operation.
    StoreLock lock;
    if (!settingValue(kIsUpdating, false).toBool())
        return false;
    const QDateTime now = Clock::now();
    // Reads the ISO text this store writes as well as an older binary value.
    // An unreadable value gives an invalid date-time, whose age is 0.
    const QDateTime requestedAt = hasSetting(kUpdateRequestedAt) ? settingValue(kUpdateRequestedAt).toDateTime() : now;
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
    return settingValue(kWifiNetwork).toString();
}

QString DataManagerPrivate::screenCode() const
{
    return settingValue(kScreenCode).toString();
}

QString DataManagerPrivate::showcaseCode() const
{
    return settingValue(kShowcaseCode).toString();
}

QString DataManagerPrivate::productCode() const
{
    return settingValue(kProductCode).toString();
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

DataManager::DeviceSettingsSave DataManagerPrivate::saveDeviceSettings(const DataManager::DeviceSettings &settings)
{
    StoreLock lock;
    QVariantMap values;
    bool changed = false;
    const auto changeText = [&](const char *key, const QString &value) {
        if (settingValue(key).toString() != value) {
            values.insert(QLatin1String(key), value);
            changed = true;
        }
    };
    const auto changeBool = [&](const char *key, bool value, bool defaultValue) {
        if (settingValue(key, defaultValue).toBool() != value) {
            values.insert(QLatin1String(key), value);
            changed = true;
        }
    };
    changeText(kProductCode, settings.productCode);
    changeText(kShowcaseCode, settings.showcaseCode);
    changeBool(kIsMainComputer, settings.isMainComputer, false);
    changeBool(kIsFaceDetectorOn, settings.isFaceDetectorOn, true);
    const bool wifiNetworkChanged = wifiNetwork() != settings.wifiNetwork;
    changeText(kWifiNetwork, settings.wifiNetwork);
    values.insert(QLatin1String(kShowSpecialOffers), settings.showSpecialOffers);
    if (changed) {
        values.insert(QLatin1String(kIsFirstRun), false);
        values.insert(QLatin1String(kUpdateRetriesCount), 0);
    }
    DataManager::DeviceSettingsSave result;
    // One write: a file without room takes none of them, rather than some.
    if (!saveSettings(values))
        return result;
    result.saved = true;
    result.changed = changed;
    result.wifiNetworkChanged = wifiNetworkChanged;
    notifyFacades(&DataManager::settingsChanged);
    return result;
}

// ---- Write-on-change ------------------------------------------------------

bool DataManagerPrivate::writeTextOnChange(const char *key, const QString &value)
{
    StoreLock lock;
    if (settingValue(key).toString() == value || !saveSetting(key, value))
        return false;
    notifyFacades(&DataManager::settingsChanged);
    return true;
}

bool DataManagerPrivate::writeBoolOnChange(const char *key, bool value, bool defaultValue)
{
    StoreLock lock;
    if (settingValue(key, defaultValue).toBool() == value || !saveSetting(key, value))
        return false;
    notifyFacades(&DataManager::settingsChanged);
    return true;
}
