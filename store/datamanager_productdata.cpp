// Facade forwarders of the product information, logos, groups, events and
// commands.

#include "store/datamanager.h"

#include "serversync/model/command.h"
#include "store/datamanagerprivate.h"

// Both trailing arguments are fixed at -1. The facade offers no way to pass other values.
void DataManager::setProductInfo(const kivara::ProductInfo &info) { d->setProductInfo(info, -1, -1); }
// Reads the current product code, then looks up the description stored for it. Right after
// setProductCode("B"), this returns the information kept for "B".
kivara::ProductInfo DataManager::productInfo() const
{
    // The product code and its description are read as one operation.
    StoreLock lock;
    return d->productInfo(d->productCode());
}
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
// The product code is taken from the caller, not read from the store as productInfo() does.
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

// The command list is forwarded by reference. How commands already stored are treated is decided
// by the private.
bool DataManager::saveCommands(const QList<Command> &commands) { return d->saveCommands(commands); }
bool DataManager::updateCommandResult(const Command &command) { return d->updateCommandResult(command); }
QList<Command> DataManager::doneCommands() const { return d->doneCommands(); }
QList<Command> DataManager::undoneCommands() const { return d->undoneCommands(); }
// Clears every done command. The overload that takes ids is defined in store/datamanager.cpp.
bool DataManager::clearDoneCommands() { return d->clearDoneCommands(); }
