/*
 * Tests for the file server, each run against a real MainComputerService on loopback. A test saves
 * any port setting through SettingsFile, sets a content directory and a host, calls start(), reads
 * the port from the fixture and then talks to the server over raw sockets, so request paths arrive
 * exactly as written. httpGet reads one answer to its end. StalledClient holds its answer back
 * like a slow screen, so tests can watch how much the server queues and what it sends when the
 * file changes mid-answer. start() needs both the directory and the host set before it is called.
 */
#include "tests/support/testenvironment.h"
#include "tests/serversync/fileserver/fileserverfixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "common/settings/settingsfile.h"
#include "serversync/fileserver/maincomputerservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// The daemon's settings live in a private config home for the whole run.
::testing::Environment *const settingsEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramTestEnvironment);

// One parsed answer. It keeps its defaults (false, 0, empty) when nothing or only part of the
// headers arrived, so a test can tell a closed port from a refusal.
struct HttpReply
{
    // Set by the socket's connected signal in httpGet, and always true from
    // StalledClient::readAll.
    bool connected = false;
    int status = 0;
    QByteArray body;
};

// The status and body of what the server sent, once its headers are there.
void readReply(const QByteArray &received, HttpReply &reply)
{
    // Nothing is parsed until the blank line that ends the headers has arrived, so a partial
    // answer leaves status 0 and an empty body.
    const int headerEnd = received.indexOf("\r\n\r\n");
    if (headerEnd >= 0) {
        // A status line such as "HTTP/1.0 404 Not Found" splits on spaces into four parts, and
        // part 1 gives 404.
        const QList<QByteArray> statusLine = received.left(received.indexOf("\r\n")).split(' ');
        if (statusLine.size() >= 2)
            reply.status = statusLine.at(1).toInt();
        // The +4 skips the "\r\n\r\n" itself. The body is everything after it, not cut to any
        // Content-Length.
        reply.body = received.mid(headerEnd + 4);
    }
}

// One request over a raw socket, so that the path reaches the server exactly
// as written ("/../x" stays as it is).
HttpReply httpGet(const QString &host, quint16 port, const QByteArray &path)
{
    HttpReply reply;
    QTcpSocket socket;
    QByteArray received;
    bool finished = false;
    // The request is written only after the connection is made, so a refused connection leaves
    // connected false and sends nothing.
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        reply.connected = true;
        socket.write("GET " + path + " HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\n\r\n");
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { finished = true; });
    // A socket error, such as a refused connection, ends the wait at once rather than at the
    // timeout.
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&] { finished = true; });
    socket.connectToHost(host, port);

    // Until the server closes, or the whole body announced has arrived.
    (void)waitUntil([&] {
        if (finished)
            return true;
        const int headerEnd = received.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return false;
        const QByteArray headers = received.left(headerEnd).toLower();
        const int lengthAt = headers.indexOf("content-length:");
        // Without a Content-Length header, only the server's close ends the wait.
        if (lengthAt < 0)
            return false;
        const int lineEnd = headers.indexOf("\r\n", lengthAt);
        // 15 is the length of "content-length:". For "content-length: 9\r\n" the slice is " 9",
        // trimmed to 9. If it is the last header, lineEnd is -1 and the slice runs to the end of
        // the headers.
        const int length = headers.mid(lengthAt + 15, lineEnd < 0 ? -1 : lineEnd - lengthAt - 15).trimmed().toInt();
        // Body bytes so far are the total minus the headers and the 4 separator bytes. For
        // example, headers ending at 100 with 113 bytes received give 9 body bytes, which is
        // enough for a length of 9.
        return received.size() - headerEnd - 4 >= length;
    });
    // Drains whatever the socket still holds when the wait ended, so bytes that came with the
    // close are not lost.
    received += socket.readAll();
    readReply(received, reply);
    return reply;
}

// Bytes the file server has been given for its clients and not yet passed
// on to the system.
qint64 queuedByServer(const MainComputerService &service)
{
    qint64 queued = 0;
    // Counts only sockets that are QObject children of the service. bytesToWrite is what waits in
    // Qt's own buffer, not in the system's.
    for (const QTcpSocket *socket : service.findChildren<QTcpSocket *>())
        queued += socket->bytesToWrite();
    return queued;
}

// A client that sends its GET and then takes nothing until told to, like a
// screen behind a slow network: its socket buffers a little, the system's
// buffers fill, and the server can send no more.
class StalledClient
{
public:
    // Capping Qt's read buffer at 16 KiB stops the socket pulling data from the system. The
    // system's receive buffer then fills, and the server's sends stall.
    static constexpr int ReadBufferSize = 16 * 1024;

