/*
 * Implements the DataManager facade. Each instance holds a shared pointer to the
 * DataManagerPrivate of the thread it was constructed on, hands every call to it and returns its
 * result unchanged. The constructor obtains that private and registers the facade with it, so that
 * the private's change notifications reach this object. The destructor unregisters the facade and
 * drops its reference. The few methods that do work of their own convert std::string text, fix
 * trailing arguments or read the product code first.
 */
#include "store/datamanager.h"

#include "syncmodel/command.h"
#include "store/datamanagerprivate.h"

DataManager::DataManager(QObject *parent)
    : QObject(parent)
{
    // The lock is held across both obtaining the private and registering this facade, so no
    // notification of that private can run between the two steps and miss this object.
    StoreLock lock;
    // get() returns the private still alive for this thread or creates one. d is assigned only
    // here, so every other method depends on the constructor having set it.
    d = DataManagerPrivate::get();
    // Registration is what lets notifyFacades emit this object's signals. Without it the facade
    // could still read and write the store but would get no change signals.
    d->addFacade(this);
}

DataManager::~DataManager()
{
    // The last facade of a private takes it down here, under the lock.
    StoreLock lock;
    // Unregistering first keeps m_facades free of an entry for an object that is about to go.
    // notifyFacades would skip such an entry through its QPointer, but the entry would stay in the
    // list.
    d->removeFacade(this);
    d.reset();
}

// The error accessors pass the bits through as given. Any combining with the stored mask is left
// to the private.
int DataManager::getAllErrors() const { return d->getAllErrors(); }
void DataManager::setErrors(int bits) { d->setErrors(bits); }
void DataManager::removeErrors(int bits) { d->removeErrors(bits); }
void DataManager::clearErrors() { d->clearErrors(); }

bool DataManager::isMainComputer() const { return d->isMainComputer(); }
bool DataManager::isFaceDetectorOn() const { return d->isFaceDetectorOn(); }
bool DataManager::showSpecialOffers() const { return d->showSpecialOffers(); }
bool DataManager::isUpdating() const { return d->isUpdating(); }
bool DataManager::settingsValid() const { return d->settingsValid(); }
bool DataManager::isReadOnly() const { return d->isReadOnly(); }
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
// QString::fromStdString reads the bytes as UTF-8 and then the QString overload runs, so both
// overloads share one change test and one return value. An empty std::string arrives as an empty
// QString.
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
// The whole DeviceSettingsSave, wifiNetworkChanged included, comes from the private. The facade
// compares no old and new values itself.
DataManager::DeviceSettingsSave DataManager::saveDeviceSettings(const DeviceSettings &settings)
{
    return d->saveDeviceSettings(settings);
}

QString DataManager::contentDirectory() const { return d->contentDirectory(); }
QString DataManager::generateContentFileName(const kivara::Content &content) const
{
    return d->generateContentFileName(content);
}
QString DataManager::generateLogoFileName(const kivara::Logo &logo) const { return d->generateLogoFileName(logo); }
QString DataManager::generateIconFileName(const QString &url) const { return d->generateIconFileName(url); }
bool DataManager::hasIcon(const QString &url) const { return d->hasIcon(url); }

// The shared_ptr parameter is a copy, so the Screen stays alive at least until the private's call
// returns.
void DataManager::saveScreenSizes(std::shared_ptr<kivara::Screen> screen) { d->saveScreenSizes(screen); }
void DataManager::resetScreenSizes() { d->resetScreenSizes(); }
void DataManager::removeDownloadLeftovers() { d->removeDownloadLeftovers(); }
void DataManager::installGroupShortcut() { d->installGroupShortcut(); }
void DataManager::removeGroupShortcut() { d->removeGroupShortcut(); }
void DataManager::iconsDownloaded() { d->iconsDownloaded(); }

// Both trailing arguments are fixed at -1 for every call made through the facade. A caller cannot
// set them here.
void DataManager::setProductInfo(const kivara::ProductInfo &info) { d->setProductInfo(info, -1, -1); }
// The product code is read first and its description looked up second, so the result follows the
// code current at the call. After setProductCode("B"), this returns what is stored for "B".
kivara::ProductInfo DataManager::productInfo() const { return d->productInfo(d->productCode()); }
bool DataManager::hasProductInfo() const { return d->hasProductInfo(); }

bool DataManager::saveLogoInfo(const kivara::Logo &logo, const QString &productCode)
{
    return d->saveLogoInfo(logo, productCode);
}
bool DataManager::saveLogoFile(const kivara::Logo &logo, QFile *file) { return d->saveLogoFile(logo, file); }
QList<kivara::Logo> DataManager::activeLogos(const QString &productCode) const { return d->activeLogos(productCode); }
bool DataManager::addLogo(const kivara::Logo &logo, const QString &productCode) { return d->addLogo(logo, productCode); }
bool DataManager::updateLogo(const kivara::Logo &logo, const QString &productCode)
{
    return d->updateLogo(logo, productCode);
}
bool DataManager::hasLogo(const kivara::Logo &logo, const QString &productCode) const
{
    return d->hasLogo(logo, productCode);
}
bool DataManager::removeLogo(const kivara::Logo &logo) { return d->removeLogo(logo); }

