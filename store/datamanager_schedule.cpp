/*
 * Forwards the update-schedule and showcase-settings calls to the thread's shared private and
 * returns its results unchanged.
 */
#include "store/datamanager.h"

#include "store/datamanagerprivate.h"

UpdateSlot DataManager::scheduledUpdateSlot() { return d->scheduledUpdateSlot(); }
void DataManager::rescheduleUpdate(UpdateScheduler::RescheduleUpdateReason reason) { d->rescheduleUpdate(reason); }
bool DataManager::saveUpdateSchedule(const QList<UpdateSlot> &updateSlots)
{
    return d->saveUpdateSchedule(updateSlots);
}
kivara::ShowcaseSettings DataManager::getShowcaseSettings() const { return d->getShowcaseSettings(); }
