#pragma once

#include <QSettings>
#include <QString>

class QIODevice;

// The settings files of the programs (the daemon's and the watchdog's) in
// the INI text QSettings writes, through a format of the application's
// own: a save whose write does not reach the card leaves the file as it was.
//
// Qt 5's own format writes the text into its save file's buffer, which goes
// to the card only when the file is closed; an error there (no room left)
// is not seen by the save's commit, which then puts the short, often empty
// temporary file in place of the settings. This format's write function
// writes, flushes and syncs the file itself and fails on any error, so that
// Qt drops the temporary file and keeps the change unsaved.
//
// Only the handles that follow the default format take it: QSettings() and
// QSettings(scope); QSettings(organization, application) is always Qt's
// own. Files of other formats are found in the INI format's directory (on
// Linux the same as the native one).
class SettingsFormat
{
public:
    // Registers the format and makes it the default of the handles the
    // process opens from now on; at most once, on any thread, before the
    // first handle. The format, or QSettings::InvalidFormat (with a log
    // line) when Qt cannot take another.
    static QSettings::Format install();
    // The format for other INI files given by their path (the board's
    // screen sizes): this one, or Qt's INI format where Qt cannot take it.
    // It leaves the default alone.
    static QSettings::Format iniFormat();

    // Why the last save on the calling thread failed while the file was
    // written ("No space left on device"); empty when it did not fail there.
    static QString lastWriteError();
    // Forgets it, before a save whose failure may come before the write.
    static void clearLastWriteError();

    // The format's read and write functions, for other formats of the same
    // file. Reading fails only when the device cannot be read.
    static bool readFile(QIODevice &device, QSettings::SettingsMap &map);
    static bool writeFile(QIODevice &device, const QSettings::SettingsMap &map);

private:
    // Registered once per process, on first use.
    static QSettings::Format registered();
};
