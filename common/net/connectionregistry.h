#pragma once

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QVector>
#include <QtGlobal>

// Which request a TCP connection of the process serves, as far as the
// requests that watch their bodies (RequestProgress) can tell, and what each
// connection had acknowledged when last read. Process-wide: the update
// run's manager and the report client watch from threads of their own.
//
// Qt does not say which socket carries which reply, so a connection goes to
// the first watcher that sees it take bytes (bytes waiting to leave, or more
// acknowledged than at its last reading) among the connections to its peer,
// and counts for that watcher alone until the watcher lets it go. A
// request's body goes out over one connection at a time (Qt opens another
// only when the first one failed), so a watcher holds one open connection
// at a time: two bodies to one peer at once end up one on each connection,
// though which is whose is not known. Another request's connection to the
// same peer (a download's) that takes bytes before the body's own moved is
// taken for the body's all the same.
//
// What a connection brings its watcher is what it acknowledged after its
// last reading before it was taken, so a kept-alive connection that served
// another request before brings nothing of that request's. A connection
// first seen after the watcher began is new, and everything it acknowledged
// came after the watcher began.
class ConnectionRegistry
{
public:
    // One reading of a socket of the process.
    struct Sighting
    {
        quint64 inode = 0;
        // TCP_INFO's count of acknowledged bytes; -1 when the system does
        // not tell.
        qint64 acknowledged = -1;
        // Bytes in the send queue, sent or not, unacknowledged (SIOCOUTQ).
        qint64 queued = 0;
        // Whether it goes to the watcher's peer (its port and one of its
        // addresses): the process's other sockets are only listed, so that
        // what closed is forgotten.
        bool isPeer = false;
    };

    static ConnectionRegistry &instance();

    // A watcher is known from its first reading to its leave(); when none
    // is left, nothing is remembered.
    void enter(const void *watcher);
    void leave(const void *watcher);

    // Every socket of the process now open, as one reading. first: the
    // watcher's first reading, which only records where its connections
    // stand (what they acknowledged before is not its request's).
    // Returns the bytes its connections acknowledged since the last reading.
    qint64 account(const void *watcher, const QVector<Sighting> &open, bool first);

    // What the watcher holds, by inode.
    QVector<quint64> held(const void *watcher) const;
    // Gives back what the watcher held; open records what those
    // connections had acknowledged by now, which is not the next request's.
    void release(const void *watcher, const QVector<Sighting> &open);

    // Connections remembered (open ones only); for tests.
    int size() const;

private:
    struct Connection
    {
        const void *owner = nullptr;
        // What it had acknowledged at the last reading, and what waited in
        // its send queue then.
        qint64 last = 0;
        qint64 queued = 0;
    };

    // What connection acknowledged by now, from a sighting: without
    // TCP_INFO's count, what left the send queue since the last reading
    // (it misses what left while as much was queued again).
    static qint64 acknowledgedNow(const Connection &connection, const Sighting &sighting);
    // Forgets the connections that are not open any longer.
    void forgetClosed(const QVector<Sighting> &open);

    mutable QMutex m_mutex;
    QHash<quint64, Connection> m_connections; // by the socket's inode
    QSet<const void *> m_watchers;
};