    // The GET is written while the socket is still connecting. QTcpSocket holds it and sends it
    // once the connection is up.
    explicit StalledClient(quint16 port, const QByteArray &path)
    {
        m_socket.setReadBufferSize(ReadBufferSize);
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
        m_socket.connectToHost("127.0.0.1", port);
        m_socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    // True once the server has begun its answer, usually with the headers, while the cap still
    // holds the rest back.
    bool hasBytes() const { return m_socket.bytesAvailable() > 0; }

    // Takes everything from now on, until `body` bytes of body have come or
    // the server closed; `sample` is called as the bytes come. A loop of its
    // own rather than waitUntil(), whose pauses would hold the transfer back.
    HttpReply readAll(qint64 body, const std::function<void()> &sample = [] {})
    {
        // A local loop, quit by take or by the timeout below. Each connection captures it by
        // reference, so both are disconnected before it goes out of scope.
        QEventLoop loop;
        const auto take = [&] {
            sample();
            m_received += m_socket.readAll();
            const int headerEnd = m_received.indexOf("\r\n\r\n");
            // m_received keeps growing across calls, so bytes taken before this call count toward
            // `body`.
            if (m_closed || (headerEnd >= 0 && m_received.size() - headerEnd - 4 >= body))
                loop.quit();
        };
        const QMetaObject::Connection reading = QObject::connect(&m_socket, &QTcpSocket::readyRead, take);
        const QMetaObject::Connection closing = QObject::connect(&m_socket, &QTcpSocket::disconnected, take);
        // The timeout bounds the loop, so a server that never finishes fails the test instead of
        // hanging it.
        QTimer::singleShot(kWaitUntilTimeoutMs, &loop, &QEventLoop::quit);
        // A read buffer size of 0 lifts the cap, so from here Qt reads all the system has.
        m_socket.setReadBufferSize(0);
        // Runs take once inside the loop. This collects bytes that already sit in the socket and
        // for which no new readyRead will come, and quits at once if the socket is already closed.
        QTimer::singleShot(0, &loop, take);
        loop.exec();
        QObject::disconnect(reading);
        QObject::disconnect(closing);

        HttpReply reply;
        reply.connected = true;
        readReply(m_received, reply);
        return reply;
    }

    // Whether more than `body` bytes of body come (a short wait: a server
    // that sends more sends it at once).
    bool sendsMoreThan(qint64 body)
    {
        // Reads everything that comes for up to 200 ms. It returns true as soon as the body
        // exceeds `body`.
        return waitUntil(
            [&] {
                m_received += m_socket.readAll();
                HttpReply reply;
                readReply(m_received, reply);
                return reply.body.size() > body;
            },
            200);
    }

    bool closedByServer() const { return m_closed; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    // Set only by the disconnected signal, so it changes only while some event loop runs.
    bool m_closed = false;
};

// The fixed seed 23 gives the same bytes on every call, so a file written from one call can be
// compared with an answer.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(23);
    // Fills the buffer as 32-bit words: a 16 MiB buffer takes 4 Mi words.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

class MainComputerServiceTest : public FileServerFixture
{
};

} // namespace

// The port comes from the settings file. A missing key gives 8000 and writes it back. "eighty"
// gives 0. 70000 is cut to 16 bits: 70000 - 65536 = 4464.
TEST_F(MainComputerServiceTest, ServerPortSetting)
{
    struct Case
    {
        const char *what;
        QVariant stored;
        quint16 expected;
    };
    const Case cases[] = {
        {"missing", QVariant(), 8000},
        {"a port", QVariant(8123), 8123},
        {"a port as text", QVariant("9001"), 9001},
        {"not a number", QVariant("eighty"), 0},
        {"cut to 16 bits", QVariant(70000), 70000 & 0xffff},
    };
    for (const Case &c : cases) {
        // Written as the daemon writes it: it holds its own file.
        ASSERT_TRUE(SettingsFile().save(c.stored.isValid()
                                                ? SettingsChange().set(QStringLiteral("fileserverPort"), c.stored)
                                                : SettingsChange().remove(QStringLiteral("fileserverPort"))));
        EXPECT_EQ(MainComputerService::serverPort(), c.expected) << c.what;
        QSettings settings;
        // QSettings reads the same private config home, so it shows what serverPort() left behind
        // in each case.
        ASSERT_TRUE(settings.contains("fileserverPort")) << c.what;
        if (!c.stored.isValid())
            EXPECT_EQ(settings.value("fileserverPort").toInt(), 8000) << "the default is written back";
    }
}

TEST_F(MainComputerServiceTest, StartNeedsDirectoryAndHost)
{
    struct Case
    {
        QString directory;
        QString host;
        const char *warning;
    };
    const Case cases[] = {
        {"", "127.0.0.1", "Cannot start FileServer - content directory not set"},
        {"", "", "Cannot start FileServer - content directory not set"},
        {"content", "", "Cannot start FileServer - host address not set"},
        {"content", "showcase.local", "Cannot start FileServer - host address not set"},
        {"content", "0.0.0.0", "Cannot start FileServer - host address not set"},
        {"content", "::", "Cannot start FileServer - host address not set"},
    };
    for (const Case &c : cases) {
        MainComputerService service;
        if (!c.directory.isEmpty())
            service.setContentDirectory(m_content);
        service.setHost(c.host);
        LogCapture messages;

        EXPECT_FALSE(service.start()) << c.warning << " / " << c.host.toStdString();
        EXPECT_FALSE(service.isListening());
        EXPECT_EQ(messages.texts(QtWarningMsg), QStringList({c.warning})) << c.host.toStdString();
    }
}

TEST_F(MainComputerServiceTest, ServesContentFilesByteForByte)
{
    // 300 KiB of random bytes with a NUL at offset 10. Any handling that treats the body as a C
    // string would cut it short and fail the comparison.
    QByteArray video(300 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(17);
    for (char &byte : video)
        byte = char(generator.bounded(256));
    video[10] = '\0';
    ASSERT_TRUE(writeFile(content("clip.mp4"), video));
    ASSERT_TRUE(writeFile(content("templates/price tag.zip"), "zip-bytes"));

    MainComputerService service;
    service.setContentDirectory(m_content);
    service.setHost("127.0.0.1");
    LogCapture messages;
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.isListening());
    EXPECT_TRUE(messages.contains(QtDebugMsg, "MainComputerService start listening on "));
    const quint16 port = listeningPort(service);

    HttpReply reply = httpGet("127.0.0.1", port, "/clip.mp4");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), video.size());
    EXPECT_TRUE(reply.body == video);

    // The answer is HTTP/1.0: the server closes once the body is out.
    StalledClient client(port, "/clip.mp4");
    reply = client.readAll(video.size());
    EXPECT_TRUE(reply.body == video);
    EXPECT_TRUE(waitUntil([&] { return client.closedByServer(); }));

    // %20 in the request must be decoded to the space in the file name.
    reply = httpGet("127.0.0.1", port, "/templates/price%20tag.zip");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "zip-bytes");

    // ".." is allowed when the resolved path stays inside the content directory.
    reply = httpGet("127.0.0.1", port, "/templates/../clip.mp4");
    EXPECT_EQ(reply.status, 200) << "a path that stays inside is fine";
}

