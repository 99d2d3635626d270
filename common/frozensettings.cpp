#include "common/frozensettings.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>

namespace {

std::atomic<bool> frozen{false};

// Reads the file as QSettings' own INI format does. Called with the cached
// copy of that file locked, so the file is read through a link of another
// name (a handle of the same name would wait for that lock). Only a file
// that changed on disk since it was read is read again.
bool readIniFile(QIODevice &device, QSettings::SettingsMap &map)
{
    const auto *file = qobject_cast<QFile *>(&device);
    if (!file)
        return false;
    const QTemporaryDir directory;
    if (!directory.isValid())
        return false;
    const QString link = directory.filePath(QStringLiteral("settings.conf"));
    if (!QFile::link(QFileInfo(file->fileName()).absoluteFilePath(), link))
        return false;
    const QSettings ini(link, QSettings::IniFormat);
    for (const QString &key : ini.allKeys())
        map.insert(key, ini.value(key));
    return ini.status() == QSettings::NoError;
}

// Nothing is written: QSettings then drops the file it had begun and keeps
// its changes unsaved.
bool refuseToWrite(QIODevice &, const QSettings::SettingsMap &)
{
    return false;
}

} // namespace

void FrozenSettings::freeze()
{
    if (frozen.exchange(true))
        return;
    // The native format's extension, so that handles open the same file.
    const QSettings::Format format = QSettings::registerFormat(QStringLiteral("conf"), readIniFile, refuseToWrite);
    if (format == QSettings::InvalidFormat) {
        qCritical() << "The settings file cannot be kept as it is: what fails to be saved now may be saved later";
        return;
    }
    QSettings::setDefaultFormat(format);
}
