#include "store/datamanager.h"

#include "store/datamanagerprivate.h"

DataManager::DataManager(QObject *parent)
    : QObject(parent)
{
    StoreLock lock;
    d = DataManagerPrivate::get();
    d->addFacade(this);
}

DataManager::~DataManager()
{
    // The last facade of a private takes it down here, under the lock.
    StoreLock lock;
    d->removeFacade(this);
    d.reset();
}

int DataManager::getAllErrors() const { return d->getAllErrors(); }
void DataManager::setErrors(int bits) { d->setErrors(bits); }
void DataManager::removeErrors(int bits) { d->removeErrors(bits); }
void DataManager::clearErrors() { d->clearErrors(); }

bool DataManager::isMainComputer() const { return d->isMainComputer(); }
bool DataManager::isFaceDetectorOn() const { return d->isFaceDetectorOn(); }
bool DataManager::showSpecialOffers() const { return d->showSpecialOffers(); }
bool DataManager::isUpdating() const { return d->isUpdating(); }
bool DataManager::settingsValid() const { return d->settingsValid(); }
bool DataManager::setMainComputer(bool isMainComputer) { return d->setMainComputer(isMainComputer); }
bool DataManager::setIsFaceDetectorOn(bool isFaceDetectorOn) { return d->setIsFaceDetectorOn(isFaceDetectorOn); }
bool DataManager::setShowSpecialOffers(bool showSpecialOffers) { return d->setShowSpecialOffers(showSpecialOffers); }
void DataManager::setUpdating(bool isUpdating) { d->setUpdating(isUpdating); }
bool DataManager::setUpdateRetriesCount(int count) { return d->setUpdateRetriesCount(count); }
int DataManager::updateRetriesCount() const { return d->updateRetriesCount(); }
void DataManager::setScheduledUpdateTime(const QDateTime &time) { d->setScheduledUpdateTime(time); }

QString DataManager::wifiNetwork() const { return d->wifiNetwork(); }
QString DataManager::screenCode() const { return d->screenCode(); }
QString DataManager::showcaseCode() const { return d->showcaseCode(); }
QString DataManager::productCode() const { return d->productCode(); }

bool DataManager::setWifiNetwork(const QString &wifiNetwork) { return d->setWifiNetwork(wifiNetwork); }
bool DataManager::setWifiNetwork(const std::string &wifiNetwork)
{
    return setWifiNetwork(QString::fromStdString(wifiNetwork));
}
bool DataManager::setScreenCode(const QString &screenCode) { return d->setScreenCode(screenCode); }
bool DataManager::setScreenCode(const std::string &screenCode)
{
    return setScreenCode(QString::fromStdString(screenCode));
}
bool DataManager::setShowcaseCode(const QString &showcaseCode) { return d->setShowcaseCode(showcaseCode); }
bool DataManager::setShowcaseCode(const std::string &showcaseCode)
{
    return setShowcaseCode(QString::fromStdString(showcaseCode));
}
bool DataManager::setProductCode(const QString &productCode) { return d->setProductCode(productCode); }
bool DataManager::setProductCode(const std::string &productCode)
{
    return setProductCode(QString::fromStdString(productCode));
}

QString DataManager::contentDirectory() const { return d->contentDirectory(); }
QString DataManager::generateContentFileName(const kivara::Content &content) const
{
    return d->generateContentFileName(content);
}
QString DataManager::generateLogoFileName(const kivara::Logo &logo) const { return d->generateLogoFileName(logo); }
QString DataManager::generateIconFileName(const QString &url) const { return d->generateIconFileName(url); }
bool DataManager::hasIcon(const QString &url) const { return d->hasIcon(url); }

void DataManager::saveScreenSizes(std::shared_ptr<kivara::Screen> screen) { d->saveScreenSizes(screen); }
void DataManager::resetScreenSizes() { d->resetScreenSizes(); }
void DataManager::installGroupShortcut() { d->installGroupShortcut(); }
void DataManager::removeGroupShortcut() { d->removeGroupShortcut(); }
void DataManager::iconsDownloaded() { d->iconsDownloaded(); }
