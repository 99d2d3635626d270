#pragma once

#include "serversync/fileserver/throttledwarning.h"

#include <QHash>
#include <QHostAddress>
#include <QHttpEngine/QHttpServer>
#include <QTimer>

class QHttpHandler;
class QTcpSocket;

// What the file server grants one client and all of them together. A
// showcase has a handful of screens; everyone else on the shop's network is
// a stranger, and none of them may run the device out of descriptors,
// memory or log space.
struct FileServerLimits
{
    // Each connection holds a socket and, while a file is sent, the file:
    // two descriptors. 32 of them stay well inside the descriptors that the
    // RPC server leaves to the rest of the daemon under the usual limit of
    // 1024, so that the update run's files and sockets always find one.
    // With each answer's queue below 768 KiB and each request head at most
    // 16 KiB, all clients together cost the server less than 32 MiB.
    static constexpr int DefaultMaxConnections = 32;
    // Of them, what one peer address may hold: a screen fetches one file at
    // a time, and a host that opens more, however it behaves, leaves the
    // other screens their slots. Eight hosts together can still hold all.
    static constexpr int DefaultMaxConnectionsPerAddress = 4;
    // As common servers do: a longer request line is answered 414, a longer
    // request head 431, and neither is kept.
    static constexpr int DefaultMaxRequestLine = 8 * 1024;
    static constexpr int DefaultMaxRequestHead = 16 * 1024;
    // From the connection to the request's last header line.
    static constexpr int DefaultRequestTimeoutMs = 10000;
    // The longest a client may take no data while an answer waits for it.
    // What counts is what the client's system acknowledged, or the room it
    // announces again as the client reads, not what this side's system took:
    // its send buffer takes megabytes at once and then nothing until a third
    // of them is gone, which is minutes at the pace of a weak link.
    static constexpr int DefaultSendTimeoutMs = 30000;
    // How many send time-outs a client may take no data while its system
    // answers this side's probes and retransmissions, only with no room to
    // offer. That is a reader slower than its receive buffer is large: its
    // system announces room again only after the reader freed a good part of
    // the buffer, and this side's system, backed off meanwhile, sends at its
    // next try. On a 1500-byte link readers at 0.5 to 3 KiB/s took nothing
    // for up to about 50 s at a time, and were all kept; a client that never
    // reads holds its slot this long (300 s), one that went away leaves the
    // probes unanswered and is dropped after the send time-out, a minute
    // after it went on that link. The window is told from Linux 5.4 on; on
    // an older kernel no client gets more than the send time-out.
    static constexpr int DefaultShutWindowTimeouts = 10;
    // A connection that ends after a refusal, or after its answer, first
    // hands the rest of its answer to the system and shuts its sending side,
    // then reads and drops what the client still sends, and closes when the
    // client closes, once lingerBytes were dropped, or lingerMs after the
    // shut, whichever comes first: a close with the client's bytes unread
    // resets the connection, and the client's system may throw the answer
    // away with it. Until the shut, the send time-outs bound it as any answer.
    static constexpr int DefaultLingerMs = 1000;
    static constexpr int DefaultLingerBytes = 64 * 1024;
    // Connections refused over a bound that end that way at once; beyond
    // this many at a time, a refusal is sent only if the system takes it at
    // once, and its descriptor is closed straight away. A lingering refusal
    // holds its descriptor until its linger ends (its short answer goes out
    // at once into any fresh connection's window), and never longer than
    // sendTimeoutMs from the refusal, for a client that takes none of it.
    static constexpr int DefaultMaxLingeringRefusals = 8;
    // After the system refused a descriptor to an accept.
    static constexpr int DefaultAcceptRetryMs = 1000;
    static constexpr int DefaultWarningIntervalMs = ThrottledWarning::DefaultIntervalMs;

    int maxConnections = DefaultMaxConnections;
    int maxConnectionsPerAddress = DefaultMaxConnectionsPerAddress;
    int maxRequestLine = DefaultMaxRequestLine;
    int maxRequestHead = DefaultMaxRequestHead;
    int requestTimeoutMs = DefaultRequestTimeoutMs;
    int sendTimeoutMs = DefaultSendTimeoutMs;
    int shutWindowTimeouts = DefaultShutWindowTimeouts;
    int lingerMs = DefaultLingerMs;
    int lingerBytes = DefaultLingerBytes;
    int maxLingeringRefusals = DefaultMaxLingeringRefusals;
    int acceptRetryMs = DefaultAcceptRetryMs;
    int warningIntervalMs = DefaultWarningIntervalMs;
};

// The library's HTTP server, with bounds: it reads each request head itself
// (the library keeps reading a head until its blank line, however long it
// gets), holds at most FileServerLimits::maxConnections connections, and
// maxConnectionsPerAddress of them from one peer address, and closes the
// ones that send no request or take no answer in time. Bytes that cannot
// begin a request line (a method of letters, a target, " HTTP/1." and a
// digit, CRLF line ends; a bare LF or CR is refused) are answered 400 as
// soon as they arrive, and so is a head that the library cannot parse: the
// library would answer it from inside its socket's constructor, which it
// cannot survive. A request that arrived whole goes to the handler as the
// library hands it over; only GET and HEAD are answered, and a HEAD answer
// has no body. Once its head is in, nothing more is read from a connection
// until its answer is with the system, so that a client that shut its
// sending side after its request gets all of its answer; that takes the
// socket engine's read notifier, a Qt internal, and its absence is logged
// at the first connection. Every answer, refusals included, ends with an
// orderly close.
class BoundedHttpServer : public QHttpServer
{
    Q_OBJECT

public:
    BoundedHttpServer(QHttpHandler *handler, QObject *parent = nullptr);
    ~BoundedHttpServer() override;

    // For connections accepted from now on.
    void setLimits(const FileServerLimits &limits);
    FileServerLimits limits() const;

    int openConnections() const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void refuseConnection(qintptr descriptor);
    void readRequestHead(QTcpSocket *socket, QObject *reading, QTimer *deadline);
    void refuseRequest(QTcpSocket *socket, QObject *reading, QTimer *deadline, int status, const QByteArray &reason,
                       bool oversized = true);
    void endReading(QTcpSocket *socket, QObject *reading, QTimer *deadline);
    void answer(QTcpSocket *socket, QObject *reading, QTimer *deadline);
    void connectionEnded(const QHostAddress &peer);
    void returnMemory();

    QHttpHandler *m_handler;
    FileServerLimits m_limits;
    int m_open = 0;
    QHash<QHostAddress, int> m_openPerAddress;
    int m_lingeringRefusals = 0;
    int m_peakOpen = 0;
    // Whether a connection was looked at for the socket engine's read
    // notifier, without which reading cannot be held back: at the first
    // connection, as the notifier is made with the connection's socket.
    bool m_readNotifierChecked = false;
    QTimer m_acceptRetry;
    ThrottledWarning m_refusedConnections;
    ThrottledWarning m_refusedPerAddress;
    ThrottledWarning m_malformedHeads;
    ThrottledWarning m_refusedHeads;
    ThrottledWarning m_refusedMethods;
    ThrottledWarning m_requestTimeouts;
    ThrottledWarning m_sendTimeouts;
    ThrottledWarning m_acceptFailures;
};
