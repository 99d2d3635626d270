#pragma once

class QSettings;

// Writes `settings` to its file now and logs a failure; returns whether the
// file was written. Callers that signal a change sync first, so that a
// receiver reading the file sees the new value. The application's own
// settings file is kept to its owner (common/privatefile.h).
bool syncSettings(QSettings &settings);
