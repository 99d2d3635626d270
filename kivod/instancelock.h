#pragma once

#include <QString>

// Keeps a second daemon off the data home: an advisory lock (flock) on the
// lock file, held for as long as this object lives. Locking writes nothing,
// so it works on a full disk: an existing lock file is only opened, and a
// missing one is created empty (a directory entry, no data). On a card gone
// read-only an existing lock file is opened for reading, which flock takes
// all the same; a missing one cannot be made there. An existing one that
// the daemon's user may not write (EACCES) is opened for reading in the
// same way. A directory, a link, a FIFO or a device in
// its place is refused, on any card, and without waiting. The lock
// goes with the process however it ends; a killed daemon leaves no stale
// lock. The file stays when the lock goes, so that a start on a card
// without a free inode finds it. The descriptor is close-on-exec: a child
// that outlives the daemon must not keep the next one out.
//
// The file's content is a hint for the log line of a second daemon, never
// part of the lock: a holder that can write replaces it with its process
// id, which leaves it empty when no block is free for the id; a holder on a
// read-only card cannot touch it, so it still names an earlier holder.
class InstanceLock
{
public:
    enum class Result {
        Locked,
        HeldByAnother,
        Failed, // the lock file cannot be opened or created
    };

    explicit InstanceLock(const QString &path);
    ~InstanceLock();

    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    Result tryLock();

    // With HeldByAnother: the process id the holder wrote, 0 when it is not
    // known: the holder could not write one (a full disk), or the file could
    // only be opened for reading (a read-only card, where its content is an
    // earlier holder's, or a file the user may not write). With Failed: why.
    qint64 holderPid() const { return m_holderPid; }
    QString errorString() const { return m_error; }

    // Whether the file could only be opened for reading (with Locked: the
    // lock is held all the same).
    bool isReadOnly() const { return m_readOnly; }

private:
    QString m_path;
    int m_fd = -1;
    qint64 m_holderPid = 0;
    bool m_readOnly = false;
    QString m_error;
};
