#include "store/storeconnection.h"

#include "store/storelock.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QThreadStorage>

namespace {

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
        if (!db.isOpen() && !open(db))
            qCritical() << "Cannot open the store database for this thread" << db.lastError();
        return db;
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
        // Durability is a property of each connection; match the default one.
        QSqlQuery pragma(db);
        if (!pragma.exec(QStringLiteral("PRAGMA synchronous = EXTRA")))
            qWarning() << "Store connection setup failed" << pragma.lastError();
        return true;
    }

    void release()
    {
        if (m_name.isEmpty())
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
        m_name.clear();
    }

    QString m_name;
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
    Q_ASSERT(StoreLock::isHeldByCurrentThread());
    if (isMainThread())
        return QSqlDatabase::database();
    return threadConnection().database();
}

} // namespace StoreConnection
