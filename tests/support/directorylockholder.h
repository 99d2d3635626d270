#pragma once

// Another process's save of a settings file of the directory, as the saves
// see it: the directory's lock (flock) held through an open file
// description of its own, as another process's would be, until release()
// or the object goes. A save in the directory waits for it (up to 5 s).

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class DirectoryLockHolder
{
public:
    explicit DirectoryLockHolder(const QString &directory)
        : m_fd(::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~DirectoryLockHolder() { release(); }
    DirectoryLockHolder(const DirectoryLockHolder &) = delete;
    DirectoryLockHolder &operator=(const DirectoryLockHolder &) = delete;

    bool isHeld() const { return m_held; }
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_held = false;
    }

private:
    int m_fd;
    bool m_held = false;
};
