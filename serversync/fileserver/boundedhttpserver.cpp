#include "serversync/fileserver/boundedhttpserver.h"

#include "serversync/fileserver/stalldecision.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHttpEngine/QHttpHandler>
#include <QHttpEngine/QHttpParser>
#include <QHttpEngine/QHttpSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// After a burst of at least this many connections the heap is handed back
// to the system once the last of them closed: glibc keeps freed memory for
// the process, and the peak of a burst would stay resident for good.
constexpr int TrimAfterConnections = 4;

// How often, within one send time-out, an answer's connection is looked at
// for progress: a client is dropped after no progress for between one and
// 1 + 1/ProgressChecksPerTimeout send time-outs.
constexpr int ProgressChecksPerTimeout = 4;

const char ServiceUnavailable[] = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A connection's socket that ends in order. close(), which the library's
// socket calls when its answer is written, hands what is queued to the
// system, shuts the sending side (the client reads the answer to its end),
// then reads and drops what the client still sends, until the client
// closes or the linger's time or bytes are used up, and only then closes.
class ServerSocket : public QTcpSocket
{
public:
    ServerSocket(int lingerMs, qint64 lingerBytes, QObject *parent)
        : QTcpSocket(parent), m_lingerMs(lingerMs), m_lingerBytes(lingerBytes)
    {
        m_clock.start();
        connect(this, &QIODevice::bytesWritten, this, [this](qint64 bytes) {
            m_handedToSystem += bytes;
            if (m_ending == Ending::Flushing && bytesToWrite() == 0)
                shutDownSending();
        });
        // A write that failed (the client reset or went away) ends the
        // connection at once: Qt aborts the socket through close(), and
        // there is nothing left to hand over in order.
        connect(this, &QAbstractSocket::errorOccurred, this, [this] {
            if (m_ending != Ending::Draining)
                m_ending = Ending::Closing;
        });
    }

    // Once a whole request head is in, the socket reads nothing more until
    // its answer is with the system. Qt cannot half-close: a client that
    // shut its sending side after its request (it has said all it will)
    // makes the read notifier fire with nothing to read, and Qt takes that
    // for a closed connection and throws away whatever answer is still
    // queued. With the engine's read notifier off the end of the client's
    // stream waits unread in the system until the answer is out; a client
    // that really went away is noticed when a write fails (it resets) or by
    // the send time-out (it takes nothing), and the linger reads again.
    // Qt turns the notifier back on whenever the socket is read from
    // (readData) and in setReadBufferSize(), so readData below turns it off
    // again and the buffer size is not changed from here on.
    void holdReading()
    {
        m_readingHeld = true;
        setReadNotifier(false);
    }

    void close() override
    {
        if (m_ending == Ending::Closing || state() != QAbstractSocket::ConnectedState) {
            m_ending = Ending::Closing;
            QTcpSocket::close();
            return;
        }
        if (m_ending != Ending::None)
            return;
        // What arrives from now on is dropped, by no one else.
        QObject::disconnect(this, &QIODevice::readyRead, nullptr, nullptr);
        m_ending = Ending::Flushing;
        flush();
        if (m_ending == Ending::Flushing && bytesToWrite() == 0)
            shutDownSending();
    }

    // At once, with whatever is still queued.
    void drop()
    {
        m_ending = Ending::Closing;
        abort();
    }

    // The answer is all with the system, and its sending side shut.
    bool sendingEnded() const { return m_ending == Ending::Draining || m_ending == Ending::Closing; }

    // From now on, stalled() measures from here.
    void startProgressClock() { m_stall.start(taken()); }

    // The socket engine's read notifier, a child of the socket: a Qt
    // internal, made by setSocketDescriptor() on a thread with an event
    // loop. None once the engine has closed, nor in a Qt that keeps it
    // elsewhere, and then holdReading() holds nothing back.
    QSocketNotifier *readNotifier()
    {
        if (!m_readNotifier) {
            for (QSocketNotifier *notifier : findChildren<QSocketNotifier *>()) {
                if (notifier->type() == QSocketNotifier::Read && notifier->socket() == socketDescriptor())
                    m_readNotifier = notifier;
            }
        }
        return m_readNotifier;
    }

