#include "common/settingssync.h"

#include <QDebug>
#include <QSettings>

bool syncSettings(QSettings &settings)
{
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    qWarning() << "Settings could not be saved to" << settings.fileName() << "status" << settings.status();
    return false;
}
