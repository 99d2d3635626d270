#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (a free port) for tests that need a
// server of their own: it records every request and answers each one with a
// response chosen by the test. It runs on the thread that created it, so the
// test has to spin an event loop (waitForRequests, QSignalSpy::wait,
// QTest::qWait) while the code under test talks to it.
//
//   LocalHttpServer server;
//   ASSERT_TRUE(server.listen());
//   server.enqueue(HttpResponse::withStatus(500));          // first request
//   server.setRoute("/api/5/store/", HttpResponse::ok("{}")); // by path
//   server.setDefaultResponse(HttpResponse::redirect(server.url("/x")));
//   server.setRoute("/slow", HttpResponse::ok("a").then(200, "b").then(200, "c"));
//   server.setRoute("/stall", HttpResponse::stalling("first bytes", 1000));
//   server.setRoute("/drip", HttpResponse::trickle("{", 50));       // a byte every 50 ms, for ever
//   server.setRoute("/cut", HttpResponse::cut(body, 100));          // closes after 100 bytes of body
//   server.setRoute("/huge", HttpResponse::inflated(200 << 20));    // 200 MiB, made piece by piece
//   server.setRoute("/held", HttpResponse::held(1000));             // headers, then nothing
//   server.setRoute("/chunks", HttpResponse::chunkedInflated(8 << 20)); // 8 MiB in chunks, no length
//   server.setRoute("/gz", HttpResponse::encoded(gzipBytes, "gzip"));  // Content-Encoding: gzip
//   ... code posts to server.url("/api/5/store/") ...
//   ASSERT_TRUE(server.waitForRequests(1));
//   EXPECT_EQ(server.request(0).header("X-Sentry-Auth"), ...);
//
// Answers are chosen in this order: the queue of enqueued responses, the
// handler function, the route of the request's path, the default response
// (200 with an empty body).

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

struct HttpRequest
{
    QByteArray method;             // "GET", "POST", ...
    QByteArray target;             // as sent: path and query, percent-encoded
    QByteArray version;            // "HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers; // in the order received
    QByteArray body;               // de-chunked when sent chunked
    int connection = 0;            // number of the connection it came on, from 1

    // Decoded path without the query.
    QString path() const { return QUrl::fromEncoded("http://h" + target).path(); }
    QUrlQuery query() const { return QUrlQuery(QUrl::fromEncoded("http://h" + target)); }
    bool hasHeader(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
    // The first header of that name (case-insensitive), empty when absent.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return QByteArray();
    }
};

struct HttpResponse
{
    // A piece of the body sent after a pause (counted from the piece before).
    struct Part
    {
        int pauseMs = 0;
        QByteArray bytes;
    };

    int status = 200;
    QByteArray reason;             // empty: a standard text for the status
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;               // answer after this long
    bool noAnswer = false;         // never answer (the connection stays open)
    bool closeAfter = false;       // close the connection after answering
    bool dropConnection = false;   // close the connection instead of answering
    bool noLength = false;         // no Content-Length: the body ends when the connection closes
    QList<Part> parts;             // more body after body, piece by piece (not for HEAD)
    bool chunked = false;          // body, parts and stream go as chunks, without Content-Length

    // Filler bytes made as they are sent, after body (not with parts, not
    // for HEAD): the test never holds a large body in memory.
    struct Stream
    {
        qint64 bytes = 0;          // 0: no stream; -1: for ever
        int pieceSize = 64 * 1024; // bytes written at a time
        int everyMs = 0;           // pause between pieces; 0: as fast as the connection takes them
        char fill = ' ';
        bool closeAtEnd = false;   // close the connection once the bytes are sent
    };
    Stream stream;

