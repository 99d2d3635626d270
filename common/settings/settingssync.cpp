#include "common/settings/settingssync.h"

#include "common/privatefile.h"
#include "common/settings/settingsformat.h"

#include <QDebug>
#include <QSettings>
#include <QStringList>

bool syncSettings(QSettings &settings)
{
    // The application's own settings hold the API token and the report DSN;
    // QSettings keeps the mode of the file it replaces. Other INI files
    // written here (the board's screen sizes) are read by other programs.
    if (settings.fileName() == QSettings().fileName())
        ensurePrivateFile(settings.fileName());
    // A save that fails before its write (a lock, a read-only card) must
    // not be told with the reason of an earlier one.
    SettingsFormat::clearLastWriteError();
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    const QString reason = SettingsFormat::lastWriteError();
    if (reason.isEmpty())
        qWarning() << "Settings could not be saved to" << settings.fileName() << "status" << settings.status();
    else
        qWarning() << "Settings could not be saved to" << settings.fileName() << "status" << settings.status() << "("
                   << reason << "), the file is kept as it was";
    return false;
}

bool saveSettings(const QVariantMap &values)
{
    QSettings settings;
    QVariantMap previous;
    QStringList absent;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (settings.contains(it.key()))
            previous.insert(it.key(), settings.value(it.key()));
        else
            absent.append(it.key());
        settings.setValue(it.key(), it.value());
    }
    if (syncSettings(settings))
        return true;
    for (auto it = previous.cbegin(); it != previous.cend(); ++it)
        settings.setValue(it.key(), it.value());
    for (const QString &key : qAsConst(absent))
        settings.remove(key);
    return false;
}
