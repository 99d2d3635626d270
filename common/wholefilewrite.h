#pragma once

#include <QByteArray>
#include <QString>

class QFileDevice;

// Writes bytes into file and brings them to the card before the caller
// commits it (a QSaveFile) or takes it as written: every byte written, the
// buffer flushed, the file synced. False, with why, when a step fails.
//
// QSaveFile::commit() alone does not do that: it fails only for a write
// that failed at once. A small write waits in the buffer, and its failure
// at the flush inside commit() goes unseen, so that a full card had an
// empty file renamed over the one it was to replace.
bool writeWholeFile(QFileDevice &file, const QByteArray &bytes, QString *why);
