/*
 * Registers a QSettings format under the "conf" extension, whose read and write functions convert
 * between INI text and a settings map through IniSettingsText. The write goes through
 * writeWholeFile, and a failure's reason is kept per thread for lastWriteError. registered()
 * registers the format once for the process; install() also makes it the default once, and
 * iniFormat() falls back to Qt's IniFormat when registration failed.
 */
#include "common/settings/settingsformat.h"

#include "common/settings/inisettingstext.h"
#include "common/wholefilewrite.h"

#include <QDebug>
#include <QFileDevice>

namespace {

// The write function runs on the thread whose handle saves.
thread_local QString lastError;

// Records the reason and returns false, so a call can end in `|| fail(why)`.
bool fail(const QString &reason)
{
    lastError = reason;
    return false;
}

} // namespace

QSettings::Format SettingsFormat::registered()
{
    // The function-local static makes registration happen once, even when first reached from
    // several threads at the same time.
    static const QSettings::Format format = [] {
        // The native format's extension, so that handles open the same file.
        const QSettings::Format registered = QSettings::registerFormat(QStringLiteral("conf"), readFile, writeFile);
        if (registered == QSettings::InvalidFormat)
            qCritical() << "The settings cannot be given a format of their own: a save that fails for lack of room"
                           " may leave the settings file short or empty";
        return registered;
    }();
    return format;
}

QSettings::Format SettingsFormat::install()
{
    // A separate static ensures the default is set at most once; registered() alone never changes
    // the default.
    static const QSettings::Format format = [] {
        const QSettings::Format format = registered();
        if (format != QSettings::InvalidFormat)
            QSettings::setDefaultFormat(format);
        return format;
    }();
    return format;
}

QSettings::Format SettingsFormat::iniFormat()
{
    const QSettings::Format format = registered();
    return format == QSettings::InvalidFormat ? QSettings::IniFormat : format;
}

QString SettingsFormat::lastWriteError()
{
    return lastError;
}

void SettingsFormat::clearLastWriteError()
{
    lastError.clear();
}

bool SettingsFormat::readFile(QIODevice &device, QSettings::SettingsMap &map)
{
    const QByteArray text = device.readAll();
    const auto *file = qobject_cast<const QFileDevice *>(&device);
    // On a read error this returns false before parsing, so Qt does not take part of the text as
    // the whole file; only file devices are checked for errors.
    if (file && file->error() != QFileDevice::NoError)
        return false;
    map = IniSettingsText::parse(text).values;
    return true;
}

bool SettingsFormat::writeFile(QIODevice &device, const QSettings::SettingsMap &map)
{
    // The reason is cleared first, so a write that succeeds leaves lastWriteError() empty.
    lastError.clear();
    const QByteArray text = IniSettingsText::write(map);
    auto *file = qobject_cast<QFileDevice *>(&device);
    if (!file)
        return fail(QStringLiteral("not a file"));
    // On the card before the file takes the settings' name.
    QString why;
    // On failure, writeWholeFile's reason becomes the thread's last write error.
    return writeWholeFile(*file, text, &why) || fail(why);
}