    HttpResponse &withHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.append({name, value});
        return *this;
    }
    HttpResponse &delayed(int msecs)
    {
        delayMs = msecs;
        return *this;
    }
    // Sends bytes pauseMs after the previous piece; Content-Length counts
    // every piece unless the response sets it.
    HttpResponse &then(int pauseMs, const QByteArray &bytes)
    {
        parts.append(Part{pauseMs, bytes});
        return *this;
    }

    static HttpResponse ok(const QByteArray &body = QByteArray(),
                           const QByteArray &contentType = "application/json")
    {
        HttpResponse r;
        r.body = body;
        if (!contentType.isEmpty())
            r.withHeader("Content-Type", contentType);
        return r;
    }
    static HttpResponse withStatus(int status, const QByteArray &body = QByteArray())
    {
        HttpResponse r;
        r.status = status;
        r.body = body;
        return r;
    }
    // Location is sent as given, so relative targets can be tested too.
    static HttpResponse redirect(const QByteArray &location, int status = 302)
    {
        HttpResponse r;
        r.status = status;
        r.withHeader("Location", location);
        return r;
    }
    static HttpResponse redirect(const QUrl &location, int status = 302)
    {
        return redirect(location.toEncoded(), status);
    }
    // Announces declaredLength bytes, sends the first ones and then nothing
    // more, keeping the connection open: a body that stalls.
    static HttpResponse stalling(const QByteArray &sent, qint64 declaredLength)
    {
        HttpResponse r;
        r.body = sent;
        r.withHeader("Content-Length", QByteArray::number(declaredLength));
        return r;
    }
    // Headers announcing declaredLength bytes, then nothing at all, with the
    // connection kept open.
    static HttpResponse held(qint64 declaredLength)
    {
        return stalling(QByteArray(), declaredLength);
    }
    // Announces declaredLength bytes, sends start and then bytesPerPiece
    // filler bytes every everyMs ms: for ever (pieces -1) or pieces times,
    // keeping the connection open. Every piece is data, so inactivity
    // timers never fire.
    static HttpResponse trickle(const QByteArray &start, int everyMs, int bytesPerPiece = 1, qint64 pieces = -1,
                                qint64 declaredLength = qint64(1) << 20, char fill = ' ')
    {
        HttpResponse r = stalling(start, declaredLength);
        r.stream.bytes = pieces < 0 ? -1 : pieces * bytesPerPiece;
        r.stream.pieceSize = bytesPerPiece;
        r.stream.everyMs = everyMs;
        r.stream.fill = fill;
        return r;
    }
    // Announces the whole body, sends its first afterBytes bytes and closes
    // the connection: a body cut short.
    static HttpResponse cut(const QByteArray &body, qint64 afterBytes)
    {
        HttpResponse r = stalling(body.left(int(afterBytes)), body.size());
        r.closeAfter = true;
        return r;
    }
    // Announces and sends a body of length bytes as fast as the connection
    // takes it: start, then fill bytes made piece by piece (a JSON start
    // followed by blanks stays a readable document).
    static HttpResponse inflated(qint64 length, const QByteArray &start = QByteArray(), char fill = ' ')
    {
        HttpResponse r = ok(start);
        r.withHeader("Content-Length", QByteArray::number(length));
        r.stream.bytes = qMax<qint64>(0, length - start.size());
        r.stream.fill = fill;
        return r;
    }
    // The same body without Content-Length: it ends when the connection
    // closes, so the client learns its size only as it arrives.
    static HttpResponse inflatedUnannounced(qint64 length, const QByteArray &start = QByteArray(), char fill = ' ')
    {
        HttpResponse r = ok(start);
        r.noLength = true;
        r.closeAfter = true;
        r.stream.bytes = qMax<qint64>(0, length - start.size());
        r.stream.fill = fill;
        r.stream.closeAtEnd = true;
        return r;
    }
    // The same body sent chunked (Transfer-Encoding: chunked), one chunk a
    // piece of pieceSize bytes, ended by the last chunk.
    static HttpResponse chunkedInflated(qint64 length, const QByteArray &start = QByteArray(), char fill = ' ',
                                        int pieceSize = 64 * 1024)
    {
        HttpResponse r = ok(start);
        r.chunked = true;
        r.stream.bytes = qMax<qint64>(0, length - start.size());
        r.stream.pieceSize = pieceSize;
        r.stream.fill = fill;
        return r;
    }
    // A body as the test encoded it (gzip, deflate, ...), sent as it is
    // with Content-Encoding: encoding.
    static HttpResponse encoded(const QByteArray &encodedBody, const QByteArray &encoding)
    {
        HttpResponse r = ok(encodedBody);
        r.withHeader("Content-Encoding", encoding);
        return r;
    }
    static HttpResponse hang()
    {
        HttpResponse r;
        r.noAnswer = true;
        return r;
    }
    static HttpResponse drop()
    {
        HttpResponse r;
        r.dropConnection = true;
        return r;
    }
};

