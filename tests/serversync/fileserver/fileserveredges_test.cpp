// The file server against clients at the edges of TCP and HTTP: clients
// that half-close after their request, that go away mid-file, and bytes that
// can never become a request.

#include "tests/serversync/fileserver/fileserverfixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/rawexchange.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "serversync/fileserver/maincomputerservice.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/socket.h>


#include <memory>
#include <ostream>
#include <string>

namespace {

::testing::Environment *const settingsEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramTestEnvironment);

// A 64 MiB file takes a while even over loopback on a loaded machine.
constexpr int LargeFileWaitMs = 120000;

class FileServerEdgesTest : public FileServerFixture
{
protected:
    void SetUp() override
    {
        FileServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(writeFile(content("clip.mp4"), m_clip));
    }

    // A file large enough that most of it is still queued when the client's
    // end of stream reaches the server.
    void writeLargeFile()
    {
        m_large = QByteArray("0123456789abcdef").repeated(LargeSize / 16);
        ASSERT_TRUE(writeFile(content("large.bin"), m_large));
    }

    static int bodySize(const RawClient &client)
    {
        const int headEnd = client.received().indexOf("\r\n\r\n");
        return headEnd < 0 ? 0 : client.received().size() - headEnd - 4;
    }

    void expectServed(quint16 port)
    {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(getRequest("/clip.mp4"));
        EXPECT_EQ(client.waitForEnd(), RawClient::End::Orderly) << endName(client.end());
        EXPECT_EQ(client.status(), 200);
        EXPECT_TRUE(client.received().endsWith(m_clip));
    }

    static constexpr int LargeSize = 64 * 1024 * 1024;
    const QByteArray m_clip = QByteArray("video bytes ").repeated(100);
    QByteArray m_large;
};

} // namespace

// A client that shut its sending side after its GET has said all it will,
// and still reads: it gets the whole file, then the server's orderly close.
TEST_F(FileServerEdgesTest, HalfClosedClientGetsTheWholeFile)
{
    writeLargeFile();
    const auto service = startService();
    const quint16 port = listeningPort(*service);

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(getRequest("/large.bin"), true);
    EXPECT_EQ(client.waitForEnd(LargeFileWaitMs), RawClient::End::Orderly) << endName(client.end());
    EXPECT_EQ(client.status(), 200);
    EXPECT_EQ(bodySize(client), LargeSize);
    EXPECT_TRUE(client.received().endsWith(m_large.right(4096)));
    EXPECT_TRUE(waitUntil([&] { return serverConnections(*service) == 0; }));
}

// The same for a HEAD and for a refusal: the answer's head, whole, then the
// orderly close.
TEST_F(FileServerEdgesTest, HalfClosedClientGetsItsHeadAnswer)
{
    writeLargeFile();
    const auto service = startService();
    const quint16 port = listeningPort(*service);

    for (const QByteArray &request : {getRequest("/large.bin", "HEAD"), getRequest("/large.bin", "POST")}) {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(request, true);
        EXPECT_EQ(client.waitForEnd(), RawClient::End::Orderly) << request.constData() << endName(client.end());
        EXPECT_TRUE(client.hasWholeHead()) << request.constData();
        EXPECT_EQ(client.status(), request.startsWith("HEAD") ? 200 : 405);
        EXPECT_FALSE(client.received().contains("0123456789abcdef"));
    }
    EXPECT_TRUE(waitUntil([&] { return serverConnections(*service) == 0; }));
}

// What holds reading back once a head is in is the socket engine's read
// notifier, which Qt keeps among the socket's children: with this Qt it is
// there on a real connection, and off while the answer waits for the
// client. A Qt that keeps it elsewhere fails here, and the server says so
// at its first connection.
TEST_F(FileServerEdgesTest, ReadingIsHeldByTheSocketEngineReadNotifier)
{
    writeLargeFile();
    LogCapture messages;
    const auto service = startService();
    const quint16 port = listeningPort(*service);

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(getRequest("/large.bin"));
    QTcpSocket *socket = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        socket = service->findChild<QTcpSocket *>();
        return socket && socket->bytesToWrite() > 0;
    })) << "the answer waits for a client that reads nothing";
    QSocketNotifier *readNotifier = nullptr;
    for (QSocketNotifier *notifier : socket->findChildren<QSocketNotifier *>()) {
        if (notifier->type() == QSocketNotifier::Read && notifier->socket() == socket->socketDescriptor())
            readNotifier = notifier;
    }
    ASSERT_NE(readNotifier, nullptr) << "this Qt keeps no read notifier among the socket's children";
    EXPECT_FALSE(readNotifier->isEnabled()) << "reading is held while the answer goes out";
    EXPECT_FALSE(messages.contains(QtWarningMsg, "FileServer found no read notifier"));
}

