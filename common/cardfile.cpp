#include "common/cardfile.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The decimal size in bytes, as the file was synced.
const char kSizeAttribute[] = "user.kivod.size";

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

bool isUnsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// A card of small inodes keeps the attributes in a block of their own,
// which a full card does not have for a file written before it filled up.
bool isOutOfRoom(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// A file system without extended attributes (a tmpfs of an older kernel,
// FAT), or a full card without room for the record, keeps the files
// without it: the file, downloaded whole, is worth more than its record.
// Told once per process for each.
void noteUnrecorded(const QString &path, int error)
{
    static std::atomic<bool> toldUnsupported{false};
    static std::atomic<bool> toldNoRoom{false};
    std::atomic<bool> &told = isUnsupported(error) ? toldUnsupported : toldNoRoom;
    if (!told.exchange(true))
        qWarning() << "The size of" << path << "cannot be recorded with it (" << errnoText(error)
                   << ") - files stored without their record are checked for being empty only";
}


qint64 recordedSizeOf(const char *path)
{
    char value[24] = {};
    const ssize_t length = ::getxattr(path, kSizeAttribute, value, sizeof(value) - 1);
    if (length <= 0)
        return -1;
    bool ok = false;
    const qint64 size = QByteArray(value, int(length)).toLongLong(&ok);
    return ok && size >= 0 ? size : -1;
}

// What a thread last read of a file's record, with the inode it read it
// from. The record is set before the file is named and is never changed
// in place: a file stored again is a new inode, and any change of the
// inode (a truncation, an attribute set) moves its ctime. So while the
// inode and its ctime are the same, the record is the one read before, and
// a check of a file handed out again and again costs one stat. Each thread
// keeps its own, so that no check waits on another's.
struct KnownRecord
{
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec changed {};
    qint64 recorded = -1;
};

constexpr int kKnownRecordsPerThread = 1024;

bool isWholeAt(const QByteArray &path)
{
    struct stat status {};
    if (::stat(path.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    thread_local QHash<QByteArray, KnownRecord> known;
    auto found = known.find(path);
    if (found == known.end() || found->device != status.st_dev || found->inode != status.st_ino
        || found->changed.tv_sec != status.st_ctim.tv_sec || found->changed.tv_nsec != status.st_ctim.tv_nsec) {
        if (found == known.end() && known.size() >= kKnownRecordsPerThread)
            known.clear();
        KnownRecord record;
        record.device = status.st_dev;
        record.inode = status.st_ino;
        record.changed = status.st_ctim;
        record.recorded = recordedSizeOf(path.constData());
        // A copy of the bytes: the path may be another's buffer.
        found = known.insert(QByteArray(path.constData(), path.size()), record);
    }
    if (found->recorded < 0)
        return status.st_size > 0;
    return qint64(status.st_size) == found->recorded;
}

} // namespace

namespace CardFile {

bool sync(QFileDevice &file, QString *why, Size size)
{
    if (!file.flush())
        return fail(why, file.errorString());
    const int fd = file.handle();
    if (fd < 0)
        return fail(why, QStringLiteral("the file is not open"));
    if (size == Size::Recorded) {
        struct stat status {};
        if (::fstat(fd, &status) != 0)
            return fail(why, errnoText(errno));
        const QByteArray value = QByteArray::number(qint64(status.st_size));
        if (::fsetxattr(fd, kSizeAttribute, value.constData(), size_t(value.size()), 0) != 0) {
            const int error = errno;
            if (!isUnsupported(error) && !isOutOfRoom(error))
                return fail(why, QStringLiteral("its size cannot be recorded: ") + errnoText(error));
            noteUnrecorded(file.fileName(), error);
        }
    }
    // Qt's own sync (QSaveFile's commit) ignores an I/O error of a failing
    // card; the close after this one reports none either.
    if (::fsync(fd) != 0)
        return fail(why, errnoText(errno));
    return true;
}

bool syncDirectory(const QString &directory, QString *why)
{
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(why, QStringLiteral("the directory \"%1\" cannot be opened: %2").arg(directory, errnoText(errno)));
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced)
        return fail(why, QStringLiteral("the directory \"%1\" cannot be synced: %2").arg(directory, errnoText(error)));
    return true;
}

bool rename(const QString &from, const QString &to, QString *why)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    struct stat before {};
    const bool replacing = ::lstat(target.constData(), &before) == 0;
    if (::rename(source.constData(), target.constData()) != 0)
        return fail(why, errnoText(errno));
    const QString targetDirectory = QFileInfo(to).absolutePath();
    const QString sourceDirectory = QFileInfo(from).absolutePath();
    QString unsynced;
    if (!syncDirectory(targetDirectory, &unsynced)) {
        if (replacing) {
            // What had the name went with the rename: the moved file is
            // the one left under it, though the card may not have the name
            // yet (a power cut now may bring the previous file back).
            qWarning() << "Moved" << from << "over" << to << "but" << unsynced
                       << "- it stays in place, the card may not have its new name yet";
            return true;
        }
        // Its new name may not be on the card: it takes its old one back,
        // so that nothing is named after a file that may not be there.
        if (::rename(target.constData(), source.constData()) != 0)
            qWarning() << "Cannot move" << to << "back to" << from << ":" << errnoText(errno);
        return fail(why, unsynced);
    }
    return sourceDirectory == targetDirectory || syncDirectory(sourceDirectory, why);
}

qint64 recordedSize(const QString &path)
{
    return recordedSizeOf(QFile::encodeName(path).constData());
}

bool isWhole(const QString &path)
{
    return isWholeAt(QFile::encodeName(path));
}

bool isWhole(const std::string &path)
{
    // The bytes Qt would hand to the system for a path of plain ASCII are
    // its own; any other is encoded as Qt encodes it.
    const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii)
        return isWhole(QString::fromStdString(path));
    return isWholeAt(QByteArray::fromRawData(path.data(), int(path.size())));
}

} // namespace CardFile
