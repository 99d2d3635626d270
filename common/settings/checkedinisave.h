#pragma once

#include <QString>

class SettingsChange;

// A change of an INI settings file, saved as a whole new file that Qt's
// INI format writes and that replaces the file only once it reads back as
// meant and is on the card. A save that fails anywhere leaves the file as it
// was, byte for byte; nothing of it is left beside the file.
//
// Qt 5's own save of a QSettings does not do that: its save file's buffer
// goes to the card only when the file is closed, an error there (no room
// left) is not seen by the save's commit, and the short, often empty,
// temporary file took the settings' name. Here Qt writes a file beside the
// settings (same directory, so that the rename stays on the card), which
// is then read back through another name (Qt keeps one copy of a file per
// path in a process, so a handle of the same name would be served what was
// meant instead of what is on the card) and compared key by key, synced,
// renamed over the settings file, and the directory synced.
//
// The change is applied to the keys as Qt reads the file at the moment of
// the save, from the file itself (a name of its own, never a copy cached in
// the process): a change made on disk by another program meanwhile is
// kept. A file that cannot be read whole (an I/O error of the card, a
// directory in its place) is never replaced, and nothing is written beside
// it: its stored keys would be lost. Saves in one directory are serialised
// across the processes of the device by a lock of the directory (flock).
//
// The new file takes the owner and group of the file it replaces, and its
// mode as FileAccess says. A save that failed after Qt wrote a new copy is
// remembered (FailedSaves): the same change on the same file is not
// written again when its whole new file did not read back as written, and
// failed tries write a bounded number of bytes per hour.
class CheckedIniSave
{
public:
    enum FileAccess
    {
        // The new file keeps the mode of the file it replaces, all of it
        // (QSettings' own rule: "screen.ini", which the player reads); a
        // new one gets the process's default.
        KeepMode,
        // As KeepMode, without any group or other access (the files that
        // hold the API token): a 0400 file stays 0400, a 0640 one becomes
        // 0600.
        OwnerOnly,
    };

    // Saves `change` in the file at `path` (a symbolic link's target, as
    // QSaveFile does); the file and its directory are made when missing.
    // False, with why, when anything failed: the file is then as it was.
    static bool apply(const QString &path, const SettingsChange &change, FileAccess access, QString *why);
};
