#pragma once

#include <QString>

// The daemon's data home, where its database, lock file, logs and content
// directories live: XDG_DATA_HOME as it is set, else HOME + "/.local/share"
// in clean form ("/" standing in for an unset HOME, so that the path is
// never relative to the working directory).
QString dataHomeDirectory();
