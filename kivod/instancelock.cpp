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
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return Result::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                m_holderPid = readPid(fd);
                ::close(fd);
                return Result::HeldByAnother;
            }
            m_error = QString::fromLocal8Bit(std::strerror(error));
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