    // As StallDecision::stalled(), from what the system shows now.
    bool stalled(qint64 timeoutMs, qint64 shutWindowTimeoutMs)
    {
        return m_stall.stalled(taken(), timeoutMs, shutWindowTimeoutMs);
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 read = QTcpSocket::readData(data, maxSize);
        if (m_readingHeld)
            setReadNotifier(false);
        return read;
    }

private:
    enum class Ending { None, Flushing, Draining, Closing };

    void setReadNotifier(bool enabled)
    {
        if (QSocketNotifier *notifier = readNotifier())
            notifier->setEnabled(enabled);
    }

    // What the client took, as its system shows it now. The window is told
    // from Linux 5.4 on; before, the edge stays unknown and a client without
    // acknowledged bytes for the send time-out is dropped, whatever room it
    // has.
    StallSample taken() const
    {
        tcp_info info{};
        socklen_t length = sizeof(info);
        const int descriptor = int(socketDescriptor());
        if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
            if (const auto sample = StallSample::fromTcpInfo(info, length, m_clock.elapsed()))
                return *sample;
        }
        // What this side's system was given, less what is not acknowledged.
        StallSample sample;
        sample.atMs = m_clock.elapsed();
        int unacknowledged = 0;
        sample.acknowledged = m_handedToSystem;
        if (::ioctl(descriptor, SIOCOUTQ, &unacknowledged) == 0)
            sample.acknowledged -= unacknowledged;
        return sample;
    }

    void shutDownSending()
    {
        m_ending = Ending::Draining;
        ::shutdown(int(socketDescriptor()), SHUT_WR);
        // The answer is out: the end of the client's stream may be read now.
        m_readingHeld = false;
        setReadNotifier(true);
        connect(this, &QIODevice::readyRead, this, [this] { drain(); });
        auto *linger = new QTimer(this);
        linger->setSingleShot(true);
        connect(linger, &QTimer::timeout, this, [this] { finish(); });
        linger->start(m_lingerMs);
        drain();
    }

    void drain()
    {
        if (m_ending != Ending::Draining)
            return;
        m_drained += skip(bytesAvailable());
        if (m_drained >= m_lingerBytes)
            finish();
    }

    void finish()
    {
        if (m_ending != Ending::Draining)
            return;
        skip(bytesAvailable());
        m_ending = Ending::Closing;
        QTcpSocket::close();
    }

    const int m_lingerMs;
    const qint64 m_lingerBytes;
    Ending m_ending = Ending::None;
    bool m_readingHeld = false;
    QPointer<QSocketNotifier> m_readNotifier;
    qint64 m_drained = 0;
    qint64 m_handedToSystem = 0;
    QElapsedTimer m_clock;
    StallDecision m_stall;
};

// The library's socket, able to answer HEAD: the headers as for GET, and
// whatever the handler writes as the body is dropped.
class AnswerSocket : public QHttpSocket
{
public:
    AnswerSocket(QTcpSocket *socket, QObject *parent) : QHttpSocket(socket, parent) {}

