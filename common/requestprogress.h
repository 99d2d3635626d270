#pragma once

#include "common/retransmissiongrace.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>

class QNetworkReply;
class QTimer;

// How far an HTTP request has moved, for the bounds that tell a slow link
// from a dead one: the bytes of its body that left and the bytes of its
// answer that arrived.
//
// Qt counts a byte of a body as sent once the system took it. On a weak
// uplink the system's send buffer grows to hundreds of KiB that leave at
// the link's pace: after Qt handed over the last byte, the body's tail may
// take minutes to leave, and Linux wakes a writer only once about half of
// what it queued has left, so that Qt sees no progress for as long in the
// middle of a body too. What the peer acknowledged has left, and the system
// tells it (TCP_INFO), but Qt does not show a reply's socket. So, while the
// body may be on its way (from the request's start until its answer's head
// arrives or it ends), the process's own TCP connections to the request's
// peer are read every poll interval, and the bytes they had acknowledged
// are the body's progress: a link that keeps taking the body shows it
// however much the system holds, and a dead link or a peer that takes
// nothing more shows none.
//
// Which connection is the request's is not known exactly. Every TCP
// connection of the process to the URL's port, and address when the host is
// an address literal (a host name is not resolved here, so any address
// does), counts once it had bytes waiting to leave or had some of them
// acknowledged since the watch began. Two requests to one peer at the same
// time (for a host name: to one port) therefore count each other's bytes:
// one that stalls is kept alive while the other one moves, and no longer.
// Where no such connection shows (a proxy, a system without TCP_INFO and
// SIOCOUTQ), the bytes sent are the ones Qt counts.
class RequestProgress : public QObject
{
    Q_OBJECT

public:
    // A child of reply. With a body to watch, the connections are read at
    // once (what they acknowledged before is not this request's) and then
    // every pollMsecs.
    RequestProgress(QNetworkReply *reply, bool watchBody, int pollMsecs);

    static RequestProgress *of(const QNetworkReply *reply);

    // Often enough that a time-out or window ends within a small part of
    // itself after the last acknowledgement; rarely enough to cost nothing:
    // at the defaults (10 s, 60 s) twice a second.
    static int pollInterval(int inactivityMsecs, int windowMsecs);

    // Bytes moved either way since the last call (or the start): sent as
    // acknowledged when a connection showed, as Qt counts them otherwise,
    // and received as Qt counts them.
    qint64 takeMoved();

    // How much longer than its inactivity time-out of inactivityMsecs a
    // request in which nothing moved is given now, before its link is taken
    // for dead (RetransmissionGrace): while its body is watched and TCP has
    // some of it unacknowledged, until TCP's next retransmission had its
    // answer; while its answer is under way (its head arrived), until the
    // sender's retransmission after an outage of inactivityMsecs, counted
    // from the last byte that arrived. 0 for none; inactivityMsecs when the
    // reading found more acknowledged.
    qint64 graceMsecs(qint64 inactivityMsecs);

Q_SIGNALS:
    // The request's connections had more acknowledged.
    void acknowledgedMore();

private:
    struct Connection
    {
        // What the connection had acknowledged when first seen (zero for
        // one that appeared during the watch), and at the last reading.
        qint64 start = 0;
        qint64 last = 0;
        // Bytes waiting in its send queue at the last reading.
        qint64 queued = 0;
        // Taken for the request's: it had bytes waiting to leave, or more
        // acknowledged than when first seen.
        bool counted = false;
        std::optional<RetransmissionState> retransmission;
    };

    void poll();
    void stopWatching();

    QTimer *m_poll = nullptr;
    quint16 m_port = 0;
    QHostAddress m_address; // null for a host name
    bool m_firstPoll = true;
    QHash<quint64, Connection> m_connections; // by the socket's inode
    // Whether a connection of the request showed, and what its connections
    // had acknowledged since the watch began.
    bool m_hasConnection = false;
    qint64 m_acknowledged = 0;

    qint64 m_handed = 0;
    qint64 m_received = 0;
    qint64 m_handedAtTake = 0;
    qint64 m_acknowledgedAtTake = 0;
    qint64 m_receivedAtTake = 0;
    // Since the answer's head or its last byte arrived; invalid before.
    QElapsedTimer m_lastArrival;
};
