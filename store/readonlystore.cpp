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

#include <sys/statvfs.h>

namespace {

const char kReadOnlyOption[] = "QSQLITE_OPEN_READONLY";

// The file system's mount flags; false when there is no such path.
bool mountFlags(const QString &path, unsigned long &flags)
{
    struct statvfs fileSystem {};
    if (::statvfs(QFile::encodeName(path).constData(), &fileSystem) != 0)
        return false;
    flags = fileSystem.f_flag;
    return true;
}

} // namespace

bool ReadOnlyStore::isOnReadOnlyFileSystem(const QString &path)
{
    unsigned long flags = 0;
    return mountFlags(path, flags) && (flags & ST_RDONLY) != 0;
}

bool ReadOnlyStore::isOnWritableFileSystem(const QString &path)
{
    unsigned long flags = 0;
    return mountFlags(path, flags) && (flags & ST_RDONLY) == 0;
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
