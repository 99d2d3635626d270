#pragma once

#include "syncmodel/updateslot.h"

#include <QList>

// What the update scheduler needs of the place its slots are kept: the
// stored schedule and the few device states that change its delays. The
// store implements it over the table "updateSlots"; the scheduler is called
// with the store's lock held, so these calls need no locking of their own.
class UpdateSlotTable
{
public:
    virtual ~UpdateSlotTable() = default;

    // The earliest stored slot that is not in the past, passing over the
    // rows of the ids `spent`; the invalid slot when there is none or the
    // query fails.
    virtual UpdateSlot nearestUpdateSlot(const QList<int> &spent = {}) const = 0;
    // Whether the rows are gone: false when the statement fails (a full
    // card), and the rows stay.
    virtual bool deleteSlotsGroup(int group) = 0;
    virtual bool deleteSlots(const QList<int> &ids) = 0;
    // The ids of the group's rows; empty also when the query fails.
    virtual QList<int> slotIdsOfGroup(int group) const = 0;
    // Writes a schedule as one transaction; false (and nothing changed) on a
    // failure. An empty list is a success that touches nothing.
    virtual bool saveUpdateSchedule(const QList<UpdateSlot> &updateSlots) = 0;

    virtual bool isUpdating() const = 0;
    virtual bool isMainComputer() const = 0;
    virtual int getAllErrors() const = 0;
};
