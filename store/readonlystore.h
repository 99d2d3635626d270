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
class ReadOnlyStore
{
public:
    // Whether `path` lies on a file system mounted read-only, or on one
    // mounted for writing; neither when it cannot be told (no such path).
    static bool isOnReadOnlyFileSystem(const QString &path);
    static bool isOnWritableFileSystem(const QString &path);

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