void DataManager::setGroup(const kivara::Group &group) { d->setGroup(group); }
kivara::Group DataManager::group() const { return d->group(); }
bool DataManager::hasGroup() const { return d->hasGroup(); }

bool DataManager::recordEvent(kivara::EventType::type type, int value) { return d->recordEvent(type, value); }
QList<kivara::EventStat> DataManager::aggregatedEvents() { return d->aggregatedEvents(); }
bool DataManager::clearEvents() { return d->clearEvents(); }
// lastEventId is an out value filled by the private. Pass it to clearEventsThrough once the server
// took the report. For example, a report read through id 42 is cleared with
// clearEventsThrough(42), and a row 43 recorded meanwhile stays for the next report.
QList<kivara::EventStat> DataManager::aggregatedEventsThrough(qint64 &lastEventId)
{
    return d->aggregatedEventsThrough(lastEventId);
}
bool DataManager::clearEventsThrough(qint64 lastEventId) { return d->clearEventsThrough(lastEventId); }

bool DataManager::saveCommands(const QList<Command> &commands) { return d->saveCommands(commands); }
bool DataManager::updateCommandResult(const Command &command) { return d->updateCommandResult(command); }
QList<Command> DataManager::doneCommands() const { return d->doneCommands(); }
QList<Command> DataManager::undoneCommands() const { return d->undoneCommands(); }
bool DataManager::clearDoneCommands() { return d->clearDoneCommands(); }
bool DataManager::clearDoneCommands(const QStringList &ids) { return d->clearDoneCommands(ids); }

// The collection reaches the private unchanged. collectionEnumToSqlValue there writes SharedOnly
// as "0" and every other collection, Any included, as "1".
bool DataManager::addContent(const kivara::Content &content, QFile *file, ContentCollection collection)
{
    return d->addContent(content, file, collection);
}
bool DataManager::addContent(const kivara::Content &content, const QString &path, ContentCollection collection)
{
    return d->addContent(content, path, collection);
}
bool DataManager::hasContent(const kivara::Content &content, ContentCollection collection)
{
    return d->hasContent(content, collection);
}
bool DataManager::updateContent(const kivara::Content &content, ContentCollection collection)
{
    return d->updateContent(content, collection);
}
bool DataManager::removeContent(const kivara::Content &content, ContentCollection collection, bool force)
{
    return d->removeContent(content, collection, force);
}

bool DataManager::hasContentOnDisk(const kivara::Content &content) const { return d->hasContentOnDisk(content); }
// rotationReplaced is forwarded as the same pointer, the header's default null included, so any
// write to it lands in the caller's variable.
QList<bool> DataManager::applyContentSelection(const std::vector<kivara::Content> &named,
                                               const QList<SelectedContent> &items,
                                               const std::vector<kivara::Content> &playorder,
                                               bool *rotationReplaced)
{
    return d->applyContentSelection(named, items, playorder, rotationReplaced);
}

bool DataManager::replaceRotation(const std::vector<kivara::Content> &named,
                                  const std::vector<kivara::Content> &playorder)
{
    return d->replaceRotation(named, playorder);
}

// Called with no arguments, this gets the header defaults: -1 bytes and an empty id list. Every
// unused file then qualifies, and no content row counts as named by the last answer.
DataManager::RemovedFiles DataManager::removeUnusedFiles(qint64 wantedBytes, const QList<int> &namedIds)
{
    return d->removeUnusedFiles(wantedBytes, namedIds);
}

QList<kivara::Content> DataManager::activeContent(ContentCollection collection) const
{
    return d->activeContent(collection);
}
QList<kivara::Content> DataManager::shareableContent() { return d->shareableContent(); }
QList<kivara::Content> DataManager::shareableContent() const { return d->shareableContent(); }

bool DataManager::removeLogosNotInList(const std::vector<kivara::Logo> &logos)
{
    return d->removeLogosNotInList(logos);
}
bool DataManager::removeContentNotInList(const std::vector<kivara::Content> &contents)
{
    return d->removeContentNotInList(contents);
}
void DataManager::saveContentPlayorder(std::vector<kivara::Content> contents)
{
    d->saveContentPlayorder(std::move(contents));
}
bool DataManager::hasSpecialVideos() const { return d->hasSpecialVideos(); }
int DataManager::logosCount() const { return d->logosCount(); }
// The collection is passed as given. The private's collectionCondition turns Any, and any value
// outside the enum, into the condition "1", which matches every row.
int DataManager::contentCount(ContentCollection collection) const { return d->contentCount(collection); }
bool DataManager::clearLogos() { return d->clearLogos(); }
bool DataManager::clearContent() { return d->clearContent(); }

kivara::AppUpdate DataManager::getActualAppUpdate() const { return d->getActualAppUpdate(); }

UpdateSlot DataManager::scheduledUpdateSlot() { return d->scheduledUpdateSlot(); }
UpdateSlot DataManager::peekScheduledUpdateSlot() { return d->peekScheduledUpdateSlot(); }
void DataManager::rescheduleUpdate(UpdateScheduler::RescheduleUpdateReason reason) { d->rescheduleUpdate(reason); }
bool DataManager::saveUpdateSchedule(const QList<UpdateSlot> &updateSlots)
{
    return d->saveUpdateSchedule(updateSlots);
}
kivara::ShowcaseSettings DataManager::getShowcaseSettings() const { return d->getShowcaseSettings(); }
