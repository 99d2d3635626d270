#include "store/readonlystore.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

const char kReadOnlyOption[] = "QSQLITE_OPEN_READONLY";

// The probe's name in the directory probed: of this process and this
// probe, so that threads probing at once do not meet. One of that name that
// a killed process left behind is removed first: on a read-only file system
// that removal gets EROFS as well (an existing file would answer O_EXCL
// with EEXIST, which tells nothing).
QByteArray probeName()
{
    static std::atomic<quint64> probes{0};
    return ".kivod-write-probe-" + QByteArray::number(qint64(::getpid())) + '-' + QByteArray::number(++probes);
}

ReadOnlyStore::WriteAccess accessOf(int error)
{
    switch (error) {
    case EROFS:
        return ReadOnlyStore::WriteAccess::ReadOnly;
    case ENOSPC:
    case EDQUOT:
        return ReadOnlyStore::WriteAccess::Full;
    default:
        return ReadOnlyStore::WriteAccess::Unknown;
    }
}

} // namespace

ReadOnlyStore::WriteAccess ReadOnlyStore::writeAccess(const QString &directory)
{
    const QByteArray probe = QFile::encodeName(directory) + '/' + probeName();
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Nothing is written into it: an empty file needs an inode and at
        // most a block of the directory, and a card without them answers
        // ENOSPC, which is no read-only card.
        const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            if (::unlink(probe.constData()) != 0) {
                const int error = errno;
                qWarning() << "The write probe" << QFile::decodeName(probe) << "cannot be removed:"
                           << qt_error_string(error);
                return accessOf(error);
            }
            return WriteAccess::Writable;
        }
        const int error = errno;
        if (error != EEXIST)
            return accessOf(error);
        if (::unlink(probe.constData()) != 0)
            return accessOf(errno);
    }
    return WriteAccess::Unknown;
}

bool ReadOnlyStore::isOnReadOnlyFileSystem(const QString &directory)
{
    return writeAccess(directory) == WriteAccess::ReadOnly;
}

bool ReadOnlyStore::isOnWritableFileSystem(const QString &directory)
{
    const WriteAccess access = writeAccess(directory);
    return access == WriteAccess::Writable || access == WriteAccess::Full;
}

void ReadOnlyStore::configure(QSqlDatabase &database, const QString &path, const QString &connectOptions)
{
    QUrl uri = QUrl::fromLocalFile(path);
    uri.setQuery(QFileInfo::exists(path + QStringLiteral("-wal")) ? QStringLiteral("mode=ro&vfs=unix-none")
                                                                   : QStringLiteral("mode=ro&immutable=1"));
    database.setDatabaseName(uri.toString(QUrl::FullyEncoded));
    QStringList options;
    if (!connectOptions.isEmpty())
        options << connectOptions;
    options << QLatin1String(kReadOnlyOption) << QStringLiteral("QSQLITE_OPEN_URI");
    database.setConnectOptions(options.join(QLatin1Char(';')));
}

bool ReadOnlyStore::isReadOnly(const QSqlDatabase &database)
{
    const QStringList options = database.connectOptions().split(QLatin1Char(';'));
    for (const QString &option : options) {
        if (option.trimmed() == QLatin1String(kReadOnlyOption))
            return true;
    }
    return false;
}

bool ReadOnlyStore::setUp(const QSqlDatabase &database)
{
    if (!isReadOnly(database))
        return true;
    // SQLite checkpoints the log when a connection closes that gets the
    // database's exclusive lock, which one without file locks always gets.
    // On a card that can be written again by then, a daemon of its own
    // possibly writing there, the close would act on a log it read long
    // before: one in which it found no commit is emptied (kept by
    // PERSIST_WAL) or removed. Only the database's read-only descriptor
    // keeps it from writing pages into the database.
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    sqlite3 *connection = nullptr;
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
        connection = *static_cast<sqlite3 *const *>(handle.constData());
    int noCheckpoint = 0;
    const int result = connection
            ? sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &noCheckpoint)
            : SQLITE_MISUSE;
    if (result != SQLITE_OK || noCheckpoint != 1) {
        qCritical() << "The read-only store connection cannot be kept from checkpointing its log at its close,"
                       " SQLite result"
                    << result;
        return false;
    }
    QSqlQuery query(database);
    if (query.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE")))
        return true;
    qCritical() << "The read-only store connection cannot keep its log's index in memory" << query.lastError();
    return false;
}
