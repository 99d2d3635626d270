#pragma once

#include <QString>
#include <QtGlobal>

// Room on the card that the store holds for deleting what it reported.
//
// Events that a report carried must be deleted once the server has taken
// them, or the next process reports them again. On a card without a free
// block that deletion fails wherever SQLite's write-ahead log has to grow
// for it: after an orderly stop (the log is emptied), after a kill and
// after any commit that ended at the log's last block; it goes through only
// where a checkpoint let the log begin again inside the blocks it has. So
// the store keeps a file of its own, "kivod.reserve" beside the database
// (in the data home), whose blocks it gives back when such a deletion fails
// for want of room, and then tries the deletion once more. A report carries
// events only while the reserve is held, or while the card has room for it
// twice over.
//
// The reserve is made only where the card has that room, never at
// start-up: a missing one is no error and holds back nothing but the
// events of a report. Its blocks are allocated without being written.
//
// Call only while holding the store lock.
class StoreReserve
{
public:
    // What one deletion of reported events is given: measured, the log
    // grows by about 18 bytes for each event deleted (85 pages of 4 KiB for
    // 20,000 events), so this covers some 60,000 of them.
    static constexpr qint64 kBytes = 1024 * 1024;
    static constexpr const char *kFileName = "kivod.reserve";

    // The reserve of the database file `databasePath`, in its directory.
    explicit StoreReserve(const QString &databasePath);

    QString path() const { return m_path; }

    // Whether the file is there with all of its blocks.
    bool isHeld() const;

    // Whether the card has at least `bytes` free for anyone (statvfs's
    // f_bavail: the blocks kept for the superuser do not count).
    bool hasRoom(qint64 bytes) const;

    // Makes the reserve where it is missing or short and the card has room
    // for it twice over; whether it is held afterwards. A failure is logged
    // and leaves no part of the file behind.
    bool replenish();

    // Removes the file, so that its blocks are free for the next write;
    // whether it held any.
    bool release();

private:
    QString m_directory;
    QString m_path;
};
