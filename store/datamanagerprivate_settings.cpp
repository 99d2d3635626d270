// The store's settings in the daemon's settings file, and the error mask.

#include "store/datamanagerprivate.h"

#include "common/clock.h"
#include "common/settings/settingkeys.h"

#include <QDebug>

// One settings object of the private for every read and write: opening one
// costs far more than a read (paths, the process-wide list of files, a look
// at the file on disk), and the RPC service reads at almost every call. Any
// thread may use it (a main-thread private is used from the "updater"
// thread too). It shares what the process holds of the file with every
// other object of it, so a value saved through one is read through the
// others at once. Its reads come from the process's memory of the file and
// never wait for a save (common/settings/settingsfile.h).

using namespace SettingKeys;

// ---- Reading ----------------------------------------------------------------

SettingsFile &DataManagerPrivate::settings() const
{
    if (SettingsFile *made = m_madeSettings.load(std::memory_order_acquire))
        return *made;
    QMutexLocker locker(&m_settingsMutex);
    if (!m_settings) {
        m_settings = std::make_unique<SettingsFile>();
        m_madeSettings.store(m_settings.get(), std::memory_order_release);
    }
    return *m_settings;
}

bool DataManagerPrivate::saveSettings(const SettingsChange &change, SettingsFile::FailedSave onFailure)
{
    return settings().save(change, onFailure);
}

// ---- Error mask -----------------------------------------------------------

int DataManagerPrivate::getAllErrors() const
{
    return settings().value(kAllErrors);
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
    // Served from now on, saved or not: the device has the errors.
    saveSettings(SettingsChange().set(kAllErrors, mask), SettingsFile::Keep);
    notifyFacades(&DataManager::errorsChanged);
}

// ---- Flags and counters ---------------------------------------------------

bool DataManagerPrivate::isMainComputer() const
{
    return settings().value(kIsMainComputer);
}

bool DataManagerPrivate::isFaceDetectorOn() const
{
    return settings().value(kIsFaceDetectorOn);
}

bool DataManagerPrivate::showSpecialOffers() const
{
    return settings().value(kShowSpecialOffers);
}

bool DataManagerPrivate::setMainComputer(bool isMainComputer)
{
    return writeOnChange(kIsMainComputer, isMainComputer);
}

bool DataManagerPrivate::setIsFaceDetectorOn(bool isFaceDetectorOn)
{
    return writeOnChange(kIsFaceDetectorOn, isFaceDetectorOn);
}

bool DataManagerPrivate::setShowSpecialOffers(bool showSpecialOffers)
{
    StoreLock lock;
    if (!saveSettings(SettingsChange().set(kShowSpecialOffers, showSpecialOffers)))
        return false;
    notifyFacades(&DataManager::settingsChanged);
    return true;
}

bool DataManagerPrivate::setUpdateRetriesCount(int count)
{
    StoreLock lock;
    return saveSettings(SettingsChange().set(kUpdateRetriesCount, count));
}

int DataManagerPrivate::updateRetriesCount() const
{
    return settings().value(kUpdateRetriesCount);
}

void DataManagerPrivate::setUpdating(bool isUpdating)
{
    StoreLock lock;
    // The run's flag holds for the process whether saved or not.
    saveSettings(SettingsChange().set(kIsUpdating, isUpdating).set(kUpdateRequestedAt, Clock::now()),
                 SettingsFile::Keep);
    notifyFacades(&DataManager::settingsChanged);
}

bool DataManagerPrivate::isUpdating() const
{
    // Under the lock: setUpdating writes the two keys as one operation.
    StoreLock lock;
    const SettingsFile &stored = settings();
    if (!stored.value(kIsUpdating))
        return false;
    const QDateTime now = Clock::now();
    // Reads the ISO text this store writes as well as an older binary value.
    // An unreadable value gives an invalid date-time, whose age is 0.
    const QDateTime requestedAt = stored.contains(kUpdateRequestedAt) ? stored.value(kUpdateRequestedAt) : now;
    // A flag left behind by a run that never ended stops counting; a time in
    // the future (clock set back) still counts.
    return requestedAt.msecsTo(now) <= kUpdatingFreshForMs;
}

void DataManagerPrivate::setScheduledUpdateTime(const QDateTime &time)
{
    StoreLock lock;
    saveSettings(SettingsChange().set(kScheduledUpdateTime, time), SettingsFile::Keep);
    notifyFacades(&DataManager::scheduledUpdateTimeChanged);
}

// ---- Identity codes and Wi-Fi network -------------------------------------

QString DataManagerPrivate::wifiNetwork() const
{
    return settings().value(kWifiNetwork);
}

QString DataManagerPrivate::screenCode() const
{
    return settings().value(kScreenCode);
}

QString DataManagerPrivate::showcaseCode() const
{
    return settings().value(kShowcaseCode);
}

QString DataManagerPrivate::productCode() const
{
    return settings().value(kProductCode);
}

bool DataManagerPrivate::setWifiNetwork(const QString &wifiNetwork)
{
    return writeOnChange(kWifiNetwork, wifiNetwork);
}

bool DataManagerPrivate::setScreenCode(const QString &screenCode)
{
    return writeOnChange(kScreenCode, screenCode);
}

bool DataManagerPrivate::setShowcaseCode(const QString &showcaseCode)
{
    return writeOnChange(kShowcaseCode, showcaseCode);
}

bool DataManagerPrivate::setProductCode(const QString &productCode)
{
    return writeOnChange(kProductCode, productCode);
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
    const SettingsFile &stored = this->settings();
    SettingsChange values;
    bool changed = false;
    const auto change = [&](const auto &key, const auto &value) {
        if (stored.value(key) != value) {
            values.set(key, value);
            changed = true;
        }
    };
    change(kProductCode, settings.productCode);
    change(kShowcaseCode, settings.showcaseCode);
    change(kIsMainComputer, settings.isMainComputer);
    change(kIsFaceDetectorOn, settings.isFaceDetectorOn);
    const bool wifiNetworkChanged = wifiNetwork() != settings.wifiNetwork;
    change(kWifiNetwork, settings.wifiNetwork);
    values.set(kShowSpecialOffers, settings.showSpecialOffers);
    if (changed) {
        values.set(kIsFirstRun, false);
        values.set(kUpdateRetriesCount, 0);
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

template <typename T>
bool DataManagerPrivate::writeOnChange(const SettingKey<T> &key, const T &value)
{
    StoreLock lock;
    if (settings().value(key) == value || !saveSettings(SettingsChange().set(key, value)))
        return false;
    notifyFacades(&DataManager::settingsChanged);
    return true;
}
