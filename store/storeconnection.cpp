#include "store/storeconnection.h"

#include "store/readonlystore.h"
#include "store/walindexblocks.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QThreadStorage>

#include <sqlite3.h>

#include <mutex>

struct StoreStatement::Kept
{
    explicit Kept(const QSqlDatabase &database)
        : query(database)
    {
    }

    QSqlQuery query;
    bool inUse = false;
};

namespace {

// SQLite keeps a count of its memory under one process-wide mutex that
// every allocation takes: readers on several threads, each on its own
// connection, would queue on it many times per query. The store never asks
// for the count. The setting must be made before SQLite is first used (Qt
// opens the first connection much later); it is the library that Qt's
// driver uses too, as the process holds it once.
const int g_memoryStatusOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// Before the first connection as well, and after the setting above: it
// initialises the library.
const bool g_walIndexBlocks = WalIndexBlocks::install();

// About what one automatic checkpoint's worth of pages (1000) takes.
constexpr int kJournalSizeLimitBytes = 4 * 1024 * 1024;

// Owns the cloned connection of one thread other than the main thread.
class ThreadConnection
{
public:
    ~ThreadConnection() { release(); }

    QSqlDatabase database()
    {
        if (m_name.isEmpty())
            clone();
        if (m_name.isEmpty())
            return QSqlDatabase();

        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        if (!db.isOpen()) {
            // Statements of a connection that was closed are of no use; one
            // still in use further up the stack lives on with its user.
            m_statements.clear();
            if (!open(db))
                qCritical() << "Cannot open the store database for this thread" << db.lastError();
        }
        return db;
    }

    QString name() const { return m_name; }

    // The kept statement of `sql`, prepared on its first use; nullptr when
    // it is in use already or cannot be prepared.
    std::shared_ptr<StoreStatement::Kept> statement(const QString &sql)
    {
        const auto found = m_statements.constFind(sql);
        if (found != m_statements.constEnd())
            return found.value()->inUse ? nullptr : found.value();
        const QSqlDatabase db = database();
        if (!db.isOpen())
            return nullptr;
        auto kept = std::make_shared<StoreStatement::Kept>(db);
        kept->query.setForwardOnly(true);
        if (!kept->query.prepare(sql))
            return nullptr;
        m_statements.insert(sql, kept);
        return kept;
    }

private:
    void clone()
    {
        static QAtomicInteger<quint64> counter;
        const QString name = QStringLiteral("kivod_store_thread_%1").arg(counter.fetchAndAddRelaxed(1) + 1);
        QSqlDatabase db = QSqlDatabase::cloneDatabase(QLatin1String(QSqlDatabase::defaultConnection), name);
        if (!db.isValid()) {
            qCritical() << "No default database connection to clone for this thread";
            QSqlDatabase::removeDatabase(name);
            return;
        }
        m_name = name;
    }

    static bool open(QSqlDatabase &db)
    {
        if (!db.open())
            return false;
        // Before anything reads: a read-only store's connection keeps its
        // log's index in its own memory.
        ReadOnlyStore::setUp(db);
        // Durability is a property of each connection; match the default one.
        QSqlQuery pragma(db);
        if (!pragma.exec(QStringLiteral("PRAGMA synchronous = EXTRA")))
            qWarning() << "Store connection setup failed" << pragma.lastError();
        StoreConnection::keepJournalFiles(db);
        return true;
    }

    void release()
    {
        if (m_name.isEmpty())
            return;
        m_statements.clear();
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
        m_name.clear();
    }

    QString m_name;
    QHash<QString, std::shared_ptr<StoreStatement::Kept>> m_statements;
};

// QThreadStorage, not thread_local: Qt deletes its values while the thread
// finishes, before QThread::wait() returns, so a thread's connection is gone
// by the time its owner has waited for it. (thread_local values go only
// after the thread's start function returned, too late for that.)
ThreadConnection &threadConnection()
{
    static QThreadStorage<ThreadConnection *> connections;
    if (!connections.hasLocalData())
        connections.setLocalData(new ThreadConnection);
    return *connections.localData();
}

bool isMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return !app || app->thread() == QThread::currentThread();
}

} // namespace

namespace StoreConnection {

QSqlDatabase database()
{
    if (isMainThread())
        return QSqlDatabase::database();
    return threadConnection().database();
}

bool keepJournalFiles(const QSqlDatabase &database)
{
    // With a limit the log kept at the close is emptied there (its frames
    // are in the database file by then): the file at rest holds every row
    // itself, as it did when the log went. While the daemon runs the limit
    // only trims a log that one large update made longer than usual.
    QSqlQuery limit(database);
    if (!limit.exec(QStringLiteral("PRAGMA journal_size_limit = %1").arg(kJournalSizeLimitBytes)))
        qWarning() << "The store's journal size limit cannot be set" << limit.lastError();
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    sqlite3 *connection = nullptr;
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
        connection = *static_cast<sqlite3 *const *>(handle.constData());
    int keep = 1;
    const int result = connection ? sqlite3_file_control(connection, "main", SQLITE_FCNTL_PERSIST_WAL, &keep)
                                  : SQLITE_MISUSE;
    if (result != SQLITE_OK) {
        qWarning() << "The store's journal files cannot be kept for the next start, SQLite result" << result;
        return false;
    }
    static std::once_flag indexBlocksTold;
    if (!g_walIndexBlocks) {
        std::call_once(indexBlocksTold, [] {
            qWarning() << "This SQLite cannot be made to allocate the store's log index before it writes it;"
                          " a start on a full card of blocks smaller than 4 KiB may fail";
        });
    }
    return true;
}

bool isThreadConnection()
{
    return !isMainThread();
}

} // namespace StoreConnection

StoreStatement::StoreStatement(const QString &sql)
{
    if (!isMainThread()) {
        m_kept = threadConnection().statement(sql);
        if (m_kept) {
            m_kept->inUse = true;
            m_query = &m_kept->query;
            m_prepared = true;
            return;
        }
    }
    m_own = std::make_unique<QSqlQuery>(StoreConnection::database());
    m_own->setForwardOnly(true);
    m_prepared = m_own->prepare(sql);
    m_query = m_own.get();
}

StoreStatement::~StoreStatement()
{
    m_query->finish();
    if (m_kept)
        m_kept->inUse = false;
}
