#pragma once

#include <QString>

class QFile;

// Puts the finished download `temporary` (usually "<target>.part", still
// open) in place of `target` and removes the temporary file. False when the
// existing target cannot be removed or the move fails; the temporary file
// then stays where it is, so nothing downloaded is lost.
bool replaceFile(QFile *temporary, const QString &target);
