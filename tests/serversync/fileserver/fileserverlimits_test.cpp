#include "tests/serversync/fileserver/fileserverfixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/rawexchange.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "serversync/fileserver/maincomputerservice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace {

// The daemon's settings live in a private config home for the whole run.
::testing::Environment *const settingsEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramTestEnvironment);

struct Exchange
{
    bool connected = false;
    bool closedByServer = false;
    int status = 0;
    QByteArray headers; // lower case, without the status line
    QByteArray body;
};

// Sends `request` over a raw socket as one write and takes everything the
// server sends until it closes (or the wait is over). `sample` runs while
// the bytes go back and forth.
Exchange exchange(quint16 port, const QByteArray &request, const std::function<void()> &sample = [] {})
{
    Exchange result;
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        result.connected = true;
        socket.write(request);
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { result.closedByServer = true; });
    bool failed = false;
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&] {
        received += socket.readAll();
        failed = true;
    });
    socket.connectToHost("127.0.0.1", port);
    (void)waitUntil([&] {
        sample();
        return result.closedByServer || failed;
    });
    received += socket.readAll();
    result.closedByServer = result.closedByServer || (failed && result.connected);
    // The socket's own close at the end of this function is not the server's.
    QObject::disconnect(&socket, nullptr, nullptr, nullptr);

    const int headEnd = received.indexOf("\r\n\r\n");
    if (headEnd >= 0) {
        const QList<QByteArray> statusLine = received.left(received.indexOf("\r\n")).split(' ');
        if (statusLine.size() >= 2)
            result.status = statusLine.at(1).toInt();
        result.headers = received.left(headEnd).mid(received.indexOf("\r\n") + 2).toLower();
        result.body = received.mid(headEnd + 4);
    }
    return result;
}

QList<QTcpSocket *> serverSockets(const MainComputerService &service)
{
    return service.findChildren<QTcpSocket *>();
}

// Bytes of their requests that the server's sockets hold.
qint64 heldByServer(const MainComputerService &service)
{
    qint64 held = 0;
    for (const QTcpSocket *socket : serverSockets(service))
        held += socket->bytesAvailable();
    return held;
}

class FileServerLimitsTest : public FileServerFixture
{
protected:
    void SetUp() override
    {
        FileServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(writeFile(content("clip.mp4"), m_clip));
    }

    const QByteArray m_clip = QByteArray("video bytes ").repeated(100);
};

} // namespace

// Connections that send nothing take no descriptor for long, and never more
// than the bound: the next client is refused at once, and once the idle
// ones are dropped a screen's GET is served again.
TEST_F(FileServerLimitsTest, IdleConnectionsAreBoundedAndDropped)
{
    FileServerLimits limits;
    limits.maxConnections = 4;
    // The total bound alone: all the clients come from one address.
    limits.maxConnectionsPerAddress = limits.maxConnections;
    limits.requestTimeoutMs = 400;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    LogCapture messages;

    // Two send nothing, two only the start of a request line.
    int closed = 0;
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < limits.maxConnections; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        QObject::connect(idle.back().get(), &QTcpSocket::disconnected, [&] { ++closed; });
        idle.back()->connectToHost("127.0.0.1", port);
        if (i % 2 == 1)
            idle.back()->write("GET /clip.mp4 HT");
    }
    ASSERT_TRUE(waitUntil([&] { return serverSockets(*service).size() == limits.maxConnections; }));

    const Exchange refused = exchange(port, getRequest("/clip.mp4"));
    EXPECT_TRUE(refused.closedByServer) << "over the bound";
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.body.isEmpty());
    // The refusal's own wait for its client ends once the client has gone.
    EXPECT_TRUE(waitUntil([&] { return serverSockets(*service).size() <= limits.maxConnections; }));

    EXPECT_TRUE(waitUntil([&] { return closed == limits.maxConnections; })) << "the idle ones are dropped";
    EXPECT_TRUE(waitUntil([&] { return serverSockets(*service).isEmpty(); }));
    EXPECT_TRUE(messages.contains(QtWarningMsg, "FileServer refused a connection over its bound"));
    EXPECT_TRUE(messages.contains(QtWarningMsg, "FileServer closed a connection that sent no whole request in time"));

    const Exchange served = exchange(port, getRequest("/clip.mp4"));
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.body == m_clip);
}

