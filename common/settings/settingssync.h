#pragma once

#include <QVariantMap>

class QSettings;

// Writes `settings` to its file now and logs a failure; returns whether the
// file was written. A failed save leaves the file as it was (see
// common/settings/settingsformat.h), and the handles of the process keep the
// change unsaved, to be saved with the next save that succeeds. Callers that
// signal a change sync first, so that a receiver reading the file sees the
// new value. The application's own settings file is kept to its owner
// (common/privatefile.h).
bool syncSettings(QSettings &settings);

// Sets the values in the application's settings and saves them. Values that
// cannot be saved are taken back, so that the process goes on with what the
// file holds, as after a restart, and what it serves agrees with the
// failure it reports.
bool saveSettings(const QVariantMap &values);
