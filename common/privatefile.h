#pragma once

#include <QString>

// Owner-only access for the files that hold secrets or what the device
// logged (the settings with the API token and the report DSN, the database,
// the logs, the stored error reports), whatever the process's umask.
//
// A file that is missing is created empty with mode 0600, so that whoever
// writes it next (QSettings, SQLite, which gives its journals the mode of
// the database) keeps that mode. A file that exists keeps its mode when
// nobody but its owner may use it (a 0400 or 0600 file provisioned so);
// one that grants its group or others anything loses those bits, with one
// log line. Its missing parent directories are created.
// True when the file exists with no group or other access afterwards.
bool ensurePrivateFile(const QString &path);

// As ensurePrivateFile, but a missing file stays missing (true). With
// `notice`, the line about a tightened mode is put there instead of being
// logged (for the logger itself, which cannot log while it opens a file).
bool tightenPrivateFile(const QString &path, QString *notice = nullptr);