    void setBodyless() { m_bodyless = true; }

protected:
    qint64 writeData(const char *data, qint64 len) override
    {
        if (!m_bodyless)
            return QHttpSocket::writeData(data, len);
        // Writes the headers if they are not out yet, and nothing else.
        QHttpSocket::writeData(data, 0);
        return len;
    }

private:
    bool m_bodyless = false;
};

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether these first bytes of a connection can still begin a request:
// "METHOD SP target SP HTTP/1.x CRLF" with a method of letters, and lines
// ended by CRLF. Whatever else a client sends (a TLS or SSH greeting,
// binary bytes, an HTTP/0.9 request line) is refused at once instead of
// holding its slot until the request time-out. A line ended by a bare LF is
// refused too: the library reads lines by CRLF, and this server's screens
// send nothing else.
bool canBeginRequest(const QByteArray &head)
{
    enum { Method, Target, Version, LineEnd } part = Method;
    static const char version[] = "HTTP/1.";
    int partStart = 0;
    int i = 0;
    for (; i < head.size() && part != LineEnd; ++i) {
        const char c = head.at(i);
        const int at = i - partStart;
        switch (part) {
        case Method:
            if (c == ' ' && at > 0) {
                part = Target;
                partStart = i + 1;
            } else if (!isLetter(c)) {
                return false;
            }
            break;
        case Target:
            if (c == ' ' && at > 0) {
                part = Version;
                partStart = i + 1;
            } else if (uchar(c) <= ' ' || c == 0x7f) {
                return false;
            }
            break;
        case Version:
            if (at < int(sizeof(version)) - 1) {
                if (c != version[at])
                    return false;
            } else if (at == int(sizeof(version)) - 1) {
                if (c < '0' || c > '9')
                    return false;
            } else if (at == int(sizeof(version))) {
                if (c != '\r')
                    return false;
            } else {
                if (c != '\n')
                    return false;
                part = LineEnd;
            }
            break;
        case LineEnd:
            break;
        }
    }
    // The header lines: every LF ends a CRLF, and a CR is followed by LF.
    for (; i < head.size(); ++i) {
        const char c = head.at(i);
        if (c == '\n' && head.at(i - 1) != '\r')
            return false;
        if (c == '\r' && i + 1 < head.size() && head.at(i + 1) != '\n')
            return false;
    }
    return true;
}

QByteArray peerOf(const QTcpSocket *socket)
{
    return socket->peerAddress().toString().toLatin1();
}

QHostAddress peerOf(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

ServerSocket *serverSocket(QTcpSocket *socket)
{
    return static_cast<ServerSocket *>(socket);
}

} // namespace

BoundedHttpServer::BoundedHttpServer(QHttpHandler *handler, QObject *parent)
    : QHttpServer(handler, parent),
      m_handler(handler),
      m_refusedConnections(QStringLiteral("FileServer refused a connection over its bound")),
      m_refusedPerAddress(QStringLiteral("FileServer refused a connection over its bound per address")),
      m_malformedHeads(QStringLiteral("FileServer refused a malformed request head")),
      m_refusedHeads(QStringLiteral("FileServer refused an oversized request head")),
      m_refusedMethods(QStringLiteral("FileServer refused a request method")),
      m_requestTimeouts(QStringLiteral("FileServer closed a connection that sent no whole request in time")),
      m_sendTimeouts(QStringLiteral("FileServer closed a connection that took no data in time")),
      m_acceptFailures(QStringLiteral("FileServer could not accept a connection"))
{
    // Connections are taken here, not by the library, which would hand each
    // one to a socket that reads its head without bound.
    QObject::disconnect(this, SIGNAL(newConnection()), nullptr, nullptr);

    // The server stops accepting when the system gives no descriptor (the
    // process is at its limit); it tries again shortly, by when connections
    // may have closed. Until then new clients wait in the listen backlog.
    m_acceptRetry.setSingleShot(true);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        if (isListening())
            resumeAccepting();
    });
    connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        m_acceptFailures.note(errorString().toUtf8());
        m_acceptRetry.start(m_limits.acceptRetryMs);
    });
    setLimits(m_limits);
}

BoundedHttpServer::~BoundedHttpServer() = default;

void BoundedHttpServer::setLimits(const FileServerLimits &limits)
{
    m_limits = limits;
    for (ThrottledWarning *warning : {&m_refusedConnections, &m_refusedPerAddress, &m_malformedHeads, &m_refusedHeads,
                                      &m_refusedMethods, &m_requestTimeouts, &m_sendTimeouts, &m_acceptFailures})
        warning->setInterval(limits.warningIntervalMs);
}

FileServerLimits BoundedHttpServer::limits() const
{
    return m_limits;
}

int BoundedHttpServer::openConnections() const
{
    return m_open;
}

