#include "kivod/instancelock.h"

#include <QCoreApplication>
#include <QFile>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The file may be removed or replaced between its opening and its locking
// (by hand, or by an older daemon that removed it at its shutdown): whoever
// locked a file that is no longer the one on disk tries the new one again,
// or two daemons would each hold a lock of their own.
constexpr int kAttempts = 8;

qint64 readPid(int fd)
{
    char text[32] = {};
    const ssize_t length = ::pread(fd, text, sizeof(text) - 1, 0);
    if (length <= 0)
        return 0;
    return QByteArray(text, int(length)).split('\n').value(0).trimmed().toLongLong();
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What stands in the lock file's place when it is no file, for the line
// that refuses it; empty for a regular file.
QString notAFile(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return errorText(errno);
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        return QString();
    case S_IFIFO:
        return QStringLiteral("Not a regular file but a FIFO");
    case S_IFCHR:
        return QStringLiteral("Not a regular file but a character device");
    case S_IFBLK:
        return QStringLiteral("Not a regular file but a block device");
    default:
        return QStringLiteral("Not a regular file");
    }
}

// The lock file for writing, made when missing; on a card gone read-only
// (or a file that is not the daemon's to write) an existing one for
// reading, which flock takes as well. -1 and `error` when neither works:
// for a missing file why it cannot be made, else why it cannot be opened.
// A directory or a link in its place is refused by the first open already
// (EISDIR, ELOOP), before the file system's access is looked at. Neither
// open blocks: a FIFO in the place opened for reading would wait for a
// writer, and hold the start up. Whatever else than a file was opened
// (a FIFO, a device) is refused, on any card.
int openLockFile(const QByteArray &native, bool &readOnly, QString &error)
{
    readOnly = false;
    int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        int openError = errno;
        if (openError == EROFS || openError == EACCES) {
            fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd >= 0)
                readOnly = true;
            else if (errno != ENOENT)
                openError = errno;
        }
        if (fd < 0) {
            error = errorText(openError);
            return -1;
        }
    }
    error = notAFile(fd);
    if (!error.isEmpty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

InstanceLock::InstanceLock(const QString &path)
    : m_path(path)
{
}

InstanceLock::~InstanceLock()
{
    // The file stays: the next start may meet a card without a free inode.
    if (m_fd >= 0)
        ::close(m_fd);
}

InstanceLock::Result InstanceLock::tryLock()
{
    const QByteArray native = QFile::encodeName(m_path);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool readOnly = false;
        const int fd = openLockFile(native, readOnly, m_error);
        if (fd < 0)
            return Result::Failed;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                // What a file that cannot be written holds is an earlier
                // holder's, if anybody's.
                m_holderPid = readOnly ? 0 : readPid(fd);
                ::close(fd);
                return Result::HeldByAnother;
            }
            m_error = errorText(error);
            ::close(fd);
            return Result::Failed;
        }
        struct stat locked {};
        struct stat named {};
        if (::fstat(fd, &locked) != 0 || ::stat(native.constData(), &named) != 0
                || locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        m_fd = fd;
        m_readOnly = readOnly;
        if (readOnly)
            return Result::Locked;
        // Only for the log line of a second daemon; on a full disk the file
        // stays empty and the lock holds all the same.
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
        if (::ftruncate(fd, 0) == 0)
            (void)!::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
        return Result::Locked;
    }
    m_error = QStringLiteral("the lock file keeps being replaced");
    return Result::Failed;
}
