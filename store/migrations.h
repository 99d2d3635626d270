#pragma once

#include <QSqlDatabase>
#include <QStringList>

// Brings the open store database to schema version 19 (from an empty file or
// any earlier version) and records the version. False when the connection is
// closed, its setup fails, a required step fails or the version cannot be
// recorded; the caller then replaces the file. Run it on the main thread
// before any store operation is possible.
bool run_migrations(QSqlDatabase database);

// Executes one migration step's statements in order; stops and returns false
// at the first that fails.
bool runMigration(const char *name, const QStringList &statements, QSqlDatabase database);