// A request that trickles in stays within the request time-out as a whole,
// however regularly its bytes come.
TEST_F(FileServerLimitsTest, TricklingRequestIsDroppedAtItsDeadline)
{
    FileServerLimits limits;
    limits.requestTimeoutMs = 500;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);

    bool closed = false;
    QTcpSocket client;
    QObject::connect(&client, &QTcpSocket::disconnected, [&] { closed = true; });
    client.connectToHost("127.0.0.1", port);
    ASSERT_TRUE(client.waitForConnected(kWaitUntilTimeoutMs));
    const QByteArray request = "GET /clip.mp4 HTTP/1.1\r\nX-Slow: " + QByteArray(4000, 'a');
    int sent = 0;
    // A byte every few milliseconds: far longer than the deadline in all.
    const bool dropped = waitUntil([&] {
        if (!closed && sent < request.size())
            client.write(request.mid(sent++, 1));
        return closed;
    });
    EXPECT_TRUE(dropped);
    EXPECT_LT(sent, request.size());
}

// A client that takes none of its answer is dropped after the send time-out,
// and with it what was queued for it.
TEST_F(FileServerLimitsTest, ClientThatTakesNothingIsDropped)
{
    ASSERT_TRUE(writeFile(content("video.mp4"), QByteArray(16 * 1024 * 1024, 'v')));
    FileServerLimits limits;
    limits.sendTimeoutMs = 400;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    LogCapture messages;

    QTcpSocket client;
    client.setReadBufferSize(16 * 1024);
    client.connectToHost("127.0.0.1", port);
    client.write(getRequest("/video.mp4"));
    ASSERT_TRUE(waitUntil([&] { return client.bytesAvailable() > 0; }));

    EXPECT_TRUE(waitUntil([&] { return serverSockets(*service).isEmpty(); }));
    EXPECT_TRUE(messages.contains(QtWarningMsg, "FileServer closed a connection that took no data in time"));

    const Exchange served = exchange(port, getRequest("/clip.mp4"));
    EXPECT_EQ(served.status, 200);
}

// A client that stops taking its answer is dropped within a quarter of the
// send time-out past it: the server looks for progress four times per
// time-out. Measured in units of the time-out, which is long enough that a
// loaded machine's delays stay small against it.
TEST_F(FileServerLimitsTest, StalledClientIsDroppedSoonAfterTheSendTimeout)
{
    ASSERT_TRUE(writeFile(content("video.mp4"), QByteArray(32 * 1024 * 1024, 'v')));
    FileServerLimits limits;
    limits.sendTimeoutMs = 4000;
    // This client's system answers, with a full buffer: it is dropped after
    // the one send time-out all the same.
    limits.shutWindowTimeouts = 1;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    LogCapture messages;

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    // A fixed buffer, which the system cannot grow: it is full within the
    // first check, and nothing is taken after that.
    const int buffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(client.descriptor(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)), 0);
    QElapsedTimer sinceRequest;
    sinceRequest.start();
    client.send(getRequest("/video.mp4"));
    ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == 1; }));
    ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == 0; }, 4 * limits.sendTimeoutMs));
    const qint64 elapsed = sinceRequest.elapsed();
    EXPECT_GE(elapsed, limits.sendTimeoutMs) << "not before the time-out";
    EXPECT_LT(elapsed, limits.sendTimeoutMs * 18 / 10) << "dropped " << elapsed << " ms after the request";
    EXPECT_TRUE(messages.contains(QtWarningMsg, "FileServer closed a connection that took no data in time"));
}

