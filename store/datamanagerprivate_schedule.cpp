// The update schedule (through the private's own scheduler) and the
// showcase settings.

#include "datamanagerprivate.h"

#include "showcaseinfo.h"

#include <QDebug>

UpdateSlot DataManagerPrivate::scheduledUpdateSlot()
{
    StoreLock lock;
    return m_scheduler.scheduledUpdateSlot();
}

void DataManagerPrivate::rescheduleUpdate(UpdateScheduler::RescheduleUpdateReason reason)
{
    StoreLock lock;
    m_scheduler.rescheduleUpdate(reason);
}

bool DataManagerPrivate::saveUpdateSchedule(const QList<UpdateSlot> &updateSlots)
{
    StoreLock lock;
    return m_scheduler.saveUpdateSchedule(updateSlots);
}

kivara::ShowcaseSettings DataManagerPrivate::getShowcaseSettings() const
{
    StoreLock lock;
    ShowcaseInfo info;
    info.load();

    // Plain assignments: the settings client reads every field, none is
    // marked as set.
    kivara::ShowcaseSettings settings;
    settings.actionCode = static_cast<int8_t>(info.action());
    settings.actionTime = info.actionTime().isValid() ? info.actionTime().toString(QStringLiteral("hh:mm")).toStdString()
                                                      : std::string();
    settings.timezone = static_cast<int8_t>(info.timezone());

    qDebug() << "Showcase settings ~~~~~~~~~~~~~~~~~";
    qDebug() << "  ActionCode: " << int(settings.actionCode);
    qDebug() << "  ActionTime: " << QString::fromStdString(settings.actionTime);
    qDebug() << "  Timezone: " << int(settings.timezone);
    return settings;
}
