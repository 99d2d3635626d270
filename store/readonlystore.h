#pragma once

#include <QSqlDatabase>
#include <QString>

// The store of a card gone read-only (ext4 remounts a failing card so):
// what it holds is still served, and every write fails.
//
// SQLite opens a database read-only on such a file system, but it reads a
// write-ahead log through the log's index ("-shm"), which it must be able
// to lock; when the index is missing it cannot make one, and without the
// log it cannot open the database at all. So the store's connections are
// opened as follows, all of them alike (the thread connections are cloned
// from the default one):
// - with a log ("-wal"), kept at every orderly stop and holding what a
//   killed daemon committed: read-only, taking no file locks (SQLite's
//   "unix-none" files; nothing else can write on a read-only file system),
//   in exclusive locking mode, in which a connection builds the index from
//   the log in its own memory and never looks at "-shm";
// - without one: immutable. SQLite removes the log only once everything in
//   it is in the database file, which then holds every committed row.
//
// Whether a card is read-only is told by what a write there gets, not by
// the mount's flags: ext4 that stops a failing card (errors=remount-ro) may
// leave the mount "rw" and fail every write with EROFS all the same
// ("emergency_ro" in /proc/mounts), where statvfs shows no ST_RDONLY.
class ReadOnlyStore
{
public:
    // What a write in a directory gets: a file made and removed there
    // (O_CREAT | O_EXCL, nothing written into it).
    enum class WriteAccess {
        Writable, // made and removed
        Full,     // no room (ENOSPC, EDQUOT: no block or no inode left), yet not read-only
        ReadOnly, // EROFS
        Unknown,  // anything else: no such directory, no access, an input/output error
    };
    static WriteAccess writeAccess(const QString &directory);

    // Whether a write in `directory` gets EROFS; whether it gets a positive
    // answer (made, or refused for want of room only). Neither when it cannot
    // be told (a directory that has gone or cannot be looked at).
    static bool isOnReadOnlyFileSystem(const QString &directory);
    static bool isOnWritableFileSystem(const QString &directory);

    // Points the connection, before it is opened, at the database file
    // `path` as above, with `connectOptions` besides.
    static void configure(QSqlDatabase &database, const QString &path, const QString &connectOptions);

    // Whether the connection was configured so.
    static bool isReadOnly(const QSqlDatabase &database);

    // Call on every opened connection before its first statement: a
    // read-only one is kept from checkpointing its log when it closes and
    // put in exclusive locking mode (false and logged when either fails).
    // Nothing happens to any other.
    static bool setUp(const QSqlDatabase &database);
};
