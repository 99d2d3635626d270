#include "store/walindexblocks.h"

#include <QDebug>
#include <QFile>
#include <QSet>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

using Truncate = int (*)(int, off_t);
using Map = void *(*)(void *, size_t, int, int, int, off_t);

// SQLite's own calls, taken once before any connection opens; the
// replacements below only read them.
Truncate g_truncate = nullptr;
Map g_map = nullptr;

// What SQLite truncates the index to when it is the first to open it
// (an index of a past process); a size no other file of it is given.
constexpr off_t kResetIndexSize = 3;

// SQLite names the index after the database, with this suffix.
constexpr char kIndexSuffix[] = "-shm";

// The file's path when it is an index, else empty.
QByteArray walIndexPath(int fd)
{
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t length = ::readlink(link, path, sizeof path);
    const ssize_t suffixLength = ssize_t(sizeof kIndexSuffix) - 1;
    if (length >= suffixLength && length < ssize_t(sizeof path)
        && std::memcmp(path + length - suffixLength, kIndexSuffix, size_t(suffixLength)) == 0)
        return QByteArray(path, int(length));
    return QByteArray();
}

// Overwrites the whole file with zeros. Over its blocks that needs no
// room; over a hole it does, and fails on a full card.
bool clearInPlace(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= kResetIndexSize)
        return false;
    static const char zeros[32 * 1024] = {};
    for (off_t at = 0; at < status.st_size;) {
        const auto count = size_t(std::min<off_t>(status.st_size - at, off_t(sizeof zeros)));
        const ssize_t written = ::pwrite(fd, zeros, count, at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        at += written;
    }
    return true;
}

// SQLite truncates an index only to reset it. Any other size means that it
// does something this file does not know of, and that the index may lose
// its blocks there: told once for each index, as it may recur at every
// connection's open.
void tellOfAnUnexpectedTruncation(const QByteArray &path, off_t length)
{
    // Never destroyed: a connection may still close while the process
    // ends.
    static std::mutex &mutex = *new std::mutex;
    static QSet<QByteArray> &told = *new QSet<QByteArray>;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (told.contains(path))
            return;
        told.insert(path);
    }
    qWarning().nospace().noquote() << "SQLite truncates the index of the store's log " << QFile::decodeName(path)
                                   << " to " << qint64(length) << " bytes, not to the " << qint64(kResetIndexSize)
                                   << " of its reset: the index is truncated as asked and may lose its blocks"
                                      " (told once for this index)";
}

int truncateKeepingIndexBlocks(int fd, off_t length)
{
    const QByteArray index = walIndexPath(fd);
    if (!index.isEmpty()) {
        if (length == kResetIndexSize && clearInPlace(fd))
            return 0;
        if (length != kResetIndexSize)
            tellOfAnUnexpectedTruncation(index, length);
    }
    return g_truncate(fd, length);
}

// SQLite maps the index shared and writable, and nothing else of its
// files so (the database itself, where mapped at all, only for reading).
void *mapAllocated(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    if (fd >= 0 && (protection & PROT_WRITE) && (flags & MAP_SHARED)) {
        int result = 0;
        do {
            result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, off_t(length));
        } while (result != 0 && errno == EINTR);
        // A file system that cannot allocate ahead is mapped as before. On
        // a failure SQLite reports errno as the map's.
        if (result != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
            return MAP_FAILED;
    }
    return g_map(address, length, protection, flags, fd, offset);
}

bool installOnce()
{
    sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
    if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall)
        return false;
    g_truncate = reinterpret_cast<Truncate>(vfs->xGetSystemCall(vfs, "ftruncate"));
    g_map = reinterpret_cast<Map>(vfs->xGetSystemCall(vfs, "mmap"));
    if (!g_truncate || !g_map)
        return false;
    // Each one alone is safe: the map's allocation turns the fault into an
    // error wherever the reset in place is missing.
    const bool map = vfs->xSetSystemCall(vfs, "mmap", reinterpret_cast<sqlite3_syscall_ptr>(&mapAllocated)) == SQLITE_OK;
    const bool truncate = vfs->xSetSystemCall(vfs, "ftruncate",
                                              reinterpret_cast<sqlite3_syscall_ptr>(&truncateKeepingIndexBlocks))
            == SQLITE_OK;
    return map && truncate;
}

} // namespace

namespace WalIndexBlocks {

bool install()
{
    static const bool installed = installOnce();
    return installed;
}

} // namespace WalIndexBlocks
