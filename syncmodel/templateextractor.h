#pragma once

#include <QString>
#include <QStringList>

class QFile;
class QIODevice;
class QuaZip;

// Unpacking of template archives (zip) into template directories.
//
// The archive is extracted into a staging directory beside the destination
// (on the content's own file system, never in the system's temporary
// directory), and only once that is complete does the staging directory
// take the destination's place. An archive that cannot be read in full, or
// whose entries inflate to more than it may unpack to (see
// unpackAllowance), therefore leaves an existing template as it was. Entry names come from the server: names that are absolute, hold a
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

// Free space an unpacking leaves on its file system for the database, the
// logs and the downloads of the run.
constexpr qint64 kUnpackFreeSpaceMargin = qint64(64) << 20;

// Extracts every acceptable entry of `archive` into `directory` and returns
// the absolute paths written, in archive order (directory entries end with
// "/"). An empty list on any failure, after removing what it wrote. The
// entries may unpack to `allowance` bytes in all (unpackAllowance of the
// archive's size when not given): more declared in the archive is refused
// before anything is written, more inflated while writing stops it.
QStringList extractDir(QFile *archive, const QString &directory);
QStringList extractDir(QFile *archive, const QString &directory, qint64 allowance);

// How many bytes an archive of `archiveSize` bytes may unpack to in
// `directory`: 64 times its size (at least 1 MiB), and never more than the
// free space of the directory's file system less the margin.
qint64 unpackAllowance(qint64 archiveSize, const QString &directory);

// The margin unpackAllowance keeps free; a negative value restores
// kUnpackFreeSpaceMargin. For tests, which cannot fill a disk.
void setUnpackFreeSpaceMargin(qint64 bytes);

// Removes what an unpacking interrupted by a crash left in the content
// `directory`: staging directories, and templates moved aside (one whose
// template directory is missing is put back in its place). Only meant for
// when no unpacking runs (start-up). True when nothing was left behind.
bool removeUnpackingLeftovers(const QString &directory);

// Extracts one entry of the open archive `zip` to `target` (a directory when
// it ends with "/"). An empty `name` means the archive's current entry.
// With `remaining`, the bytes written are taken from it, and the entry fails
// once it would go below zero.
bool extractFile(QuaZip *zip, const QString &name, const QString &target);
bool extractFile(QuaZip *zip, const QString &name, const QString &target, qint64 *remaining);

// Copies the rest of `source` into `target` in blocks. With `remaining`, the
// bytes read are taken from it and the copy fails, before writing them, once
// it went below zero.
bool copyData(QIODevice &source, QIODevice &target);
bool copyData(QIODevice &source, QIODevice &target, qint64 *remaining);

// Removes the files one after another; stops at the first that cannot be
// removed. True when all were removed.
bool removeFiles(const QStringList &paths);

// The absolute path for the entry `name` inside `directory` (with a trailing
// "/" for a directory entry), or an empty text when the name is refused:
// empty, absolute, with a ".." component, or not strictly inside the
// directory once cleaned.
QString confinedEntryPath(const QString &directory, const QString &name);