// A slow client must not make the server read the file ahead into memory:
// with a few screens fetching a large video that would be the whole video
// for each of them.
TEST_F(MainComputerServiceTest, SlowClientsCostFewBlocks)
{
    // Three clients of a 16 MiB file against a 3 MiB limit: the server may not hold even one whole
    // file in its queues.
    const QByteArray video = randomBytes(16 * 1024 * 1024);
    ASSERT_TRUE(writeFile(content("video.mp4"), video));
    MainComputerService service;
    service.setContentDirectory(m_content);
    service.setHost("127.0.0.1");
    ASSERT_TRUE(service.start());
    const quint16 port = listeningPort(service);

    std::vector<std::unique_ptr<StalledClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<StalledClient>(port, "/video.mp4"));
    // Waits until every client has bytes, so all three answers have begun before any is read.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &client : clients) {
            if (!client->hasBytes())
                return false;
        }
        return true;
    }));
    // While one client takes its body the others are stalled: the server
    // runs at full speed for them too.
    const qint64 limit = 3 * 1024 * 1024;
    for (const auto &client : clients) {
        qint64 mostQueued = 0;
        const HttpReply reply =
            client->readAll(video.size(), [&] { mostQueued = qMax(mostQueued, queuedByServer(service)); });
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), video.size());
        EXPECT_TRUE(reply.body == video);
        EXPECT_LE(mostQueued, limit) << "bytes queued for three clients";
    }
}