namespace {

struct GoneCase
{
    const char *name;
    bool halfClosedFirst;
    // A reset (SO_LINGER of 0) rather than a close with the answer unread.
    bool reset;
};

void PrintTo(const GoneCase &c, std::ostream *out)
{
    *out << c.name;
}

class GoneMidFile : public FileServerEdgesTest, public ::testing::WithParamInterface<GoneCase>
{
};

} // namespace

// A client that goes away in the middle of a file is noticed, although the
// server no longer reads from it, and its slot is free again at once: the
// failed write ends the connection, with no linger for a client that is
// gone, so the slot is free long before the linger would end.
TEST_P(GoneMidFile, FreesItsSlot)
{
    const GoneCase &c = GetParam();
    writeLargeFile();
    FileServerLimits limits;
    limits.lingerMs = 6 * kWaitUntilTimeoutMs;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    LogCapture messages;

    {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(getRequest("/large.bin"), c.halfClosedFirst);
        ASSERT_TRUE(waitUntil([&] {
            client.pump(64 * 1024);
            return bodySize(client) >= 1024 * 1024 || client.end() != RawClient::End::Open;
        }));
        ASSERT_EQ(client.end(), RawClient::End::Open);
        if (c.reset) {
            const linger abortive{1, 0};
            ASSERT_EQ(::setsockopt(client.descriptor(), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)), 0);
        }
    }
    EXPECT_TRUE(waitUntil([&] { return serverConnections(*service) == 0; }));
    EXPECT_FALSE(messages.contains(QtWarningMsg, "FileServer closed a connection that took no data in time"))
        << "noticed by the failed write, not by the send time-out";
    expectServed(port);
}

INSTANTIATE_TEST_SUITE_P(FileServer, GoneMidFile,
                         ::testing::Values(GoneCase{"Closes", false, false}, GoneCase{"Resets", false, true},
                                           GoneCase{"HalfClosesThenCloses", true, false},
                                           GoneCase{"HalfClosesThenResets", true, true}),
                         [](const ::testing::TestParamInfo<GoneCase> &info) { return std::string(info.param.name); });

namespace {

struct NotARequestCase
{
    const char *name;
    QByteArray bytes;
};

void PrintTo(const NotARequestCase &c, std::ostream *out)
{
    *out << c.name;
}

class NotARequest : public FileServerEdgesTest, public ::testing::WithParamInterface<NotARequestCase>
{
};

QByteArray tlsClientHello()
{
    // Record header, handshake header, client version, then random bytes.
    QByteArray hello = QByteArray::fromHex("1603010200010001fc0303");
    for (int i = 0; i < 32; ++i)
        hello += char(i * 37 + 11);
    return hello;
}

} // namespace

// Bytes that cannot begin a request line are answered 400 at once, long
// before the request time-out, logged once as a malformed head and nothing
// else, and the slot is free again.
TEST_P(NotARequest, IsRefusedAtOnce)
{
    FileServerLimits limits;
    limits.requestTimeoutMs = 60000;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    LogCapture messages;

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(GetParam().bytes);
    // Well below the request time-out: an answer by that time-out would
    // come as a close without a status.
    EXPECT_EQ(client.waitForEnd(), RawClient::End::Orderly) << endName(client.end());
    EXPECT_EQ(client.status(), 400) << client.received().left(200).constData();
    EXPECT_TRUE(client.hasWholeHead());
    EXPECT_TRUE(waitUntil([&] { return serverConnections(*service) == 0; }));
    EXPECT_EQ(messages.count(QtWarningMsg, "FileServer refused a malformed request head"), 1);
    EXPECT_FALSE(messages.contains(QtWarningMsg, "FileServer refused an oversized request head"));
    expectServed(port);
}

