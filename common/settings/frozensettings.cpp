#include "common/settings/frozensettings.h"

#include "common/settings/settingsformat.h"

#include <QDebug>
#include <QSettings>

#include <atomic>

namespace {

std::atomic<bool> frozen{false};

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
    // The stored keys are read as the daemon's own format reads them; a
    // file changed on disk meanwhile is read again.
    const QSettings::Format format =
            QSettings::registerFormat(QStringLiteral("conf"), SettingsFormat::readFile, refuseToWrite);
    if (format == QSettings::InvalidFormat) {
        qCritical() << "The settings file cannot be kept as it is: what fails to be saved now may be saved later";
        return;
    }
    QSettings::setDefaultFormat(format);
}