// The body is the file as it was announced: a file that grows while it is
// sent is sent to its announced length, one that is cut ends the connection
// (a client that waited for the rest would wait for ever).
TEST_F(MainComputerServiceTest, ChangedFileKeepsItsLength)
{
    // One 16 MiB file, rewritten before each case. One case grows it by 1 MiB, the other cuts it
    // to 0 bytes.
    const QByteArray video = randomBytes(16 * 1024 * 1024);
    struct Case
    {
        const char *what;
        qint64 newSize;
    };
    const Case cases[] = {{"grown", video.size() + 1024 * 1024}, {"cut", 0}};
    MainComputerService service;
    service.setContentDirectory(m_content);
    service.setHost("127.0.0.1");
    ASSERT_TRUE(service.start());
    const quint16 port = listeningPort(service);

    for (const Case &c : cases) {
        ASSERT_TRUE(writeFile(content("video.mp4"), video));
        StalledClient client(port, "/video.mp4");
        // The headers must arrive first, so the 16 MiB length is announced before the file
        // changes.
        ASSERT_TRUE(waitUntil([&] { return client.hasBytes(); })) << c.what;
        LogCapture messages;
        {
            // Resizes the existing file in place rather than replacing it with a new file.
            QFile file(content("video.mp4"));
            ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << c.what;
            ASSERT_TRUE(file.resize(c.newSize)) << c.what;
        }

        const HttpReply reply = client.readAll(video.size());
        EXPECT_EQ(reply.status, 200) << c.what;
        // Grown: exactly the announced bytes, nothing more within 200 ms, and no warning. Cut: the
        // server closes, the body is a shorter prefix, and a warning is logged.
        if (c.newSize > video.size()) {
            EXPECT_TRUE(reply.body == video) << c.what;
            EXPECT_FALSE(client.sendsMoreThan(video.size())) << c.what;
            EXPECT_FALSE(messages.contains(QtWarningMsg, "FileServer could not read all of")) << c.what;
        } else {
            EXPECT_TRUE(client.closedByServer()) << c.what;
            EXPECT_LT(reply.body.size(), video.size()) << c.what;
            EXPECT_TRUE(reply.body == video.left(reply.body.size())) << c.what;
            EXPECT_TRUE(messages.contains(QtWarningMsg, "FileServer could not read all of")) << c.what;
        }
    }
}

TEST_F(MainComputerServiceTest, RefusesPathsOutsideContent)
{
    const QByteArray secret = "outside the content directory";
    ASSERT_TRUE(writeFile(m_dir.filePath("x"), secret));
    ASSERT_TRUE(writeFile(m_dir.filePath("private/x"), secret));
    ASSERT_TRUE(writeFile(content("clip.mp4"), "inside"));
    // Links inside the content directory that point outside it: one to a file, one to a directory.
    ASSERT_TRUE(QFile::link(m_dir.filePath("x"), content("escape")));
    ASSERT_TRUE(QFile::link(m_dir.filePath("private"), content("videos")));
    ASSERT_TRUE(QFile::link(content("clip.mp4"), content("alias.mp4")));

    MainComputerService service;
    service.setContentDirectory(m_content);
    service.setHost("127.0.0.1");
    ASSERT_TRUE(service.start());
    const quint16 port = listeningPort(service);

    // Each path tries a different way out: plain and percent-encoded "..", a link to an outside
    // file, the same link with a percent-encoded letter, a linked outside directory and the link
    // itself, and a doubled slash. Each must give 404 without the secret.
    for (const QByteArray &path : {QByteArray("/../x"), QByteArray("/%2e%2e/x"), QByteArray("/escape"),
                                   QByteArray("/%65scape"), QByteArray("/videos/x"), QByteArray("/videos"),
                                   QByteArray("//escape")}) {
        const HttpReply reply = httpGet("127.0.0.1", port, path);
        EXPECT_TRUE(reply.connected) << path.constData();
        EXPECT_EQ(reply.status, 404) << path.constData();
        EXPECT_FALSE(reply.body.contains(secret)) << path.constData();
    }

    const HttpReply alias = httpGet("127.0.0.1", port, "/alias.mp4");
    EXPECT_EQ(alias.status, 200) << "a link that stays inside is served";
    EXPECT_EQ(alias.body, "inside");
}

TEST_F(MainComputerServiceTest, StartTwiceAndStop)
{
    MainComputerService service;
    service.setContentDirectory(m_content);
    service.setHost("127.0.0.1");
    ASSERT_TRUE(service.start());

    LogCapture messages;
    // A second start() while listening still returns true, logs at info level and does not listen
    // again.
    EXPECT_TRUE(service.start());
    EXPECT_EQ(messages.texts(QtInfoMsg),
              QStringList({"MainComputerService::start() -> Server already listening on  \"127.0.0.1\""}));
    EXPECT_FALSE(messages.contains(QtDebugMsg, "start listening"));

    messages.clear();
    service.stop();
    EXPECT_FALSE(service.isListening());
    EXPECT_EQ(messages.texts(QtDebugMsg), QStringList({"FileServer stopped"}));

    messages.clear();
    // A second stop() is only logged at debug level.
    service.stop();
    EXPECT_EQ(messages.texts(QtDebugMsg), QStringList({"FileServer already stopped"}));
}