void BoundedHttpServer::incomingConnection(qintptr descriptor)
{
    const QHostAddress peer = peerOf(descriptor);
    if (m_open >= m_limits.maxConnections) {
        m_refusedConnections.note();
        refuseConnection(descriptor);
        return;
    }
    if (m_openPerAddress.value(peer) >= m_limits.maxConnectionsPerAddress) {
        m_refusedPerAddress.note(peer.toString().toLatin1());
        refuseConnection(descriptor);
        return;
    }
    auto *socket = new ServerSocket(m_limits.lingerMs, m_limits.lingerBytes, this);
    if (!socket->setSocketDescriptor(descriptor)) {
        m_acceptFailures.note(socket->errorString().toUtf8());
        delete socket;
        ::close(int(descriptor));
        return;
    }
    if (!m_readNotifierChecked) {
        m_readNotifierChecked = true;
        if (!socket->readNotifier())
            qWarning() << "FileServer found no read notifier in its socket, a Qt internal that it relies on: a client"
                          " that shuts its sending side after its request may lose its answer";
    }
    ++m_open;
    ++m_openPerAddress[peer];
    m_peakOpen = qMax(m_peakOpen, m_open);
    connect(socket, &QObject::destroyed, this, [this, peer] { connectionEnded(peer); });

    // The socket reads no more than a whole head may be; past that the
    // system's buffers hold the rest back, and the head is refused.
    socket->setReadBufferSize(m_limits.maxRequestHead);

    // While the head is read: what reads it, and its deadline, which the
    // answer then takes over. Both live as long as the socket.
    auto *reading = new QObject(socket);
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reading, [this, socket] {
        m_requestTimeouts.note(peerOf(socket));
        serverSocket(socket)->drop();
        socket->deleteLater();
    });
    connect(socket, &QTcpSocket::readyRead, reading,
            [this, socket, reading, deadline] { readRequestHead(socket, reading, deadline); });
    connect(socket, &QTcpSocket::disconnected, reading, [socket] { socket->deleteLater(); });
    deadline->start(m_limits.requestTimeoutMs);
    readRequestHead(socket, reading, deadline);
}

void BoundedHttpServer::refuseConnection(qintptr descriptor)
{
    // A short answer the client can act on, ended in order while few
    // refusals wait to end; past that it is sent only if the system takes
    // it at once, and the descriptor is given back straight away.
    if (m_lingeringRefusals < m_limits.maxLingeringRefusals) {
        auto *socket = new ServerSocket(m_limits.lingerMs, m_limits.lingerBytes, this);
        if (socket->setSocketDescriptor(descriptor)) {
            ++m_lingeringRefusals;
            socket->setReadBufferSize(4096);
            connect(socket, &QObject::destroyed, this, [this] { --m_lingeringRefusals; });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // The answer fits any fresh connection's window; this bounds a
            // client that takes none of it.
            QTimer::singleShot(m_limits.sendTimeoutMs, socket, [socket] {
                socket->drop();
                socket->deleteLater();
            });
            socket->write(ServiceUnavailable, sizeof(ServiceUnavailable) - 1);
            socket->close();
            return;
        }
        delete socket;
    }
    (void)::send(int(descriptor), ServiceUnavailable, sizeof(ServiceUnavailable) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(int(descriptor));
}

void BoundedHttpServer::readRequestHead(QTcpSocket *socket, QObject *reading, QTimer *deadline)
{
    const QByteArray head = socket->peek(socket->bytesAvailable());
    if (!canBeginRequest(head)) {
        m_malformedHeads.note(peerOf(socket));
        refuseRequest(socket, reading, deadline, 400, "Bad Request", false);
        return;
    }
    const int lineEnd = head.indexOf("\r\n");
    if ((lineEnd < 0 ? head.size() : lineEnd) > m_limits.maxRequestLine) {
        refuseRequest(socket, reading, deadline, 414, "URI Too Long");
        return;
    }
    const int headEnd = head.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (head.size() >= m_limits.maxRequestHead)
            refuseRequest(socket, reading, deadline, 431, "Request Header Fields Too Large");
        return;
    }
    // The library's own check of the same bytes, made before its socket is:
    // a head that fails it is answered here.
    QByteArray method;
    QByteArray path;
    QHttpHeaderMap headers;
    if (!QHttpParser::parseRequestHeaders(head.left(headEnd), method, path, headers)) {
        m_malformedHeads.note(peerOf(socket));
        refuseRequest(socket, reading, deadline, 400, "Bad Request", false);
        return;
    }
    answer(socket, reading, deadline);
}

