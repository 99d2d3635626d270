#pragma once

#include "store/storeconnection.h"
#include "store/storetransaction.h"

#include <QStringList>

#include <memory>
#include <utility>

// The result of one kind of read, kept on a thread with a connection of its
// own (an RPC worker) for the next read of the same kind.
//
// The workers answer the same few reads over and over while the database
// seldom changes. A kept result is taken again only for the same key (what
// the read was for: codes, the data home, ...) and while the connection
// sees the database unchanged: no commit by any connection of any process
// and no change through this one since the result was read (the version is
// read inside the read's own snapshot). Nothing is kept on the main thread,
// whose default connection the application may close and open anew, nor
// from inside a write, whose changes may still be rolled back. What a
// result depends on besides the database (the clock, the files) is the
// caller's to check.
//
// Declare it thread_local.
template <typename Result>
class KeptRead
{
public:
    // Whether results read now may be kept.
    static bool mayKeep()
    {
        return StoreConnection::isThreadConnection() && !StoreTransaction::isOpenOnThisThread();
    }

    // The kept result for `key`, or nullptr when there is none or the
    // database has changed since.
    const Result *find(const QStringList &key) const
    {
        if (!m_kept || m_kept->key != key || !mayKeep() || !(m_kept->version == StoreConnection::version()))
            return nullptr;
        return &m_kept->result;
    }

    // Keeps `result`, read for `key` in the snapshot whose version is
    // `version` (read inside the same StoreRead); an invalid version keeps
    // nothing and drops what was kept.
    void keep(const QStringList &key, const StoreConnection::Version &version, Result result)
    {
        if (!version.isValid() || !mayKeep()) {
            m_kept.reset();
            return;
        }
        m_kept = std::make_unique<Entry>(Entry{version, key, std::move(result)});
    }

    void drop() { m_kept.reset(); }

private:
    struct Entry
    {
        StoreConnection::Version version;
        QStringList key;
        Result result;
    };
    std::unique_ptr<Entry> m_kept;
};