// A screen on a weak link takes its answer steadily but slowly: for several
// send time-outs at a pace at which this side's system takes a new block
// from the server less often than once a time-out (its send buffer holds
// megabytes and wants a third of them gone first), then the rest at once.
// The server must not take that for a client that takes nothing.
TEST_F(FileServerLimitsTest, SteadySlowReaderGetsTheWholeFile)
{
    constexpr int FileSize = 8 * 1024 * 1024;
    constexpr int TickMs = 100;
    constexpr int BytesPerTick = 12 * 1024;
    constexpr int SlowTicks = 40;
    const QByteArray video = QByteArray("steady ").repeated(FileSize / 7 + 1).left(FileSize);
    ASSERT_TRUE(writeFile(content("video.mp4"), video));
    FileServerLimits limits;
    limits.sendTimeoutMs = 1000;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    LogCapture messages;

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(getRequest("/video.mp4"));
    // The slow part counts ticks, not time: a loaded machine makes it
    // slower, never faster.
    int ticks = 0;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        client.pump(BytesPerTick);
        if (client.end() != RawClient::End::Open || ++ticks >= SlowTicks)
            loop.quit();
    });
    tick.start(TickMs);
    loop.exec();
    EXPECT_EQ(client.end(), RawClient::End::Open) << "after " << ticks << " slow steps";

    const auto bodySize = [&] {
        const int headEnd = client.received().indexOf("\r\n\r\n");
        return headEnd < 0 ? 0 : client.received().size() - headEnd - 4;
    };
    EXPECT_TRUE(waitUntil([&] {
        client.pump();
        return client.end() != RawClient::End::Open || bodySize() >= FileSize;
    }));
    EXPECT_EQ(client.status(), 200);
    EXPECT_EQ(bodySize(), FileSize);
    EXPECT_TRUE(client.received().endsWith(video.right(1024)));
    EXPECT_FALSE(messages.contains(QtWarningMsg, "FileServer closed a connection that took no data in time"));
}

struct HeadCase
{
    const char *name;
    QByteArray request;
    int status;
};

void PrintTo(const HeadCase &c, std::ostream *out)
{
    *out << c.name;
}

class RequestHeadBounds : public FileServerLimitsTest, public ::testing::WithParamInterface<HeadCase>
{
};

