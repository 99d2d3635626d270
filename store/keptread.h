#pragma once

#include "store/storeconnection.h"
#include "store/storelock.h"
#include "store/storetransaction.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

// The result of one kind of read, kept on a thread with a connection of its
// own (an RPC worker) for the next read of the same kind.
//
// The workers answer the same few reads over and over while the store
// seldom changes. A kept result is taken again only for the same key (what
// the read was for: codes, the data home, ...), while nothing has changed
// through the store since it was read (StoreLock::changeCount()), and for a
// short while only: what another program changes in the database or the
// settings file, and files that appear or go away outside the store, are
// seen once that time is up. Nothing is kept on the main thread, whose
// default connection the application may close and open anew, nor from
// inside a write, whose changes may still be rolled back. What a result
// depends on besides the store and the files (the clock) is the caller's to
// check.
//
// Declare it thread_local.
namespace KeptReads {

// How long a result may be used again at most, for every kind of read;
// tests shorten it.
constexpr std::chrono::milliseconds kDefaultLifetime{1000};

inline std::atomic<qint64> &lifetimeMs()
{
    static std::atomic<qint64> lifetime{kDefaultLifetime.count()};
    return lifetime;
}

inline void setLifetimeForTesting(std::chrono::milliseconds lifetime)
{
    lifetimeMs() = lifetime.count();
}

// When a read began: taken before its first statement, so that neither a
// change through the store nor the age can slip in between.
struct ReadStart
{
    quint64 changeCount = StoreLock::changeCount();
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

} // namespace KeptReads

template <typename Result>
class KeptRead
{
public:
    using Clock = std::chrono::steady_clock;

    // Whether results read now may be kept.
    static bool mayKeep()
    {
        return StoreConnection::isThreadConnection() && !StoreTransaction::isOpenOnThisThread();
    }

    // The kept result for `key`, or nullptr when there is none, the store
    // has changed since or the result is too old.
    const Result *find(const QStringList &key) const
    {
        if (!m_kept || m_kept->changeCount != StoreLock::changeCount() || m_kept->key != key || !mayKeep()
            || Clock::now() - m_kept->readAt >= std::chrono::milliseconds(KeptReads::lifetimeMs().load()))
            return nullptr;
        return &m_kept->result;
    }

    // Keeps `result`, read for `key` by the read that began at `start`.
    void keep(const QStringList &key, const KeptReads::ReadStart &start, Result result)
    {
        if (!mayKeep()) {
            m_kept.reset();
            return;
        }
        m_kept = std::make_unique<Entry>(Entry{start.changeCount, start.at, key, std::move(result)});
    }

    void drop() { m_kept.reset(); }

private:
    struct Entry
    {
        quint64 changeCount;
        Clock::time_point readAt;
        QStringList key;
        Result result;
    };
    std::unique_ptr<Entry> m_kept;
};
