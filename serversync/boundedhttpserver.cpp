#include "serversync/boundedhttpserver.h"

#include <QHttpEngine/QHttpHandler>
#include <QHttpEngine/QHttpSocket>
#include <QTcpSocket>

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

QByteArray peerOf(const QTcpSocket *socket)
{
    return socket->peerAddress().toString().toLatin1();
}

} // namespace

BoundedHttpServer::BoundedHttpServer(QHttpHandler *handler, QObject *parent)
    : QHttpServer(handler, parent),
      m_handler(handler),
      m_refusedConnections(QStringLiteral("FileServer refused a connection over its bound")),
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
    for (ThrottledWarning *warning : {&m_refusedConnections, &m_refusedHeads, &m_refusedMethods, &m_requestTimeouts,
                                      &m_sendTimeouts, &m_acceptFailures})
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
    if (m_open >= m_limits.maxConnections) {
        refuseConnection(descriptor);
        return;
    }
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        m_acceptFailures.note(socket->errorString().toUtf8());
        delete socket;
        ::close(int(descriptor));
        return;
    }
    ++m_open;
    m_peakOpen = qMax(m_peakOpen, m_open);
    connect(socket, &QObject::destroyed, this, &BoundedHttpServer::connectionEnded);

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
        socket->abort();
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
    // A short answer the client can act on, sent only if the system takes it
    // at once; the descriptor is given back straight away.
    static const char answer[] = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    (void)::send(int(descriptor), answer, sizeof(answer) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(int(descriptor));
    m_refusedConnections.note();
}

void BoundedHttpServer::readRequestHead(QTcpSocket *socket, QObject *reading, QTimer *deadline)
{
    const QByteArray head = socket->peek(socket->bytesAvailable());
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
    answer(socket, reading, deadline);
}

void BoundedHttpServer::refuseRequest(QTcpSocket *socket, QObject *reading, QTimer *deadline, int status,
                                      const QByteArray &reason)
{
    m_refusedHeads.note(peerOf(socket));
    endReading(socket, reading, deadline);
    const QByteArray answer = "HTTP/1.0 " + QByteArray::number(status) + ' ' + reason
                              + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    socket->write(answer);
    // What the client sent is not read any further; the close waits only
    // for the answer to go out, and at most the send time-out.
    connect(deadline, &QTimer::timeout, socket, [this, socket] {
        m_sendTimeouts.note(peerOf(socket));
        socket->abort();
        socket->deleteLater();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    deadline->start(m_limits.sendTimeoutMs);
    socket->disconnectFromHost();
}

void BoundedHttpServer::endReading(QTcpSocket *socket, QObject *reading, QTimer *deadline)
{
    // At once: a readyRead still queued must not answer the request twice.
    QObject::disconnect(socket, nullptr, reading, nullptr);
    QObject::disconnect(deadline, nullptr, reading, nullptr);
    deadline->stop();
    reading->deleteLater();
}

void BoundedHttpServer::answer(QTcpSocket *socket, QObject *reading, QTimer *deadline)
{
    endReading(socket, reading, deadline);

    // The library's socket takes the head from here and parses it at once
    // (it answers a malformed one with 400 and closes).
    auto *http = new AnswerSocket(socket, this);
    connect(socket, &QTcpSocket::disconnected, http, &QObject::deleteLater);

    // From now on a client has the send time-out for every step of its
    // answer; a client that takes nothing is dropped.
    connect(socket, &QTcpSocket::bytesWritten, deadline, [deadline] { deadline->start(); });
    connect(deadline, &QTimer::timeout, http, [this, socket, http] {
        m_sendTimeouts.note(peerOf(socket));
        socket->abort();
        http->deleteLater();
    });
    deadline->start(m_limits.sendTimeoutMs);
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

void BoundedHttpServer::connectionEnded()
{
    --m_open;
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