INSTANTIATE_TEST_SUITE_P(
    FileServer, NotARequest,
    ::testing::Values(NotARequestCase{"TlsClientHello", tlsClientHello()},
                      NotARequestCase{"BinaryBytes", QByteArray("\x00\x01\x02\xff\xfe\x7f", 6)},
                      NotARequestCase{"SshBanner", "SSH-2.0-OpenSSH_9.2\r\n"},
                      NotARequestCase{"Http09RequestLine", "GET /\r\n"},
                      NotARequestCase{"Http09WithAFile", "GET /clip.mp4\r\n"},
                      NotARequestCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n"},
                      NotARequestCase{"BareLineFeedInAHeader", "GET / HTTP/1.1\r\nHost: x\n\n"},
                      NotARequestCase{"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
                      NotARequestCase{"MethodWithADigit", "GET2 / HTTP/1.1\r\n"},
                      NotARequestCase{"MethodAlone", "GET\r\n"},
                      NotARequestCase{"LeadingBlankLine", "\r\nGET / HTTP/1.1\r\n"},
                      NotARequestCase{"ControlByteInTheTarget", QByteArray("GET /a\x01 HTTP/1.1\r\n")},
                      NotARequestCase{"DeleteByteInTheTarget", QByteArray("GET /a\x7f HTTP/1.1\r\n")},
                      NotARequestCase{"NoMethod", " /clip.mp4 HTTP/1.1\r\n"},
                      // The bytes on either side of the digits.
                      NotARequestCase{"VersionPastNine", "GET / HTTP/1.:\r\n"},
                      NotARequestCase{"VersionBelowZero", "GET / HTTP/1./\r\n"},
                      NotARequestCase{"VersionALetter", "GET / HTTP/1.x\r\n"},
                      NotARequestCase{"BareCarriageReturnInAHeader", "GET / HTTP/1.1\r\nHost: x\ry\r\n"},
                      NotARequestCase{"BareCarriageReturnEndsAHeader", "GET / HTTP/1.1\r\nHost: x\rX-Next: y\r\n"}),
    [](const ::testing::TestParamInfo<NotARequestCase> &info) { return std::string(info.param.name); });

// What can still become a request is waited for: a request line that
// arrives a byte at a time, with no answer until its head is whole.
TEST_F(FileServerEdgesTest, PartsOfARequestAreWaitedFor)
{
    const auto service = startService();
    const quint16 port = listeningPort(*service);
    const QByteArray request = "get /clip.mp4 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    for (int i = 0; i + 1 < request.size(); ++i) {
        client.send(request.mid(i, 1));
        client.waitForEnd(5);
        ASSERT_EQ(client.end(), RawClient::End::Open) << "after " << request.left(i + 1).constData();
    }
    client.send(request.right(1));
    EXPECT_EQ(client.waitForEnd(), RawClient::End::Orderly);
    EXPECT_EQ(client.status(), 405) << "a lower-case method is a method, not one that is served";
}

// A reader slower than its receive buffer is long: its system offers no
// room until the reader freed much of the buffer, so for many send
// time-outs nothing is taken, while the client's system answers every probe.
// It is kept; counted in the reader's steps, a loaded machine makes the
// stalls longer in time but the window time-out is ten of them.
TEST_F(FileServerEdgesTest, ReaderSlowerThanItsBufferIsKept)
{
    constexpr int FileSize = 8 * 1024 * 1024;
    constexpr int ReceiveBuffer = 2048;
    constexpr int TickMs = 100;
    constexpr int BytesPerTick = 50;
    constexpr int Ticks = 150;
    ASSERT_TRUE(writeFile(content("video.mp4"), QByteArray(FileSize, 'v')));
    FileServerLimits limits;
    // A full buffer of this reader takes several of them.
    limits.sendTimeoutMs = 1500;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    LogCapture messages;

    RawClient client(port, "127.0.0.1", ReceiveBuffer);
    ASSERT_TRUE(client.connected());
    client.send(getRequest("/video.mp4"));
    int ticks = 0;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        client.pump(BytesPerTick);
        if (client.end() != RawClient::End::Open || serverConnections(*service) == 0 || ++ticks >= Ticks)
            loop.quit();
    });
    tick.start(TickMs);
    loop.exec();
    EXPECT_EQ(ticks, Ticks) << "dropped after " << ticks << " steps, " << client.received().size() << " bytes";
    EXPECT_EQ(client.end(), RawClient::End::Open);
    EXPECT_EQ(serverConnections(*service), 1);
    EXPECT_FALSE(messages.contains(QtWarningMsg, "FileServer closed a connection that took no data in time"));
    EXPECT_EQ(client.status(), 200);
}