TEST_F(MainComputerServiceTest, SetHostMovesAListeningServer)
{
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress("127.0.0.2"), 0))
            GTEST_SKIP() << "127.0.0.2 is not available here";
    }
    ASSERT_TRUE(writeFile(content("clip.mp4"), "video"));
    MainComputerService service;
    service.setContentDirectory(m_content);
    QSignalSpy hostChanged(&service, &MainComputerService::hostChanged);

    // Stopped: the new host is only announced.
    EXPECT_TRUE(service.setHost("127.0.0.1"));
    EXPECT_EQ(hostChanged.count(), 1);
    EXPECT_FALSE(service.isListening());
    EXPECT_TRUE(service.setHost("127.0.0.1"));
    EXPECT_EQ(hostChanged.count(), 1) << "the same host changes nothing";

    ASSERT_TRUE(service.start());
    const quint16 oldPort = listeningPort(service);
    ASSERT_EQ(httpGet("127.0.0.1", oldPort, "/clip.mp4").status, 200);

    // Listening: the server moves to the new address without a signal.
    EXPECT_TRUE(service.setHost("127.0.0.2"));
    EXPECT_EQ(hostChanged.count(), 1);
    ASSERT_TRUE(service.isListening());
    EXPECT_EQ(service.host(), "127.0.0.2");
    const quint16 newPort = listeningPort(service);

    const HttpReply moved = httpGet("127.0.0.2", newPort, "/clip.mp4");
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body, "video");
    EXPECT_FALSE(httpGet("127.0.0.1", oldPort, "/clip.mp4").connected) << "the old address is given up";
    // The server listens only on its one address, so the new port is closed on the old one.
    EXPECT_FALSE(httpGet("127.0.0.1", newPort, "/clip.mp4").connected) << "only the one address";

    // A restart that fails leaves the server stopped.
    EXPECT_FALSE(service.setHost("not-an-address"));
    EXPECT_FALSE(service.isListening());
}

TEST_F(MainComputerServiceTest, BusyPortFailsTheStart)
{
    // The blocker takes a free port, and that port is saved as the setting, so start() must fail
    // to listen on it.
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress("127.0.0.1"), 0));
    ASSERT_TRUE(SettingsFile().save(SettingsChange().set(QStringLiteral("fileserverPort"), blocker.serverPort())));

    MainComputerService service;
    service.setContentDirectory(m_content);
    service.setHost("127.0.0.1");
    LogCapture messages;

    EXPECT_FALSE(service.start());
    EXPECT_FALSE(service.isListening());
    const QStringList warnings = messages.texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.at(0).startsWith("File server listen() failed :  \"")) << warnings.at(0).toStdString();
}

TEST_F(MainComputerServiceTest, DirectoryChangeAtNextRequest)
{
    const QString other = m_dir.filePath("other");
    ASSERT_TRUE(writeFile(other + "/new.mp4", "new"));
    MainComputerService service;
    QSignalSpy changed(&service, &MainComputerService::contentDirectoryChanged);
    service.setContentDirectory(m_content);
    // Setting the same directory again emits nothing, so the count stays at 1.
    service.setContentDirectory(m_content);
    EXPECT_EQ(changed.count(), 1);
    service.setHost("127.0.0.1");
    ASSERT_TRUE(service.start());
    const quint16 port = listeningPort(service);
    EXPECT_EQ(httpGet("127.0.0.1", port, "/new.mp4").status, 404);

    // The new directory applies to the next request without a restart.
    service.setContentDirectory(other);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(1).at(0).toString(), other);
    EXPECT_TRUE(service.isListening());
    const HttpReply reply = httpGet("127.0.0.1", port, "/new.mp4");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "new");
}

TEST_F(MainComputerServiceTest, DestructionClosesTheServer)
{
    quint16 port = 0;
    {
        MainComputerService service;
        service.setContentDirectory(m_content);
        service.setHost("127.0.0.1");
        ASSERT_TRUE(service.start());
        port = listeningPort(service);
    }
    // Once the service is destroyed, its port no longer accepts connections.
    EXPECT_FALSE(httpGet("127.0.0.1", port, "/").connected);
}
