#include "store/storereserve.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace {

// ext4 counts the blocks of a removed file as free only once its journal
// has committed the removal; an allocation before that may still fail. A
// sync of the directory commits it.
void commitRemoval(const QByteArray &directory)
{
    const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

StoreReserve::StoreReserve(const QString &databasePath)
    : m_directory(QFileInfo(databasePath).absolutePath())
    , m_path(m_directory + QLatin1Char('/') + QLatin1String(kFileName))
{
}

bool StoreReserve::isHeld() const
{
    struct stat file {};
    if (::lstat(QFile::encodeName(m_path).constData(), &file) != 0)
        return false;
    return S_ISREG(file.st_mode) && qint64(file.st_blocks) * 512 >= kBytes;
}

bool StoreReserve::hasRoom(qint64 bytes) const
{
    struct statvfs room {};
    if (::statvfs(QFile::encodeName(m_directory).constData(), &room) != 0)
        return false;
    return qint64(room.f_bavail) * qint64(room.f_frsize) >= bytes;
}

bool StoreReserve::replenish()
{
    if (isHeld())
        return true;
    if (!hasRoom(2 * kBytes))
        return false;
    const QByteArray path = QFile::encodeName(m_path);
    // Whatever holds the name and is no reserve (a link, a short file left
    // by a failed attempt) goes first.
    struct stat existing {};
    if (::lstat(path.constData(), &existing) == 0 && ::unlink(path.constData()) != 0) {
        qWarning() << "The store's reserve" << m_path << "cannot be made anew:" << qt_error_string(errno);
        return false;
    }
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qWarning() << "The store's reserve" << m_path << "cannot be made:" << qt_error_string(errno);
        return false;
    }
    // Allocated, not written: the card's blocks are taken without wearing
    // them.
    int error = ::posix_fallocate(fd, 0, kBytes);
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    ::close(fd);
    if (error != 0) {
        ::unlink(path.constData());
        qWarning() << "The store's reserve" << m_path << "cannot be given its" << kBytes
                   << "bytes:" << qt_error_string(error);
        return false;
    }
    qInfo() << "The store holds" << kBytes << "bytes in" << m_path << "for deleting what it reports";
    return true;
}

bool StoreReserve::release()
{
    const QByteArray path = QFile::encodeName(m_path);
    struct stat file {};
    if (::lstat(path.constData(), &file) != 0)
        return false;
    if (::unlink(path.constData()) != 0) {
        qWarning() << "The store's reserve" << m_path << "cannot be given back:" << qt_error_string(errno);
        return false;
    }
    commitRemoval(QFile::encodeName(m_directory));
    return S_ISREG(file.st_mode) && file.st_blocks > 0;
}
