/*
 * Keeps a per-thread chain of open StoreTransaction objects, headed by t_innermost and linked
 * through m_outer, so each new one either begins the connection's transaction or joins the open
 * one as a savepoint. Notifications are collected along the chain: a released savepoint hands its
 * list outward, and only the outermost commit runs them, after it has left the chain. StoreRead
 * counts reads per thread in t_readDepth, and only a read opened outside any read or transaction
 * issues BEGIN. Both kinds are meant to be scoped on the stack, since leave() expects the
 * innermost to end first.
 */
#include "store/storetransaction.h"

#include "store/storeconnection.h"
#include "store/storelock.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>

namespace {

thread_local StoreTransaction *t_innermost = nullptr;
// Depth of open transactions on this thread; it also numbers the savepoints.
thread_local int t_depth = 0;
// Counted by StoreRead; an outermost transaction refuses to begin while it is above zero.
thread_local int t_readDepth = 0;

// Runs on the connection that StoreStatement provides, not one the caller passes; a failure is
// logged and returns false.
bool executeStatement(const QString &statement)
{
    StoreStatement query(statement);
    if (query.isPrepared() && query.query().exec())
        return true;
    qCritical() << "Store read statement failed" << statement << query.query().lastError();
    return false;
}

} // namespace

StoreTransaction::StoreTransaction(const QSqlDatabase &database)
    : m_outer(t_innermost)
{
    Q_ASSERT(StoreLock::isHeldByCurrentThread());
    // Joining means using the connection of the outer transaction, whatever
    // the caller passed.
    m_database = m_outer ? m_outer->m_database : database;
    t_innermost = this;
    ++t_depth;
    m_registered = true;

    // Under a failed or finished outer one, this one stays Failed but is registered all the same,
    // so the destructor's leave() still pops it.
    if (m_outer) {
        if (!m_outer->isOpen())
            return;
        // Named by depth, e.g. the second level opens "kivod_write_2"; open savepoints sit at
        // different depths, so their names never collide.
        m_savepoint = QStringLiteral("kivod_write_%1").arg(t_depth);
        if (execute(QStringLiteral("SAVEPOINT ") + m_savepoint))
            m_state = State::Open;
        return;
    }

    // A BEGIN of a read is already open on this connection, so a second transaction cannot start;
    // this one stays Failed.
    if (t_readDepth > 0) {
        qCritical() << "Cannot begin a store transaction inside a read";
        return;
    }
    if (m_database.transaction())
        m_state = State::Open;
    else
        qCritical() << "Cannot begin a store transaction" << m_database.lastError();
}

StoreTransaction::~StoreTransaction()
{
    if (m_state == State::Open)
        rollback();
    leave();
}

bool StoreTransaction::isOpenOnThisThread()
{
    return t_depth > 0;
}

void StoreTransaction::notifyOnCommit(Notification notification)
{
    // Queued on a failed or finished transaction, a notification is dropped.
    if (m_state == State::Open)
        m_notifications.push_back(std::move(notification));
}

bool StoreTransaction::commit()
{
    if (m_state != State::Open)
        return false;

    if (m_outer) {
        if (!execute(QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint)) {
            rollback();
            return false;
        }
        m_state = State::Finished;
        // Appended after the outer's earlier ones, so the outermost runs all of them in the order
        // they were queued.
        for (Notification &notification : m_notifications)
            m_outer->m_notifications.push_back(std::move(notification));
        m_notifications.clear();
        leave();
        return true;
    }

    // A failed commit is rolled back and none of the queued notifications run.
    if (!m_database.commit()) {
        qCritical() << "Store transaction commit failed" << m_database.lastError();
        m_database.rollback();
        m_state = State::Finished;
        m_notifications.clear();
        leave();
        return false;
    }
    m_state = State::Finished;
    // Leave first: a receiver that writes from inside a notification starts
    // a transaction of its own instead of joining a finished one.
    leave();
    // Moved out before running, so the list is empty whatever the notifications do.
    const std::vector<Notification> notifications = std::move(m_notifications);
    m_notifications.clear();
    for (const Notification &notification : notifications)
        notification();
    return true;
}

void StoreTransaction::rollback()
{
    if (m_state != State::Open)
        return;
    // Marked finished before the statements run, so a failing rollback is neither retried nor left
    // open.
    m_state = State::Finished;
    m_notifications.clear();

    if (m_outer) {
        // ROLLBACK TO keeps the savepoint on SQLite's stack; the RELEASE that follows removes it
        // and leaves the outer transaction open.
        execute(QStringLiteral("ROLLBACK TO SAVEPOINT ") + m_savepoint);
        execute(QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint);
    } else if (!m_database.rollback()) {
        qCritical() << "Store transaction rollback failed" << m_database.lastError();
    }
    leave();
}

bool StoreTransaction::execute(const QString &statement)
{
    QSqlQuery query(m_database);
    if (query.exec(statement))
        return true;
    qCritical() << "Store transaction statement failed" << statement << query.lastError();
    return false;
}

void StoreTransaction::leave()
{
    if (!m_registered)
        return;
    // Transactions must end innermost first.
    Q_ASSERT(t_innermost == this);
    t_innermost = m_outer;
    --t_depth;
    m_registered = false;
}

StoreRead::StoreRead()
{
    // The count always rises, so the destructor's decrement balances it; only a read outside any
    // read or write begins a snapshot.
    if (t_readDepth++ > 0 || t_depth > 0)
        return;
    m_began = executeStatement(QStringLiteral("BEGIN"));
}

StoreRead::~StoreRead()
{
    --t_readDepth;
    // Nothing was written: the end only lets go of the snapshot.
    if (m_began)
        executeStatement(QStringLiteral("COMMIT"));
}
