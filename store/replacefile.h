#pragma once

#include <QString>

class QFile;

// Puts the finished download `temporary` (usually "<target>.part", still
// open, in the directory of `target`) in place of `target` and removes the
// temporary file: its bytes synced to the card with their size recorded
// (common/cardfile.h), renamed over the target in one step, and the
// directory synced, so that a row committed after it names a file that is
// on the card. False when the download cannot be synced or the move fails;
// the temporary file then stays where it is and the previous target is
// kept, so nothing downloaded or stored is lost.
//
// A sync of a whole video can take seconds on a worn card: a caller that
// holds the store's lock syncs the download first, without it
// (syncDownload()), and says so with Synced::Already.
enum class Synced {
    NotYet,
    Already,
};
bool replaceFile(QFile *temporary, const QString &target, Synced synced = Synced::NotYet);

// The finished download's bytes synced to the card with their size
// recorded, as replaceFile() does; false, told with why, when that fails
// (the download then stays where it is).
bool syncDownload(QFile *temporary);