// An oversized request line or head is answered 414 or 431 and closed, and
// the server holds no more of it than the bound.
TEST_P(RequestHeadBounds, AreAnsweredAndClosed)
{
    const HeadCase &c = GetParam();
    const auto service = startService();
    const quint16 port = listeningPort(*service);
    qint64 mostHeld = 0;
    const Exchange reply = exchange(port, c.request, [&] { mostHeld = qMax(mostHeld, heldByServer(*service)); });

    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.closedByServer);
    EXPECT_LE(mostHeld, FileServerLimits::DefaultMaxRequestHead);
    if (c.status == 200)
        EXPECT_TRUE(reply.body == m_clip);
    EXPECT_TRUE(waitUntil([&] { return serverSockets(*service).isEmpty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    FileServer, RequestHeadBounds,
    ::testing::Values(
        HeadCase{"EndlessHeader", "GET /clip.mp4 HTTP/1.1\r\nX: " + QByteArray(1024 * 1024, 'a'), 431},
        HeadCase{"ManyHeaders", "GET /clip.mp4 HTTP/1.1\r\n" + QByteArray("X-Many: b\r\n").repeated(3000), 431},
        HeadCase{"EndlessRequestLine", "GET /" + QByteArray(1024 * 1024, 'a'), 414},
        HeadCase{"LongRequestLineWithItsEnd", "GET /" + QByteArray(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        HeadCase{"LargeHeadWithinTheBounds",
                 "GET /clip.mp4 HTTP/1.1\r\nX-Big: " + QByteArray(12 * 1024, 'a') + "\r\n\r\n", 200}),
    [](const ::testing::TestParamInfo<HeadCase> &info) { return std::string(info.param.name); });

struct MethodCase
{
    const char *name;
    QByteArray method;
    QByteArray path;
    int status;
};

void PrintTo(const MethodCase &c, std::ostream *out)
{
    *out << c.name;
}

class RequestMethods : public FileServerLimitsTest, public ::testing::WithParamInterface<MethodCase>
{
};

// GET is served; HEAD gets GET's status and headers with no body; every
// other method gets 405 with the methods there are.
TEST_P(RequestMethods, AreAnsweredByMethod)
{
    const MethodCase &c = GetParam();
    ASSERT_TRUE(writeFile(content("large.bin"), QByteArray(2 * 1024 * 1024, 'l')));
    const auto service = startService();
    const quint16 port = listeningPort(*service);
    const Exchange get = exchange(port, getRequest(c.path));

    LogCapture messages;
    const Exchange reply = exchange(port, getRequest(c.path, c.method));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.closedByServer);
    EXPECT_FALSE(messages.contains(QtWarningMsg, "FileServer closed a connection")) << "the answer ends by itself";
    if (c.method == "GET") {
        EXPECT_FALSE(reply.body.isEmpty());
    } else if (c.method == "HEAD") {
        EXPECT_TRUE(reply.body.isEmpty()) << reply.body.left(200).constData();
        EXPECT_EQ(reply.status, get.status);
        EXPECT_EQ(reply.headers, get.headers) << "the headers of the GET answer";
    } else {
        EXPECT_TRUE(reply.headers.contains("\r\nallow: get, head") || reply.headers.startsWith("allow: get, head"))
            << reply.headers.constData();
        EXPECT_FALSE(reply.body.contains("video bytes"));
    }
}

INSTANTIATE_TEST_SUITE_P(FileServer, RequestMethods,
                         ::testing::Values(MethodCase{"Get", "GET", "/clip.mp4", 200},
                                           MethodCase{"HeadOfAFile", "HEAD", "/clip.mp4", 200},
                                           MethodCase{"HeadOfALargeFile", "HEAD", "/large.bin", 200},
                                           MethodCase{"HeadOfAListing", "HEAD", "/", 200},
                                           MethodCase{"HeadOfAMissingFile", "HEAD", "/missing.mp4", 404},
                                           MethodCase{"HeadOutside", "HEAD", "/../x", 404},
                                           MethodCase{"Options", "OPTIONS", "/clip.mp4", 405},
                                           MethodCase{"Delete", "DELETE", "/clip.mp4", 405},
                                           MethodCase{"Put", "PUT", "/clip.mp4", 405},
                                           MethodCase{"Post", "POST", "/clip.mp4", 405},
                                           MethodCase{"Trace", "TRACE", "/clip.mp4", 405},
                                           MethodCase{"MadeUp", "BREW", "/clip.mp4", 405},
                                           MethodCase{"LowerCaseGet", "get", "/clip.mp4", 405}),
                         [](const ::testing::TestParamInfo<MethodCase> &info) { return std::string(info.param.name); });

// A ".part" file is one still being downloaded: no spelling or link of it
// is served, and the finished file next to it is.
TEST_F(FileServerLimitsTest, PartFilesAreNotServed)
{
    ASSERT_TRUE(writeFile(content("video.mp4.part"), "half a video"));
    ASSERT_TRUE(writeFile(content("videos/next.m4v.part"), "half a video"));
    ASSERT_TRUE(QFile::link(content("video.mp4.part"), content("video.mp4")));
    const auto service = startService();
    const quint16 port = listeningPort(*service);

    for (const QByteArray &request :
         {getRequest("/video.mp4.part"), getRequest("/video.mp4%2Epart"), getRequest("/videos/next.m4v.part"),
          getRequest("/videos/../video.mp4.part"), getRequest("/video.mp4.part/"), getRequest("/video.mp4"),
          getRequest("/video.mp4.part", "HEAD")}) {
        const Exchange reply = exchange(port, request);
        EXPECT_EQ(reply.status, 404) << request.constData();
        EXPECT_FALSE(reply.body.contains("half a video")) << request.constData();
    }
    EXPECT_EQ(exchange(port, getRequest("/clip.mp4")).status, 200);
}

// A flood of refused paths costs the log a line per interval, each cut to a
// few hundred bytes, and the lines count every refusal.
TEST_F(FileServerLimitsTest, RefusedPathsAreLoggedByCountAndCut)
{
    const QByteArray longPath = "/" + QByteArray("../").repeated(1300) + "etc/passwd";
    const int requests = 40;
    const QString refusal = "FileServer refused a path outside the content directory";
    LogCapture messages;
    {
        FileServerLimits limits;
        limits.warningIntervalMs = 10 * 60 * 1000;
        const auto service = startService(limits);
        const quint16 port = listeningPort(*service);
        for (int i = 0; i < requests; ++i)
            ASSERT_EQ(exchange(port, getRequest(longPath)).status, 404);
        EXPECT_EQ(messages.count(QtWarningMsg, refusal), 1) << "within one interval";
    }
    // The rest is written when the server ends.
    const QStringList lines = messages.texts(QtWarningMsg).filter(refusal);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(1).contains(QString(" %1 times").arg(requests - 1))) << lines.at(1).toStdString();
    for (const QString &line : lines)
        EXPECT_LE(line.size(), 400) << line.left(500).toStdString();

    // With a short interval the count comes when the interval is over, with
    // no further refusal.
    messages.clear();
    ASSERT_TRUE(writeFile(m_dir.filePath("x"), "outside"));
    FileServerLimits limits;
    limits.warningIntervalMs = 50;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(exchange(port, getRequest("/%2e%2e/x")).status, 404);
    EXPECT_TRUE(waitUntil([&] {
        int counted = 0;
        for (const QString &line : messages.texts(QtWarningMsg).filter(refusal)) {
            const int at = line.indexOf(" times");
            counted += at < 0 ? 1 : line.mid(refusal.size() + 1, at - refusal.size() - 1).toInt();
        }
        return counted == 3;
    })) << messages.texts(QtWarningMsg).join('\n').toStdString();
}

// When the process has no descriptor left, the server refuses nothing for
// good: it accepts again once descriptors are free, and the client that
// waited is served.
TEST_F(FileServerLimitsTest, AcceptsAgainAfterTheDescriptorsRanOut)
{
    FileServerLimits limits;
    limits.acceptRetryMs = 50;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    LogCapture messages;

    QByteArray received;
    bool closed = false;
    QTcpSocket client;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll(); });
    QObject::connect(&client, &QTcpSocket::disconnected, [&] { closed = true; });

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> spent;
    {
        // A low limit, so that running out takes few descriptors.
        const int probe = ::dup(0);
        ASSERT_GE(probe, 0);
        ::close(probe);
        rlimit low = saved;
        low.rlim_cur = rlim_t(probe + 64);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        client.connectToHost("127.0.0.1", port);
        ASSERT_TRUE(client.waitForConnected(kWaitUntilTimeoutMs));
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
            spent.push_back(fd);
        const bool failedToAccept = waitUntil([&] {
            return messages.contains(QtWarningMsg, "FileServer could not accept a connection");
        });
        for (const int fd : spent)
            ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(failedToAccept);
    }

    client.write(getRequest("/clip.mp4"));
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_TRUE(received.startsWith("HTTP/1.0 200")) << received.left(100).constData();
    EXPECT_TRUE(received.endsWith(m_clip));
}