class LocalHttpServer
{
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    LocalHttpServer()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { acceptAll(); });
    }
    ~LocalHttpServer() { closeConnections(); }

    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer &operator=(const LocalHttpServer &) = delete;

    // A free port unless one is given.
    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return m_server.serverPort(); }
    // "http://127.0.0.1:<port>" followed by the path.
    QUrl url(const QString &path = QStringLiteral("/")) const
    {
        QUrl u;
        u.setScheme(QStringLiteral("http"));
        u.setHost(QStringLiteral("127.0.0.1"));
        u.setPort(port());
        u.setPath(path);
        return u;
    }
    QString authority() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }

    void enqueue(const HttpResponse &response) { m_queue.append(response); }
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    void setRoute(const QString &path, const HttpResponse &response) { m_routes.insert(path, response); }
    void setDefaultResponse(const HttpResponse &response) { m_default = response; }

    const QList<HttpRequest> &requests() const { return m_requests; }
    int requestCount() const { return m_requests.size(); }
    HttpRequest request(int index) const { return m_requests.value(index); }
    QList<HttpRequest> requestsTo(const QString &path) const
    {
        QList<HttpRequest> found;
        for (const auto &r : m_requests)
            if (r.path() == path)
                found.append(r);
        return found;
    }
    void clearRequests() { m_requests.clear(); }
    int connectionCount() const { return m_connections; }

    // Spins the event loop until at least count requests have arrived.
    bool waitForRequests(int count, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return m_requests.size() >= count; }, timeoutMs);
    }

    // Closes every open connection (also the ones left unanswered).
    void closeConnections()
    {
        const auto sockets = m_buffers.keys();
        for (QTcpSocket *socket : sockets) {
            if (socket) {
                socket->disconnect();
                socket->abort();
                socket->deleteLater();
            }
        }
        m_buffers.clear();
    }

