#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <memory>

// The database connection of the calling thread.
//
// Qt refuses to use a connection on any thread but the one that created it,
// and store operations arrive from the main thread, the RPC workers and the
// "updater" thread. The main thread uses the default connection (opened and
// migrated by the application at start-up); every other thread gets its own
// connection to the same file, cloned from the default one on first use and
// removed when that thread ends.
namespace StoreConnection {

// Call with the store lock held, or inside a StoreRead. The result is
// invalid or closed when the default connection does not exist or the file
// cannot be opened; the queries of the operation then fail and are logged
// by it.
QSqlDatabase database();

// Asks SQLite to leave the database's write-ahead log and its index in
// place when the connection closes, the last one included. An orderly stop
// would otherwise remove both, and a start on a card that filled meanwhile
// could not make them again: the database could not even be read. The log
// is kept empty, its index as it was, with its blocks: the next start
// clears it in place (store/walindexblocks.h, for every connection of the
// process). Call it on every connection to the store: whichever closes
// last decides. False (and logged) when the connection is not an open
// SQLite one.
bool keepJournalFiles(const QSqlDatabase &database);

// Whether the calling thread has a connection of its own (every thread but
// the main thread), which lives as long as the thread.
bool isThreadConnection();

} // namespace StoreConnection

// One forward-only statement on the calling thread's connection, prepared
// and ready to bind and execute.
//
// The frequent reads of the RPC workers would otherwise parse the same SQL
// at every call: on a thread with a connection of its own the statement is
// prepared once and kept with the connection until the thread ends. On the
// main thread, whose default connection the application opens and closes,
// and for a statement still in use further up the same thread's stack, it
// is prepared for this use only. Leaving the scope resets the statement, so
// that it keeps no read transaction of the database open.
class StoreStatement
{
public:
    explicit StoreStatement(const QString &sql);
    ~StoreStatement();

    // False when the SQL could not be prepared; query() then carries the error.
    bool isPrepared() const { return m_prepared; }
    QSqlQuery &query() { return *m_query; }

    struct Kept;

private:
    std::shared_ptr<Kept> m_kept;
    std::unique_ptr<QSqlQuery> m_own;
    QSqlQuery *m_query = nullptr;
    bool m_prepared = false;

    StoreStatement(const StoreStatement &) = delete;
    StoreStatement &operator=(const StoreStatement &) = delete;
};
