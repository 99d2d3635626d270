#pragma once

#include <QString>
#include <QtGlobal>

#include <string>

class QFileDevice;

// What the daemon stores reaches the card before anything names it.
//
// A written file sits in the page cache for up to the kernel's write-back
// delay (30 s by default); a rename, and a database row committed after it
// (SQLite syncs its own files, which commits ext4's journal with the
// rename), can reach the card before the file's bytes do. A power cut in
// between leaves a name, and a row, of an empty or short file. So a stored
// file is synced before its rename, and its directory after the rename and
// before the row that names it is committed. Every step's error is checked
// and told.
namespace CardFile {

enum class Size {
    NotRecorded,
    // The size is kept with the file (an extended attribute of its inode,
    // synced with it), for isWhole(): a file found later of another size
    // is not the one that was stored.
    Recorded,
};

// Qt's buffer of `file` (open for writing) flushed and its bytes synced to
// the card; with Size::Recorded its size is recorded first, so that the
// sync carries the record too. A file system that keeps no extended
// attributes, or a full card without a block for them (an inode too small
// to hold them), stores the file without its record (logged once each).
// False, with why, when a step fails.
bool sync(QFileDevice &file, QString *why, Size size = Size::NotRecorded);

// The entries of `directory` (a rename into it, a file made or removed in
// it) synced to the card. False, with why, when it fails.
bool syncDirectory(const QString &directory, QString *why);

// Renames the synced file `from` to `to` (replacing what is there in one
// step), then syncs the directory of `to`, and that of `from` when it is
// another one. False, with why, when the rename or a sync fails. When the
// sync of `to`'s directory fails, a file that took a free name takes its
// old one back (false); one that replaced a file keeps the name, since the
// replaced file went with the rename (logged; true). After a failed sync of
// `from`'s directory the file has its new name.
bool rename(const QString &from, const QString &to, QString *why);

// The size recorded with the file at `path` by sync(); -1 when it has none
// (stored before sizes were recorded, or on a file system without extended
// attributes) or it cannot be read.
qint64 recordedSize(const QString &path);

// Whether `path` is a regular file (links followed) as it was stored: of
// its recorded size, or not empty where no size was recorded (nothing the
// daemon stores unrecorded is empty: an empty file there is what a power
// cut left of one). One stat, and a look-up of the attribute when the inode
// changed since the thread last looked at the file.
bool isWhole(const QString &path);
// The same for a path of UTF-8 bytes (a content row's source), without
// converting a plain ASCII one.
bool isWhole(const std::string &path);

} // namespace CardFile