private:
    struct Connection
    {
        QByteArray buffer;
        int number = 0;
    };

    void acceptAll()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            m_buffers.insert(socket, Connection{QByteArray(), ++m_connections});
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { readFrom(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    }

    void readFrom(QTcpSocket *socket)
    {
        auto it = m_buffers.find(socket);
        if (it == m_buffers.end())
            return;
        it->buffer += socket->readAll();
        HttpRequest request;
        while (takeRequest(it->buffer, request)) {
            request.connection = it->number;
            m_requests.append(request);
            answer(socket, request, choose(request));
            it = m_buffers.find(socket);
            if (it == m_buffers.end())
                return;
        }
    }

    // Takes one complete request off the front of the buffer.
    static bool takeRequest(QByteArray &buffer, HttpRequest &request)
    {
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return false;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        HttpRequest parsed;
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        parsed.method = start.value(0);
        parsed.target = start.value(1);
        parsed.version = start.value(2);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                parsed.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }

        int consumed = headerEnd + 4;
        if (parsed.header("Transfer-Encoding").toLower().contains("chunked")) {
            int pos = consumed;
            QByteArray body;
            for (;;) {
                const int lineEnd = buffer.indexOf("\r\n", pos);
                if (lineEnd < 0)
                    return false;
                bool ok = false;
                const int size = buffer.mid(pos, lineEnd - pos).split(';').value(0).trimmed().toInt(&ok, 16);
                if (!ok)
                    return false;
                pos = lineEnd + 2;
                if (size == 0) {
                    // Trailer lines end with an empty line.
                    const int trailerEnd = buffer.indexOf("\r\n", pos);
                    if (trailerEnd < 0)
                        return false;
                    pos = trailerEnd + 2;
                    break;
                }
                if (buffer.size() < pos + size + 2)
                    return false;
                body += buffer.mid(pos, size);
                pos += size + 2;
            }
            parsed.body = body;
            consumed = pos;
        } else {
            const int length = parsed.header("Content-Length").toInt();
            if (buffer.size() < consumed + length)
                return false;
            parsed.body = buffer.mid(consumed, length);
            consumed += length;
        }
        buffer.remove(0, consumed);
        request = parsed;
        return true;
    }

    HttpResponse choose(const HttpRequest &request)
    {
        if (!m_queue.isEmpty())
            return m_queue.takeFirst();
        if (m_handler)
            return m_handler(request);
        const auto route = m_routes.constFind(request.path());
        if (route != m_routes.constEnd())
            return route.value();
        return m_default;
    }

    void answer(QTcpSocket *socket, const HttpRequest &request, const HttpResponse &response)
    {
        if (response.noAnswer)
            return;
        const QPointer<QTcpSocket> guarded(socket);
        auto write = [guarded, request, response] {
            if (!guarded)
                return;
            if (response.dropConnection) {
                guarded->abort();
                return;
            }
            guarded->write(serialise(request, response));
            const bool close = response.closeAfter
                || request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
            if (request.method != "HEAD" && response.stream.bytes != 0) {
                startStream(guarded.data(), response.stream, close || response.stream.closeAtEnd, response.chunked);
                return;
            }
            if (request.method == "HEAD" || response.parts.isEmpty()) {
                if (response.chunked && request.method != "HEAD")
                    guarded->write(lastChunk());
                if (close)
                    guarded->disconnectFromHost();
                return;
            }
            int at = 0;
            for (int i = 0; i < response.parts.size(); ++i) {
                at += response.parts.at(i).pauseMs;
                const bool last = i == response.parts.size() - 1;
                QByteArray bytes = response.parts.at(i).bytes;
                if (response.chunked)
                    bytes = asChunk(bytes) + (last ? lastChunk() : QByteArray());
                QTimer::singleShot(at, guarded.data(), [guarded, bytes, last, close] {
                    if (!guarded)
                        return;
                    guarded->write(bytes);
                    if (last && close)
                        guarded->disconnectFromHost();
                });
            }
        };
        if (response.delayMs > 0)
            QTimer::singleShot(response.delayMs, socket, write);
        else
            write();
    }

    // Writes the stream's filler, timed or as the socket drains; it stops
    // with the socket.
    static void startStream(QTcpSocket *socket, const HttpResponse::Stream &stream, bool close,
                            bool chunked = false)
    {
        auto left = std::make_shared<qint64>(stream.bytes);
        const QByteArray piece(qMax(1, stream.pieceSize), stream.fill);
        const QPointer<QTcpSocket> guarded(socket);
        const bool timed = stream.everyMs > 0;
        auto pump = [guarded, left, piece, close, timed, chunked] {
            if (!guarded || guarded->state() != QAbstractSocket::ConnectedState)
                return;
            while (*left != 0 && guarded->bytesToWrite() < 4 * piece.size()) {
                const qint64 n = *left < 0 ? piece.size() : qMin<qint64>(*left, piece.size());
                if (chunked)
                    guarded->write(asChunk(piece.left(int(n))));
                else
                    guarded->write(piece.constData(), n);
                if (*left > 0) {
                    *left -= n;
                    if (*left == 0 && chunked)
                        guarded->write(lastChunk());
                }
                if (timed)
                    break;
            }
            if (*left == 0 && close)
                guarded->disconnectFromHost();
        };
        if (timed) {
            auto *timer = new QTimer(socket);
            QObject::connect(timer, &QTimer::timeout, socket, [timer, left, pump] {
                pump();
                if (*left == 0)
                    timer->stop();
            });
            timer->start(stream.everyMs);
        } else {
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
            pump();
        }
    }

    static QByteArray asChunk(const QByteArray &bytes)
    {
        if (bytes.isEmpty())
            return QByteArray();
        return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
    }
    static QByteArray lastChunk() { return QByteArrayLiteral("0\r\n\r\n"); }

    static QByteArray serialise(const HttpRequest &request, const HttpResponse &response)
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
            + (response.reason.isEmpty() ? reasonFor(response.status) : response.reason) + "\r\n";
        bool hasLength = false;
        for (const auto &h : response.headers) {
            if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
                hasLength = true;
            out += h.first + ": " + h.second + "\r\n";
        }
        if (response.chunked)
            out += "Transfer-Encoding: chunked\r\n";
        if (!hasLength && !response.noLength && !response.chunked) {
            qint64 length = response.body.size();
            for (const auto &part : response.parts)
                length += part.bytes.size();
            out += "Content-Length: " + QByteArray::number(length) + "\r\n";
        }
        if (response.closeAfter)
            out += "Connection: close\r\n";
        out += "\r\n";
        if (request.method != "HEAD")
            out += response.chunked ? asChunk(response.body) : response.body;
        return out;
    }

    static QByteArray reasonFor(int status)
    {
        switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, Connection> m_buffers;
    QList<HttpRequest> m_requests;
    QList<HttpResponse> m_queue;
    Handler m_handler;
    QMap<QString, HttpResponse> m_routes;
    HttpResponse m_default;
    int m_connections = 0;
};
