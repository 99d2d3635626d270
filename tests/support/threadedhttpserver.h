#pragma once

// An HTTP/1.1 server on 127.0.0.1 (a free port) on a plain socket, in a
// thread of its own: unlike LocalHttpServer it needs no event loop of the
// test's, so it writes an answer as fast as the kernel takes it however busy
// the client's thread is, and it can read a request's body at a pace the
// test chooses. Each connection is served by a thread of its own.
//
//   ThreadedHttpServer server([](const ThreadedHttpServer::Request &request) {
//       return ThreadedHttpServer::Answer::endlessChunked(1 << 20);
//   });
//   ASSERT_TRUE(server.start());
//   ... code posts to server.url("/api/v4/screen/1") ...
//   server.requests().at(0).header("Accept-Encoding")

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ThreadedHttpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QList<QPair<QByteArray, QByteArray>> headers;
        qint64 bodyBytes = 0; // read and dropped

        QByteArray header(const QByteArray &name) const
        {
            for (const auto &h : headers)
                if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                    return h.second;
            return QByteArray();
        }
    };

    struct Answer
    {
        enum class Body { None, Raw, Chunked };

        QByteArray head;          // status line and headers, up to the blank line
        Body body = Body::None;
        qint64 bytes = 0;         // of the body; -1: until the client goes or limit() is reached
        int blockSize = 1 << 20;  // bytes (a chunk, when chunked) handed to the kernel at a time
        bool close = false;       // the connection ends with the answer

        static Answer ok(const QByteArray &body)
        {
            Answer a;
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            return a;
        }
        // 200 with chunks of blockSize blanks after a "{", for ever.
        static Answer endlessChunked(int blockSize)
        {
            Answer a;
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
            a.body = Body::Chunked;
            a.bytes = -1;
            a.blockSize = blockSize;
            return a;
        }
        // 200 without a length: blanks after a "{" until the connection ends.
        static Answer endlessToTheClose(int blockSize)
        {
            Answer a;
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
            a.body = Body::Raw;
            a.bytes = -1;
            a.blockSize = blockSize;
            a.close = true;
            return a;
        }
        // 200 announcing length bytes, sent (not for a HEAD) as fast as they go.
        static Answer file(qint64 length, bool head)
        {
            Answer a;
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                + QByteArray::number(length) + "\r\n\r\n";
            a.body = head ? Body::None : Body::Raw;
            a.bytes = head ? 0 : length;
            return a;
        }
        static Answer redirect(const QByteArray &location)
        {
            Answer a;
            a.head = "HTTP/1.1 302 Found\r\nLocation: " + location
                + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            a.close = true;
            return a;
        }
    };

    // Called on the server's thread once a request's head has come.
    using Handler = std::function<Answer(const Request &)>;

    // Reading a request's body: its first slowBytes at bytesPerSecond, in
    // reads every few milliseconds, the rest as fast as it comes (so that
    // what the client's kernel still holds once the client wrote its last
    // byte goes at once); bytesPerSecond 0 for all of it as fast as it comes.
    struct Reading
    {
        qint64 bytesPerSecond = 0;
        qint64 slowBytes = 0;
        // SO_RCVBUF of the listening socket, so of every connection, set
        // before listen() (0: the system's own): small, the body waits in
        // the client's buffers rather than in the server's.
        int receiveBuffer = 0;
    };

    explicit ThreadedHttpServer(Handler handler)
        : m_handler(std::move(handler))
    {
    }
    ThreadedHttpServer(Handler handler, Reading reading)
        : m_handler(std::move(handler))
        , m_reading(reading)
    {
    }

    ~ThreadedHttpServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (std::thread &connection : m_connections)
            connection.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    ThreadedHttpServer(const ThreadedHttpServer &) = delete;
    ThreadedHttpServer &operator=(const ThreadedHttpServer &) = delete;

    // No answer sends more body than this in all; once reached, the
    // connection is held open without sending more, so that a client that
    // never stops a fast sender has a bounded test.
    void setLimit(qint64 bytes) { m_limit = bytes; }
    // Every answer waits this long after its request came, as the answer of
    // a server one round trip away would.
    void setRoundTrip(int msecs) { m_roundTripMs = msecs; }

    bool start()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listener < 0)
            return false;
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (m_reading.receiveBuffer > 0)
            ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &m_reading.receiveBuffer, sizeof(int));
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

    quint16 port() const { return m_port; }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
    }

    QList<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Body bytes the kernel took from the server, all answers together.
    qint64 bytesSent() const { return m_sent; }

