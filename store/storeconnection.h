#pragma once

#include <QSqlDatabase>

// The database connection of the calling thread.
//
// Qt refuses to use a connection on any thread but the one that created it,
// and store operations arrive from the main thread, the RPC workers and the
// "updater" thread. The main thread uses the default connection (opened and
// migrated by the application at start-up); every other thread gets its own
// connection to the same file, cloned from the default one on first use and
// removed when that thread ends.
namespace StoreConnection {

// Call with the store lock held. The result is invalid or closed when the
// default connection does not exist or the file cannot be opened; the
// queries of the operation then fail and are logged by it.
QSqlDatabase database();

} // namespace StoreConnection
