#pragma once

#include <QString>

// Operations that depend on the board. On the media player all but
// removeDir() are stubs; their results are 0 and callers ignore them.

// Milliseconds since the user's last input; negative when the platform
// knows no idle time (as here), and callers then do nothing that depends on it.
double getIdleTime();

// Starts the application's self-update from the downloaded installer.
int runKVAutoupdate(const QString &source);

// Schedules the operating system's time correction.
int runTimeCorrectionTask();

// Schedules the deletion of the update installer.
int runInstallerDeletion();

// Removes a shutdown scheduled in the operating system.
int removeScheduledShutdown();

// Removes the directory tree at the absolute path. True when nothing is left
// (also when there was no directory); false at the first entry that cannot
// be removed, leaving it and the entries after it in place. Symbolic links
// are removed as links, never followed.
bool removeDir(const QString &path);