private:
    bool stopping() const { return m_stop.load(); }

    // Until the descriptor is readable (true) or the server stops.
    bool waitReadable(int fd) const
    {
        while (!stopping()) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready > 0)
                return true;
            if (ready < 0)
                return false;
        }
        return false;
    }

    void serve()
    {
        while (!stopping()) {
            if (!waitReadable(m_listener))
                return;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            m_connections.emplace_back([this, fd] {
                serveConnection(fd);
                ::close(fd);
            });
        }
    }

    void serveConnection(int fd)
    {
        QByteArray buffer;
        while (!stopping()) {
            int end = buffer.indexOf("\r\n\r\n");
            while (end < 0) {
                if (!waitReadable(fd))
                    return;
                char bytes[4096];
                const ssize_t got = ::recv(fd, bytes, sizeof(bytes), 0);
                if (got <= 0)
                    return;
                buffer.append(bytes, int(got));
                end = buffer.indexOf("\r\n\r\n");
            }
            Request request = parseHead(buffer.left(end));
            buffer.remove(0, end + 4);
            const qint64 length = request.header("Content-Length").toLongLong();
            if (!readBody(fd, buffer, length))
                return;
            request.bodyBytes = length;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.append(request);
            }
            const Answer answer = m_handler(request);
            if (m_roundTripMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_roundTripMs.load()));
            if (!send(fd, answer) || answer.close)
                return;
        }
    }

    static Request parseHead(const QByteArray &head)
    {
        Request request;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        request.method = start.value(0);
        request.target = start.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        return request;
    }

    // Takes the body off the connection (what came with the head first) at
    // the chosen pace.
    bool readBody(int fd, QByteArray &buffer, qint64 length)
    {
        qint64 left = length - qMin<qint64>(length, buffer.size());
        buffer.remove(0, int(qMin<qint64>(length, buffer.size())));
        const auto started = std::chrono::steady_clock::now();
        qint64 taken = 0;
        std::vector<char> bytes(64 * 1024);
        while (left > 0 && !stopping()) {
            size_t wanted = size_t(qMin<qint64>(left, qint64(bytes.size())));
            if (m_reading.bytesPerSecond > 0 && taken < m_reading.slowBytes) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count();
                const qint64 allowed = m_reading.bytesPerSecond * elapsed / 1000 - taken;
                if (allowed <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                wanted = size_t(qMin<qint64>(qint64(wanted), qMin(allowed, m_reading.slowBytes - taken)));
            }
            if (!waitReadable(fd))
                return false;
            const ssize_t got = ::recv(fd, bytes.data(), wanted, 0);
            if (got <= 0)
                return false;
            left -= got;
            taken += got;
        }
        return left == 0;
    }

    bool send(int fd, const Answer &answer)
    {
        if (!sendAll(fd, answer.head.constData(), answer.head.size(), false))
            return false;
        if (answer.body == Answer::Body::None)
            return true;
        const bool chunked = answer.body == Answer::Body::Chunked;
        QByteArray block(answer.blockSize, ' ');
        block[0] = '{';
        if (chunked)
            block = QByteArray::number(block.size(), 16) + "\r\n" + block + "\r\n";
        qint64 left = answer.bytes;
        while (left != 0 && !stopping()) {
            if (m_limit >= 0 && m_sent >= m_limit) {
                // Held open, silent, until the client goes.
                char byte;
                while (!stopping()) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 20) > 0 && ::recv(fd, &byte, 1, 0) <= 0)
                        return false;
                }
                return false;
            }
            const qint64 n = left < 0 ? block.size() : qMin<qint64>(left, block.size());
            if (!sendAll(fd, block.constData(), n, true))
                return false;
            if (left > 0)
                left -= n;
        }
        return !chunked || left != 0 || sendAll(fd, "0\r\n\r\n", 5, false);
    }

    bool sendAll(int fd, const char *data, qint64 size, bool body)
    {
        while (size > 0) {
            if (stopping())
                return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (sent <= 0)
                return false;
            data += sent;
            size -= sent;
            if (body)
                m_sent += sent;
        }
        return true;
    }

    Handler m_handler;
    const Reading m_reading{};
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
    std::atomic<qint64> m_limit{-1};
    std::atomic<int> m_roundTripMs{0};
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_connections; // of m_thread's only
    mutable std::mutex m_mutex;
    QList<Request> m_requests;
};
