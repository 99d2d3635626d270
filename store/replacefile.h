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
bool replaceFile(QFile *temporary, const QString &target);