void BoundedHttpServer::refuseRequest(QTcpSocket *socket, QObject *reading, QTimer *deadline, int status,
                                      const QByteArray &reason, bool oversized)
{
    if (oversized)
        m_refusedHeads.note(peerOf(socket));
    endReading(socket, reading, deadline);
    const QByteArray answer = "HTTP/1.0 " + QByteArray::number(status) + ' ' + reason
                              + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    socket->write(answer);
    // What the client sent is not read any further but dropped, for the
    // linger's time and bytes; the answer has the send time-out to go out.
    connect(deadline, &QTimer::timeout, socket, [this, socket] {
        if (!serverSocket(socket)->sendingEnded())
            m_sendTimeouts.note(peerOf(socket));
        serverSocket(socket)->drop();
        socket->deleteLater();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    deadline->start(m_limits.sendTimeoutMs);
    socket->close();
}

void BoundedHttpServer::endReading(QTcpSocket *socket, QObject *reading, QTimer *deadline)
{
    // At once: a readyRead still queued must not answer the request twice.
    QObject::disconnect(socket, nullptr, reading, nullptr);
    QObject::disconnect(deadline, nullptr, reading, nullptr);
    deadline->stop();
    reading->deleteLater();
    serverSocket(socket)->holdReading();
}

void BoundedHttpServer::answer(QTcpSocket *socket, QObject *reading, QTimer *deadline)
{
    endReading(socket, reading, deadline);

    // The library's socket takes the head from here and parses it at once,
    // in its constructor; the head has passed the same parser above, so the
    // library's own error answer, which it cannot give from there, is never
    // reached.
    auto *http = new AnswerSocket(socket, this);
    connect(socket, &QTcpSocket::disconnected, http, &QObject::deleteLater);

    // From now on a client that takes no byte of its answer for the send
    // time-out is dropped; once the answer is all with the system, the
    // linger bounds what is left.
    ServerSocket *const connection = serverSocket(socket);
    connection->startProgressClock();
    connect(deadline, &QTimer::timeout, http, [this, connection, http] {
        const qint64 shutWindowTimeoutMs = qint64(m_limits.sendTimeoutMs) * m_limits.shutWindowTimeouts;
        if (connection->sendingEnded() || !connection->stalled(m_limits.sendTimeoutMs, shutWindowTimeoutMs))
            return;
        m_sendTimeouts.note(peerOf(connection));
        connection->drop();
        http->deleteLater();
    });
    deadline->setSingleShot(false);
    deadline->start(qMax(1, m_limits.sendTimeoutMs / ProgressChecksPerTimeout));
    if (!http->isHeadersParsed())
        return;

    // The answer does not depend on a request body, and what the client
    // sends after its head is left in the socket's bounded buffer: the
    // library would keep all of it.
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);

    const QByteArray method = http->method();
    if (method == "HEAD") {
        http->setBodyless();
    } else if (method != "GET") {
        m_refusedMethods.note(method);
        http->setHeader("Allow", "GET, HEAD");
        http->writeError(QHttpSocket::MethodNotAllowed);
        return;
    }
    // As the library routes a request.
    m_handler->route(http, QString(http->path().mid(1)));
}

void BoundedHttpServer::connectionEnded(const QHostAddress &peer)
{
    --m_open;
    const auto fromPeer = m_openPerAddress.find(peer);
    if (fromPeer != m_openPerAddress.end() && --*fromPeer <= 0)
        m_openPerAddress.erase(fromPeer);
    if (m_open == 0 && m_peakOpen >= TrimAfterConnections) {
        m_peakOpen = 0;
        // Once the sockets' memory is freed, which ends after this signal.
        QTimer::singleShot(0, this, &BoundedHttpServer::returnMemory);
    }
}

void BoundedHttpServer::returnMemory()
{
#if defined(__GLIBC__)
    if (m_open == 0)
        ::malloc_trim(0);
#endif
}