namespace {

// This process's anonymous resident memory, in KiB.
long residentAnonKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace

// What a burst of clients made the server queue goes back to the system
// once they left, instead of staying with the process for good.
TEST_F(FileServerLimitsTest, MemoryOfABurstIsReturnedAfterIt)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer keeps freed memory for itself";
#endif
    ASSERT_TRUE(writeFile(content("video.mp4"), QByteArray(8 * 1024 * 1024, 'v')));
    const auto service = startService();
    const quint16 port = listeningPort(*service);
    const long before = residentAnonKb();
    ASSERT_GT(before, 0);

    long peak = before;
    {
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < FileServerLimits::DefaultMaxConnections; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->setReadBufferSize(16 * 1024);
            // Each a screen of its own.
            ASSERT_TRUE(clients.back()->bind(QHostAddress(QString("127.0.0.%1").arg(2 + i))));
            clients.back()->connectToHost("127.0.0.1", port);
            clients.back()->write(getRequest("/video.mp4"));
        }
        // Until every client's answer stalls with a full queue.
        qint64 lastQueued = -1;
        (void)waitUntil([&] {
            qint64 queued = 0;
            for (const QTcpSocket *socket : serverSockets(*service))
                queued += socket->bytesToWrite();
            peak = qMax(peak, residentAnonKb());
            const bool settled = queued > 0 && queued == lastQueued;
            lastQueued = queued;
            return settled && serverSockets(*service).size() == FileServerLimits::DefaultMaxConnections;
        });
    }
    ASSERT_TRUE(waitUntil([&] { return serverSockets(*service).isEmpty(); }));
    ASSERT_GT(peak - before, 8 * 1024) << "the burst queued several MiB";

    // The server hands the memory back just after the last connection ended.
    long after = 0;
    EXPECT_TRUE(waitUntil([&] {
        after = residentAnonKb();
        return after - before < (peak - before) / 3;
    })) << "before " << before << " KiB, peak " << peak << " KiB, after " << after << " KiB";
}
