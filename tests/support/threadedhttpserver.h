#pragma once

// An HTTP/1.1 server on 127.0.0.1 (a free port; see listen()) on a plain socket, in a
// thread of its own: unlike LocalHttpServer it needs no event loop of the
// test's, so it writes an answer as fast as the kernel takes it however busy
// the client's thread is, and it can read a request's body, or send a raw
// answer, at a pace the test chooses. Each connection is served by a thread of its own.
//
//   ThreadedHttpServer server([](const ThreadedHttpServer::Request &request) {
//       return ThreadedHttpServer::Answer::endlessChunked();
//   });
//   server.setLimit(qint64(1) << 30);
//   ASSERT_TRUE(server.listen());
//   ... code posts to server.url("/api/v4/screen/1") ...
//   server.requests().at(0).header("Accept-Encoding")
//
// Every blocking call gives up once the server is destroyed, so that a
// client that never closes cannot hold the test.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
        // HeadLines: header lines, the head never ending.
        enum class Body { None, Raw, Chunked, HeadLines };

        QByteArray head;          // status line and headers, up to the blank line
        Body body = Body::None;
        qint64 bytes = 0;         // of the body; -1: until the client goes or limit() is reached
        bool close = false;       // the connection ends with the answer
        qint64 bytesPerSecond = 0; // the pace of a raw body; 0: as fast as it goes

        // close: the answer says so, and the connection ends with it.
        static Answer ok(const QByteArray &body, bool close = false)
        {
            Answer a;
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n"
                + body;
            a.close = close;
            return a;
        }
        // 200 with chunks of the server's block size, blanks after a "{", for ever.
        static Answer endlessChunked()
        {
            Answer a;
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
            a.body = Body::Chunked;
            a.bytes = -1;
            return a;
        }
        // 200 without a length: blanks after a "{" until the connection ends.
        static Answer endlessToTheClose()
        {
            Answer a;
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
            a.body = Body::Raw;
            a.bytes = -1;
            a.close = true;
            return a;
        }
        // 200 announcing length bytes (a "{" and blanks), sent at bytesPerSecond
        // in pieces of a twentieth of a second.
        static Answer trickle(qint64 length, qint64 bytesPerSecond)
        {
            Answer a = file(length, false);
            a.head.replace("application/octet-stream", "application/json");
            a.bytesPerSecond = bytesPerSecond;
            return a;
        }
        // status ("401 Unauthorized", "407 Proxy Authentication Required")
        // with a body that never ends, framed as the answer says: chunked,
        // to the close, or under a length it never reaches.
        enum class Framing { Chunked, ToTheClose, Length };
        static Answer endlessStatus(const QByteArray &status, Framing framing)
        {
            Answer a;
            a.head = "HTTP/1.1 " + status + "\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                + "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Type: text/html\r\n";
            a.body = framing == Framing::Chunked ? Body::Chunked : Body::Raw;
            a.bytes = -1;
            if (framing == Framing::Chunked)
                a.head += "Transfer-Encoding: chunked\r\n";
            else if (framing == Framing::Length)
                a.head += "Content-Length: 1099511627776\r\n";
            else
                a.head += "Connection: close\r\n";
            a.head += "\r\n";
            a.close = framing == Framing::ToTheClose;
            return a;
        }
        // A status line, then header lines for ever.
        static Answer endlessHead()
        {
            Answer a;
            a.head = "HTTP/1.1 200 OK\r\n";
            a.body = Body::HeadLines;
            a.bytes = -1;
            return a;
        }
        // 200, chunked, whose first chunk announces 1 TiB and never ends.
        static Answer endlessChunk()
        {
            Answer a;
            a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "10000000000\r\n";
            a.body = Body::Raw;
            a.bytes = -1;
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
        // status: its code and reason, "307 Temporary Redirect" for one that
        // keeps a POST a POST.
        static Answer redirect(const QByteArray &location, const QByteArray &status = "302 Found")
        {
            Answer a;
            a.head = "HTTP/1.1 " + status + "\r\nLocation: " + location
                + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            a.close = true;
            return a;
        }
    };

    // Called on the connection's thread once a request's body has been read.
    using Handler = std::function<Answer(const Request &)>;

    // How the server reads a request's body, and what its sockets are like.
    // It reads at most pieceSize bytes at a time; over the first slowBytes
    // of a body (-1: all of it) it pauses pauseMs after each read and keeps
    // to bytesPerSecond on average (0: no more than the pauses allow), the
    // rest it takes as fast as it comes, so that what the client's kernel
    // still holds once the client wrote its last byte goes at once.
    struct Reading
    {
        qint64 slowBytes = 0;
        qint64 bytesPerSecond = 0;
        int pieceSize = 64 * 1024;
        int pauseMs = 0;
        // SO_RCVBUF of the listening socket, so of every connection, set
        // before listen() so that the window the client sees is small from
        // the handshake on (0: the system's own): small, the body waits in
        // the client's buffers rather than in the server's.
        int receiveBuffer = 0;
        // The largest TCP segment the server announces (TCP_MAXSEG; 0: the
        // system's own). Loopback's own is 64 KiB, and a client's system
        // sizes its send buffer by segments, to megabytes that hide for
        // seconds how fast the server reads; with an Ethernet-sized segment
        // it holds what it would on a real link.
        int maxSegment = 0;
    };

    // Bytes of body handed to the kernel at a time (a chunk, when chunked).
    static constexpr int BlockSize = 1 << 20;

    explicit ThreadedHttpServer(Handler handler)
        : ThreadedHttpServer(std::move(handler), Reading{})
    {
    }
    ThreadedHttpServer(Handler handler, Reading reading)
        : m_handler(std::move(handler))
        , m_reading(reading)
        , m_block(makeBlock(false))
        , m_chunk(makeBlock(true))
        , m_headLines(makeHeadLines())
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
    // Bodies (and endless heads) go out at about this many bytes per
    // second (0: as fast as the kernel takes them).
    void setSendRate(qint64 bytesPerSecond) { m_sendRate = bytesPerSecond; }
    // While held, no byte of a request's body is read: the connection's
    // window closes and the client's system keeps the rest queued, as for
    // a server that stopped taking it. Let go, reading goes on.
    void holdBodies(bool hold) { m_holdBodies = hold; }

    // On 127.0.0.1 and a free port unless told otherwise: another loopback
    // address (127.0.0.2) gives a second server on the same port, a port
    // of its own (80) a server that a URL without a port reaches; both
    // only in a network namespace of the test's own.
    bool listen(const char *host = "127.0.0.1", quint16 port = 0)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listener < 0)
            return false;
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (m_reading.receiveBuffer > 0)
            ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &m_reading.receiveBuffer, sizeof(int));
        if (m_reading.maxSegment > 0)
            ::setsockopt(m_listener, IPPROTO_TCP, TCP_MAXSEG, &m_reading.maxSegment, sizeof(int));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::inet_pton(AF_INET, host, &address.sin_addr) != 1)
            return false;
        m_host = QString::fromLatin1(host);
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
        return QUrl(QStringLiteral("http://%1:%2%3").arg(m_host).arg(m_port).arg(path));
    }

    QList<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Body bytes the kernel took from the server, all answers together.
    qint64 bytesSent() const { return m_sent; }
    // Connections accepted and not yet ended (by either side).
    int openConnections() const { return m_open; }

