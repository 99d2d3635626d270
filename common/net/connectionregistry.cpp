/*
 * Keeps a process-wide table of TCP connections, keyed by socket inode, under one mutex. Each
 * entry holds the watcher that took it and its last acknowledged and queued counts. account()
 * first drops sockets no longer open, then credits each watcher's own connections, then lets a
 * free peer connection that takes bytes go to a watcher holding none. held() and release() report
 * and give back ownership. leave() frees a watcher's connections and empties the table once no
 * watcher is left. Every public method takes the mutex, and forgetClosed() expects it held.
 */
#include "common/net/connectionregistry.h"

#include <QMutexLocker>

ConnectionRegistry &ConnectionRegistry::instance()
{
    // A function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe.
    static ConnectionRegistry registry;
    return registry;
}

void ConnectionRegistry::enter(const void *watcher)
{
    QMutexLocker lock(&m_mutex);
    m_watchers.insert(watcher);
}

void ConnectionRegistry::leave(const void *watcher)
{
    QMutexLocker lock(&m_mutex);
    m_watchers.remove(watcher);
    // Its connections stay known, with their counts, but become free for other watchers.
    for (Connection &connection : m_connections) {
        if (connection.owner == watcher)
            connection.owner = nullptr;
    }
    // Nobody reads the connections any more: a later watcher's first
    // reading is where they stand for it.
    if (m_watchers.isEmpty())
        m_connections.clear();
}

qint64 ConnectionRegistry::acknowledgedNow(const Connection &connection, const Sighting &sighting)
{
    // Without a TCP_INFO count: last 5000 with queued 3000, now queued 1000, gives 7000. A queue
    // that grew gives just last.
    return sighting.acknowledged >= 0 ? sighting.acknowledged
                                      : connection.last + qMax<qint64>(0, connection.queued - sighting.queued);
}

void ConnectionRegistry::forgetClosed(const QVector<Sighting> &open)
{
    QSet<quint64> inodes;
    for (const Sighting &sighting : open)
        inodes.insert(sighting.inode);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        // Any inode absent from this reading is treated as closed, and its entry goes, owned or
        // not.
        if (!inodes.contains(it.key()))
            it = m_connections.erase(it);
        else
            ++it;
    }
}

qint64 ConnectionRegistry::account(const void *watcher, const QVector<Sighting> &open, bool first)
{
    QMutexLocker lock(&m_mutex);
    forgetClosed(open);

    qint64 more = 0;
    bool holds = false;
    // The watcher's own first: while it holds one, it takes no other.
    for (const Sighting &sighting : open) {
        auto it = m_connections.find(sighting.inode);
        // Only peer connections this watcher already owns are credited here. Free ones wait for
        // the second pass.
        if (!sighting.isPeer || it == m_connections.end() || it->owner != watcher)
            continue;
        const qint64 now = acknowledgedNow(*it, sighting);
        // The gain is credited before last is updated, so bytes acknowledged between two readings
        // count once.
        more += now - it->last;
        it->last = now;
        it->queued = sighting.queued;
        holds = true;
    }
    for (const Sighting &sighting : open) {
        if (!sighting.isPeer)
            continue;
        auto it = m_connections.find(sighting.inode);
        // A connection first seen now is created unowned and then handled like any other free one
        // below.
        if (it == m_connections.end()) {
            Connection connection;
            // One that nobody saw before: open before this watcher began, it
            // carries other requests' bytes; opened since, only its own.
            // Without TCP_INFO's count (negative) there is nothing to start
            // from but zero.
            connection.last = first ? qMax<qint64>(0, sighting.acknowledged) : 0;
            connection.queued = first ? sighting.queued : 0;
            it = m_connections.insert(sighting.inode, connection);
        }
        // Owned by this watcher (credited in the first pass) or by another: either way skipped.
        if (it->owner)
            continue;
        const qint64 now = acknowledgedNow(*it, sighting);
        if (first) {
            // Nothing of it is this request's yet.
            it->last = now;
            it->queued = sighting.queued;
            continue;
        }
        // It takes bytes when data waits in its send queue or more was acknowledged than at its
        // last reading. An idle one only has its queue updated.
        const bool takesBytes = sighting.queued > 0 || now > it->last;
        if (!takesBytes) {
            it->queued = sighting.queued;
            continue;
        }
        if (holds)
            continue; // left as it stands, for the request it carries
        // Taken until release() or leave(). What it acknowledged since its last reading is the
        // watcher's first credit from it.
        it->owner = watcher;
        more += now - it->last;
        it->last = now;
        it->queued = sighting.queued;
        // From here on, every later free connection in this pass is left alone, so a watcher gains
        // at most one per reading.
        holds = true;
    }
    return more;
}

QVector<quint64> ConnectionRegistry::held(const void *watcher) const
{
    QMutexLocker lock(&m_mutex);
    QVector<quint64> inodes;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        // Scans the whole table. The order follows the hash, not the readings.
        if (it->owner == watcher)
            inodes.append(it.key());
    }
    return inodes;
}

void ConnectionRegistry::release(const void *watcher, const QVector<Sighting> &open)
{
    QMutexLocker lock(&m_mutex);
    forgetClosed(open);
    for (const Sighting &sighting : open) {
        auto it = m_connections.find(sighting.inode);
        if (it == m_connections.end() || it->owner != watcher)
            continue;
        // The final count is stored, so a next owner is credited only for what is acknowledged
        // after this.
        it->last = acknowledgedNow(*it, sighting);
        it->queued = sighting.queued;
        it->owner = nullptr;
    }
    // Any entry still owned by the watcher is freed without a new count.
    for (Connection &connection : m_connections) {
        if (connection.owner == watcher)
            connection.owner = nullptr;
    }
}

int ConnectionRegistry::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_connections.size();
}
