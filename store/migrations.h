#pragma once

#include <QSqlDatabase>
#include <QStringList>

class QSqlError;

// Brings the open store database to schema version 19 (from an empty file or
// any earlier version) and records the version. False when the connection is
// closed, its setup fails, the version cannot be read, a required step fails
// or the version cannot be recorded; `error`, when given, then receives the
// error of the statement that failed (the open error for a closed
// connection), so that the caller can tell a damaged file from one that is
// locked or cannot be written. Run it on the main thread before any store
// operation is possible.
bool run_migrations(QSqlDatabase database, QSqlError *error = nullptr);

// Whether the open database can be served as it is, without a write (a
// store on a read-only file system): its schema is at version 19 or newer.
// False when the version cannot be read (`error`, when given, then receives
// why) or is older (`version`, when given, receives the version read).
bool isSchemaCurrent(QSqlDatabase database, QSqlError *error = nullptr, int *version = nullptr);

// Executes one migration step's statements in order; stops and returns false
// at the first that fails, whose error goes to `error` when given.
bool runMigration(const char *name, const QStringList &statements, QSqlDatabase database,
                  QSqlError *error = nullptr);

// SQLite's primary result code carried by an error of the QSQLITE driver
// (SQLITE_BUSY 5, SQLITE_READONLY 8, SQLITE_CORRUPT 11, SQLITE_FULL 13,
// SQLITE_NOTADB 26, ...); 0 when it carries none.
int sqliteResultCode(const QSqlError &error);