private:
    bool stopping() const { return m_stop.load(); }

    // What a body is sent in, made with the server: its own bytes are then
    // made before a test measures the process, not while it sends.
    static QByteArray makeBlock(bool chunked)
    {
        QByteArray block(BlockSize, ' ');
        block[0] = '{';
        return chunked ? QByteArray::number(block.size(), 16) + "\r\n" + block + "\r\n" : block;
    }

    // Until the descriptor is readable (true) or the server stops; an error
    // or hang-up counts as readable, so that the call after it sees it.
    bool waitReadable(int fd) const
    {
        while (!stopping()) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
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
            ++m_open;
            m_connections.emplace_back([this, fd] {
                serveConnection(fd);
                ::close(fd);
                --m_open;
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

    static QByteArray makeHeadLines()
    {
        QByteArray lines;
        const QByteArray line = "X-Filler: " + QByteArray(52, 'a') + "\r\n";
        while (lines.size() + line.size() <= BlockSize)
            lines += line;
        return lines;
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
        const int pieceSize = qMax(1, m_reading.pieceSize);
        QByteArray bytes(pieceSize, Qt::Uninitialized);
        while (left > 0 && !stopping()) {
            if (m_holdBodies.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            qint64 wanted = qMin<qint64>(left, pieceSize);
            const bool slow = m_reading.slowBytes < 0 || taken < m_reading.slowBytes;
            if (slow && m_reading.bytesPerSecond > 0) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count();
                const qint64 allowed = m_reading.bytesPerSecond * elapsed / 1000 - taken;
                if (allowed <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                wanted = qMin(wanted, allowed);
            }
            if (slow && m_reading.slowBytes >= 0)
                wanted = qMin(wanted, m_reading.slowBytes - taken);
            if (!waitReadable(fd))
                return false;
            const ssize_t got = ::recv(fd, bytes.data(), size_t(wanted), 0);
            if (got <= 0)
                return false;
            left -= got;
            taken += got;
            if (slow && m_reading.pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_reading.pauseMs));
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
        const QByteArray &block = chunked ? m_chunk : answer.body == Answer::Body::HeadLines ? m_headLines : m_block;
        qint64 left = answer.bytes;
        const bool paced = answer.bytesPerSecond > 0 && !chunked;
        const auto started = std::chrono::steady_clock::now();
        qint64 done = 0;
        qint64 rated = 0;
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
            // A paced body goes on through the block where its last piece ended.
            const qint64 at = paced ? done % block.size() : 0;
            qint64 n = left < 0 ? block.size() - at : qMin<qint64>(left, block.size() - at);
            const qint64 rate = m_sendRate.load();
            if (paced) {
                n = qMin(n, qMax<qint64>(1, answer.bytesPerSecond / 20));
                std::this_thread::sleep_until(started + std::chrono::milliseconds(done * 1000 / answer.bytesPerSecond));
                if (!sendAll(fd, block.constData() + at, n, true))
                    return false;
                done += n;
            } else if (rate > 0) {
                // In pieces of a millisecond each, when its time came, as
                // from a link of that rate.
                const qint64 piece = qMax<qint64>(1024, rate / 1000);
                for (qint64 from = 0; from < n;) {
                    const qint64 size = qMin(piece, n - from);
                    if (!sendAll(fd, block.constData() + from, size, true))
                        return false;
                    from += size;
                    rated += size;
                    const auto due = started + std::chrono::microseconds(rated * 1000000 / rate);
                    while (!stopping() && std::chrono::steady_clock::now() < due)
                        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(1)));
                }
            } else if (!sendAll(fd, block.constData(), n, true)) {
                return false;
            }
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
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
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
    const Reading m_reading;
    const QByteArray m_block;
    const QByteArray m_chunk;
    const QByteArray m_headLines;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sendRate{0};
    std::atomic<bool> m_holdBodies{false};
    std::atomic<int> m_open{0};
    std::atomic<qint64> m_sent{0};
    std::atomic<qint64> m_limit{-1};
    std::atomic<int> m_roundTripMs{0};
    int m_listener = -1;
    quint16 m_port = 0;
    QString m_host = QStringLiteral("127.0.0.1");
    std::thread m_thread;
    std::vector<std::thread> m_connections; // of m_thread's only
    mutable std::mutex m_mutex;
    QList<Request> m_requests;
};
