#pragma once

#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <vector>

// A transaction of the content store that joins the one already open on the
// calling thread's connection.
//
// The outermost transaction of a thread begins and commits a real SQLite
// transaction. A transaction made while another is open becomes a savepoint
// inside it: its commit releases the savepoint and its rollback undoes only
// its own statements, leaving the outer transaction open. Notifications
// queued on any of them run once the outermost commit has succeeded, in the
// order they were queued; a rollback drops the notifications of what it
// undid, and a failed commit rolls back and runs none.
//
// Create it on the stack while holding the store lock (StoreLock); nested
// transactions end before their outer ones. One that is still open when it
// goes out of scope rolls back.
class StoreTransaction
{
public:
    using Notification = std::function<void()>;

    explicit StoreTransaction(const QSqlDatabase &database);
    ~StoreTransaction();

    // False when the transaction (or savepoint) could not be begun, and after
    // commit() or rollback().
    bool isOpen() const { return m_state == State::Open; }
    // Whether a transaction of the store is open on the calling thread.
    static bool isOpenOnThisThread();
    bool isNested() const { return m_outer != nullptr; }
    QSqlDatabase database() const { return m_database; }

    void notifyOnCommit(Notification notification);

    // True when the outermost transaction committed, or the savepoint was
    // released into its outer transaction.
    bool commit();
    void rollback();

private:
    enum class State { Failed, Open, Finished };

    bool execute(const QString &statement);
    void leave();

    QSqlDatabase m_database;
    StoreTransaction *m_outer;
    QString m_savepoint;
    State m_state = State::Failed;
    bool m_registered = false;
    std::vector<Notification> m_notifications;

    StoreTransaction(const StoreTransaction &) = delete;
    StoreTransaction &operator=(const StoreTransaction &) = delete;
};

// A read of the store that does not take the store lock, so that readers on
// different threads (each on its own connection) neither wait for each
// other nor for a writer: SQLite's write-ahead log lets them read beside
// it. The statements of one read see one committed state of the database
// (one SQLite read transaction, begun here and ended with the object), as
// they did when a read excluded every write. Inside a write or another read
// of the same thread it joins what is open there: a read in a write sees
// the write's own changes.
//
// A read begins no write: write() while a StoreRead is open on the thread
// fails.
class StoreRead
{
public:
    StoreRead();
    ~StoreRead();

private:
    bool m_began = false;

    StoreRead(const StoreRead &) = delete;
    StoreRead &operator=(const StoreRead &) = delete;
};
