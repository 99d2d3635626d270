#pragma once

#include <QString>

// Keeps a second daemon off the data home: an advisory lock (flock) on the
// lock file, held for as long as this object lives. Locking writes nothing,
// so it works on a full disk: an existing lock file is only opened, and a
// missing one is created empty (a directory entry, no data). The lock goes
// with the process however it ends; a killed daemon leaves no stale lock.
// The file stays when the lock goes, so that a start on a card without a
// free inode finds it. The descriptor is close-on-exec: a child that
// outlives the daemon must not keep the next one out.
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

    // With HeldByAnother: the process id the holder wrote, 0 when it could
    // not write one (a full disk). With Failed: why.
    qint64 holderPid() const { return m_holderPid; }
    QString errorString() const { return m_error; }

private:
    QString m_path;
    int m_fd = -1;
    qint64 m_holderPid = 0;
    QString m_error;
};
