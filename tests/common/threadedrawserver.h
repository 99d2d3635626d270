#pragma once

// A loopback HTTP server on plain sockets in a thread of its own, for the
// answers an event-loop server cannot give: one that writes as fast as the
// kernel takes the bytes while the client's thread is busy, or one that
// reads a request at a pace of its own choosing. Connections are served one
// after the other by a handler the test gives, on the server's thread:
//
//   ThreadedRawServer server([](ThreadedRawServer::Connection &c) {
//       c.readRequest();
//       c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
//       c.flood(qint64(1) << 30, ThreadedRawServer::Connection::Framing::Chunks);
//   });
//   ASSERT_TRUE(server.listen());
//
// Every blocking call gives up once the server stops, so that a client that
// never closes cannot hold the test.

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

class ThreadedRawServer
{
public:
    class Connection
    {
    public:
        Connection(int fd, const std::atomic<bool> &stopping)
            : m_fd(fd)
            , m_stopping(stopping)
        {
        }

        // Reads the request head and as much body as its Content-Length
        // gives; pieceSize bytes at a time with a pause of everyMs after each
        // piece over the first slowBytes (all of it when -1), the rest as it
        // comes. The request, empty when the client went first.
        QByteArray readRequest(int pieceSize = 64 * 1024, int everyMs = 0, qint64 slowBytes = -1)
        {
            QByteArray request;
            qint64 wanted = -1;
            while (wanted < 0 || request.size() < wanted) {
                const QByteArray piece = receive(pieceSize);
                if (piece.isEmpty())
                    return QByteArray();
                request += piece;
                m_read += piece.size();
                if (wanted < 0) {
                    const int headEnd = request.indexOf("\r\n\r\n");
                    if (headEnd >= 0)
                        wanted = headEnd + 4 + contentLength(request.left(headEnd));
                }
                if (everyMs > 0 && (slowBytes < 0 || request.size() < slowBytes))
                    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
            }
            return request;
        }

        // Sends all of bytes; false once the client has gone.
        bool send(const QByteArray &bytes)
        {
            qint64 at = 0;
            while (at < bytes.size()) {
                if (!waitFor(POLLOUT))
                    return false;
                const ssize_t sent = ::send(m_fd, bytes.constData() + at, size_t(bytes.size() - at),
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;
                if (sent <= 0)
                    return false;
                at += sent;
                m_sent += sent;
            }
            return true;
        }

        // How flood() frames its bytes.
        enum class Framing {
            ToTheClose, // raw bytes; the close ends the body
            Chunks,     // a chunk of 1 MiB each, ended by the last chunk
        };

        // Body bytes in 1 MiB pieces, as fast as the kernel takes them,
        // until total bytes went or the client has gone. The body bytes
        // sent.
        qint64 flood(qint64 total, Framing framing)
        {
            const QByteArray &piece = floodPiece(false);
            const QByteArray &chunk = floodPiece(true);
            qint64 sent = 0;
            while (sent < total) {
                if (!send(framing == Framing::Chunks ? chunk : piece))
                    return sent;
                sent += piece.size();
            }
            if (framing != Framing::ToTheClose)
                send("0\r\n\r\n");
            return sent;
        }

        // Until the client closes its side, or the server stops.
        void waitForClose()
        {
            while (!receive(64 * 1024).isEmpty()) {
            }
        }

        qint64 bytesRead() const { return m_read; }
        qint64 bytesSent() const { return m_sent; }

    private:
        static qint64 contentLength(const QByteArray &head)
        {
            for (const QByteArray &line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    return line.mid(15).trimmed().toLongLong();
            }
            return 0;
        }

        // At most size bytes as they come; empty at the end of the stream,
        // at an error, or once the server stops.
        QByteArray receive(int size)
        {
            QByteArray buffer(size, Qt::Uninitialized);
            for (;;) {
                if (!waitFor(POLLIN))
                    return QByteArray();
                const ssize_t got = ::recv(m_fd, buffer.data(), size_t(size), MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;
                if (got <= 0)
                    return QByteArray();
                buffer.truncate(int(got));
                return buffer;
            }
        }

        // Whether the socket became ready for events before the server
        // stopped; an error or hang-up counts as ready, so that the call
        // after it sees it.
        bool waitFor(short events)
        {
            while (!m_stopping.load()) {
                pollfd poller{m_fd, events, 0};
                const int ready = ::poll(&poller, 1, 50);
                if (ready > 0)
                    return true;
                if (ready < 0 && errno != EINTR)
                    return false;
            }
            return false;
        }

        int m_fd;
        const std::atomic<bool> &m_stopping;
        qint64 m_read = 0;
        qint64 m_sent = 0;
    };

    using Handler = std::function<void(Connection &)>;

    // What flood() writes, made once: the server's own bytes are made
    // before a test measures the process, not while it floods.
    static const QByteArray &floodPiece(bool chunked)
    {
        static const QByteArray piece(1024 * 1024, ' ');
        static const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        return chunked ? chunk : piece;
    }

    // receiveBuffer, when above 0, is the SO_RCVBUF of every accepted
    // connection: set on the listening socket, before listen(), so that the
    // window the client sees is small from the handshake on. maxSegment,
    // when above 0, is the largest TCP segment the server announces
    // (TCP_MAXSEG): loopback's own is 64 KiB, and a client's system sizes
    // its send buffer by segments, to megabytes that hide for seconds how
    // fast the server reads; with an Ethernet-sized segment it holds what
    // it would on a real link.
    explicit ThreadedRawServer(Handler handler, int receiveBuffer = 0, int maxSegment = 0)
        : m_handler(std::move(handler))
        , m_receiveBuffer(receiveBuffer)
        , m_maxSegment(maxSegment)
    {
        floodPiece(true);
        floodPiece(false);
    }

    ~ThreadedRawServer() { stop(); }

    ThreadedRawServer(const ThreadedRawServer &) = delete;
    ThreadedRawServer &operator=(const ThreadedRawServer &) = delete;

    // On 127.0.0.1 at a port the system chose.
    bool listen()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listener < 0)
            return false;
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (m_receiveBuffer > 0)
            ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof(m_receiveBuffer));
        if (m_maxSegment > 0)
            ::setsockopt(m_listener, IPPROTO_TCP, TCP_MAXSEG, &m_maxSegment, sizeof(m_maxSegment));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 8) != 0)
            return false;
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
        return true;
    }

    void stop()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }

    quint16 port() const { return m_port; }
    // Connections whose handler has returned.
    int served() const { return m_served.load(); }
    // Bytes written and read over all connections served so far.
    qint64 bytesSent() const { return m_sent.load(); }
    qint64 bytesRead() const { return m_read.load(); }

private:
    void serve()
    {
        while (!m_stopping.load()) {
            pollfd poller{m_listener, POLLIN, 0};
            if (::poll(&poller, 1, 50) <= 0)
                continue;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            Connection connection(fd, m_stopping);
            m_handler(connection);
            ::close(fd);
            m_sent += connection.bytesSent();
            m_read += connection.bytesRead();
            ++m_served;
        }
    }

    Handler m_handler;
    int m_receiveBuffer;
    int m_maxSegment;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_served{0};
    std::atomic<qint64> m_sent{0};
    std::atomic<qint64> m_read{0};
    std::thread m_thread;
};
