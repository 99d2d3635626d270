#pragma once

#include <QByteArray>
#include <QString>

class SettingsChange;

// The saves of a settings file that failed after Qt had written a whole new
// copy of it, remembered by the process so that a save failing again and
// again does not write the card again and again (a whole copy per try, the
// wear that ends an SD card).
//
// A change (its keys and their values) whose whole new file did not read
// back as written fails the same way on the same file: it is not written
// again until the file changes; a file cut short tells nothing of that
// (CheckedIniSave tells it apart). Any
// other failure (no room, an error of the card) may be gone at the next
// try, but the tries that failed may write at most kBytesPerHour within an
// hour; past that no new copy is written until the hour is over or the
// file changes. A file changes when its inode, size or time of change do;
// a save that succeeds forgets what failed.
//
// Tries that failed on a card short of room (a full card fails every try,
// each counted at the file's size, and the daemon tries again at every
// slot) say nothing of a try on the card once it has room again: then the
// next try goes ahead, its hour begun anew. A card's room comes back
// without a change of the file (another file removed), and the saves of the
// settings would otherwise fail for the rest of the hour.
class FailedSaves
{
public:
    static constexpr qint64 kBytesPerHour = 1024 * 1024;

    // The room a try of a file of `bytes` is taken to lack below: the new
    // copy beside the old one, with the blocks of its index and its
    // directory to spare.
    static qint64 roomWantedFor(qint64 bytes) { return 4 * bytes + 64 * 1024; }
    // The bytes any process may still write on the file system of
    // `directory`: not the blocks kept for the superuser, nor those ext4
    // keeps for itself and still counts free on a full card; -1 when it
    // cannot be told.
    static qint64 roomIn(const QString &directory);

    // What tells a file as it is now from the same file changed (nothing
    // for a missing one).
    static QByteArray stateOf(const QString &path);
    // What tells a change from another one.
    static QByteArray digestOf(const SettingsChange &change);

    // Why a save of `change` into the file at `path`, in `state`, is not
    // tried, with `room` on its card (roomIn()); empty when it may be.
    static QString refusal(const QString &path, const QByteArray &state, const QByteArray &change, qint64 room);
    // A save that failed, with `why`, after writing about `bytes`, begun
    // with `room` on the card; `failsAgain` when the same change fails the
    // same way on the same file.
    static void record(const QString &path, const QByteArray &state, const QByteArray &change, qint64 bytes,
                       qint64 room, bool failsAgain, const QString &why);
    static void forget(const QString &path);
};
