#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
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
// Which connection is the request's, Qt does not say. The connections
// counted are the process's TCP connections to the URL's port (the
// scheme's default, 443 or 80, when the URL names none) and to the URL's
// address: the address literal, or the addresses its host name resolves to
// (looked up with QHostInfo, from Qt's cache when Qt resolved it already;
// until the answer comes no connection counts). Of those, a connection
// counts for one request only (ConnectionRegistry): the first watching
// request that sees it take bytes, from what it had acknowledged at that
// request's last look on; a kept-alive connection that served an earlier
// request brings nothing of that one's. Two requests to one peer at once
// each take one connection, but which is whose is not known: a body whose
// connection stalls may be kept alive by the other body to that peer, and
// no longer. Where no such connection shows (a proxy, a system without
// TCP_INFO and SIOCOUTQ, /proc/self/fd unreadable, which the log says once
// a process), the bytes sent are the ones Qt counts.
//
// A request given up (a time-out, the rate floor, a refused answer, an
// abort) is ended with giveUp(): its own connections are reset instead of
// closed in order, so that the system drops what is still queued rather
// than delivering the rest of the body to a server whose answer nobody
// reads any more. A body the server had wholly acknowledged before may
// still have been taken.
class RequestProgress : public QObject
{
    Q_OBJECT

public:
    // A child of reply. With a body to watch, the connections are read at
    // once (what they acknowledged before is not this request's) and then
    // every pollMsecs.
    RequestProgress(QNetworkReply *reply, bool watchBody, int pollMsecs);

    ~RequestProgress() override;

    static RequestProgress *of(const QNetworkReply *reply);

    // Ends reply for good: the connections its body went out on are reset
    // (SO_LINGER with a zero time, set before Qt closes them), then the
    // reply is aborted. For a reply without a watched body, only the abort.
    static void giveUp(QNetworkReply *reply);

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
    // some of it unacknowledged on the request's own connections, until
    // TCP's next retransmission had its answer; while its answer is under
    // way (its head arrived), until the sender's retransmission after an
    // outage of inactivityMsecs, counted from the last byte that arrived.
    // 0 or less for none; inactivityMsecs when the reading found more
    // acknowledged.
    qint64 graceMsecs(qint64 inactivityMsecs);

    // Bytes of the body the request's own connections acknowledged since
    // the watch began; 0 while none showed.
    qint64 acknowledged() const { return m_acknowledged; }
    // Whether a connection of the request's showed (its acknowledgements
    // are then the bytes sent).
    bool hasConnection() const { return m_hasConnection; }

    // The directory that lists the process's descriptors; for tests, which
    // name one that cannot be read. Empty restores /proc/self/fd. Either
    // lets the warning of an unreadable directory come once more.
    static void setDescriptorDirectory(const QByteArray &path);

Q_SIGNALS:
    // The request's connections had more acknowledged.
    void acknowledgedMore();

private:
    void lookUp(const QString &host);
    void poll();
    void stopWatching();
    void release();
    // Resets the connections the request holds.
    void dropQueued();

    QTimer *m_poll = nullptr;
    quint16 m_port = 0;
    // Where the request goes; empty until a host name is resolved.
    QList<QHostAddress> m_addresses;
    bool m_resolved = false;
    bool m_firstPoll = true;
    // Known to the registry from the start of the watch on. Its connections
    // stay its own until the reply finished, after the watch ended at the
    // answer's head, so that a refused answer still resets them.
    bool m_registered = false;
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
