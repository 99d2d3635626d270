#pragma once

#include <QByteArray>
#include <QString>

class SettingsChange;

// The saves of a settings file that failed after Qt had written a whole new
// copy of it, remembered by the process so that a save failing again and
// again does not write the card again and again (a whole copy per try, the
// wear that ends an SD card).
//
// A change whose new file did not read back as written fails the same way
// on the same file: it is not written again until the file changes. Any
// other failure (no room, an error of the card) may be gone at the next
// try, but the tries that failed may write at most kBytesPerHour within an
// hour; past that no new copy is written until the hour is over or the
// file changes. A file changes when its inode, size or time of change do;
// a save that succeeds forgets what failed.
class FailedSaves
{
public:
    static constexpr qint64 kBytesPerHour = 1024 * 1024;

    // What tells a file as it is now from the same file changed (nothing
    // for a missing one).
    static QByteArray stateOf(const QString &path);
    // What tells a change from another one.
    static QByteArray digestOf(const SettingsChange &change);

    // Why a save of `change` into the file at `path`, in `state`, is not
    // tried; empty when it may be.
    static QString refusal(const QString &path, const QByteArray &state, const QByteArray &change);
    // A save that failed, with `why`, after writing about `bytes`;
    // `failsAgain` when the same change fails the same way on the same
    // file.
    static void record(const QString &path, const QByteArray &state, const QByteArray &change, qint64 bytes,
                       bool failsAgain, const QString &why);
    static void forget(const QString &path);
};
