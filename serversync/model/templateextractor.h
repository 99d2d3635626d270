#pragma once

#include <QString>
#include <QStringList>

class QFile;
class QIODevice;
class QuaZip;

// Unpacking of template archives (zip) into template directories.
//
// The archive is first extracted into a temporary directory of its own, then
// copied into a new directory beside the destination, and only once that is
// complete does the new directory take the destination's place. An archive
// that cannot be read in full therefore leaves an existing template as it
// was. Entry names come from the server: names that are absolute, hold a
// ".." component or would otherwise land outside the directory, and
// symbolic links, are refused; nothing is ever written outside the
// directory being unpacked into.
//
// The functions keep no state; two unpackings into the same destination
// must not overlap (the store serialises its callers).

// Unpacks `archive` (open or not; its data is read through its file name)
// into the directory `destination`, which is created with its parents when
// missing and replaced as a whole when it exists. True on success.
bool extractTemplate(QFile *archive, const QString &destination);

// Extracts every acceptable entry of `archive` into `directory` and returns
// the absolute paths written, in archive order (directory entries end with
// "/"). An empty list on any failure, after removing what it wrote.
QStringList extractDir(QFile *archive, const QString &directory);

// Extracts one entry of the open archive `zip` to `target` (a directory when
// it ends with "/"). An empty `name` means the archive's current entry.
bool extractFile(QuaZip *zip, const QString &name, const QString &target);

// Copies the rest of `source` into `target` in blocks.
bool copyData(QIODevice &source, QIODevice &target);

// Removes the files one after another; stops at the first that cannot be
// removed. True when all were removed.
bool removeFiles(const QStringList &paths);

// The absolute path for the entry `name` inside `directory` (with a trailing
// "/" for a directory entry), or an empty text when the name is refused:
// empty, absolute, with a ".." component, or not strictly inside the
// directory once cleaned.
QString confinedEntryPath(const QString &directory, const QString &name);
