#include "common/settingssync.h"

#include "common/privatefile.h"

#include <QDebug>
#include <QSettings>

bool syncSettings(QSettings &settings)
{
    // The application's own settings hold the API token and the report DSN;
    // QSettings keeps the mode of the file it replaces. Other INI files
    // written here (the board's screen sizes) are read by other programs.
    if (settings.fileName() == QSettings().fileName())
        ensurePrivateFile(settings.fileName());
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    qWarning() << "Settings could not be saved to" << settings.fileName() << "status" << settings.status();
    return false;
}
