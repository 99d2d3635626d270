// How the file server shares its connections between hosts, and how it
// ends the connections it refuses: with an answer the client can read, and
// an orderly close rather than a reset. Loopback addresses other than
// 127.0.0.1 stand for the other hosts on the shop's network.

#include "tests/serversync/fileserver/fileserverfixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/rawexchange.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "serversync/fileserver/maincomputerservice.h"

#include <QDir>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

::testing::Environment *const settingsEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramTestEnvironment);

class FileServerPeersTest : public FileServerFixture
{
protected:
    void SetUp() override
    {
        FileServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(writeFile(m_content + "/clip.mp4", m_clip));
    }

    // Connections from `from` that send nothing and hold their slot; they
    // stay until `held` is cleared.
    void hold(quint16 port, const char *from, int count)
    {
        for (int i = 0; i < count; ++i) {
            m_held.push_back(std::make_unique<RawClient>(port, from));
            ASSERT_TRUE(m_held.back()->connected()) << from;
        }
    }

    // A GET from `from`, read to its end.
    std::unique_ptr<RawClient> get(quint16 port, const char *from)
    {
        auto client = std::make_unique<RawClient>(port, from);
        EXPECT_TRUE(client->connected()) << from;
        client->send(getRequest("/clip.mp4"));
        EXPECT_EQ(client->waitForEnd(), RawClient::End::Orderly) << from << ": " << endName(client->end());
        return client;
    }

    std::vector<std::unique_ptr<RawClient>> m_held;
    const QByteArray m_clip = QByteArray("video bytes ").repeated(100);
};

} // namespace

// One host that holds its share of the connections is refused any further
// one with 503, and the other hosts are served meanwhile; once the host
// gives one up, it is served again.
TEST_F(FileServerPeersTest, OneAddressHoldsAtMostItsShare)
{
    const auto service = startService();
    const quint16 port = listeningPort(*service);
    const int share = FileServerLimits::DefaultMaxConnectionsPerAddress;
    ASSERT_LT(share, FileServerLimits::DefaultMaxConnections);
    LogCapture messages;

    hold(port, "127.0.0.2", share);
    ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == share; }));

    {
        const auto refused = get(port, "127.0.0.2");
        EXPECT_EQ(refused->status(), 503);
        EXPECT_TRUE(refused->hasWholeHead());
        EXPECT_TRUE(messages.contains(QtWarningMsg, "FileServer refused a connection over its bound per address"));
    }

    for (const char *other : {"127.0.0.3", "127.0.0.1"}) {
        const auto served = get(port, other);
        EXPECT_EQ(served->status(), 200) << other;
        EXPECT_TRUE(served->received().endsWith(m_clip)) << other;
    }

    m_held.pop_back();
    ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == share - 1; }));
    const auto again = get(port, "127.0.0.2");
    EXPECT_EQ(again->status(), 200);
    EXPECT_TRUE(again->received().endsWith(m_clip));
}

// Hosts that each hold their share still fill the total bound together;
// the total bound holds against them as before.
TEST_F(FileServerPeersTest, ManyHostsTogetherReachTheTotalBound)
{
    FileServerLimits limits;
    limits.maxConnections = 6;
    limits.maxConnectionsPerAddress = 2;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);

    for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        hold(port, from, limits.maxConnectionsPerAddress);
    ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == limits.maxConnections; }));
    EXPECT_EQ(get(port, "127.0.0.5")->status(), 503);
    // The refusal's own wait for its client ends once the client has gone.
    EXPECT_TRUE(waitUntil([&] { return serverConnections(*service) <= limits.maxConnections; }));
}

namespace {

struct RefusalCase
{
    const char *name;
    QByteArray request;
    int status;
    // What holds the slots before the request: none, every slot (from
    // 127.0.0.3), or the share of the request's own address.
    enum Holding { Nothing, AllSlots, OwnShare } holding = Nothing;
};

void PrintTo(const RefusalCase &c, std::ostream *out)
{
    *out << c.name;
}

class Refusals : public FileServerPeersTest, public ::testing::WithParamInterface<RefusalCase>
{
};

QByteArray withBody(const QByteArray &head, int bodySize)
{
    return head + "Content-Length: " + QByteArray::number(bodySize) + "\r\n\r\n" + QByteArray(bodySize, 'b');
}

} // namespace

// A client that sent more than the server reads before its refusal still
// reads the whole answer, and the connection ends in order: a close with
// the client's bytes unread would reset it and could take the answer along.
TEST_P(Refusals, ArriveAsAnswers)
{
    const RefusalCase &c = GetParam();
    FileServerLimits limits;
    if (c.holding == RefusalCase::AllSlots)
        limits.maxConnections = 2;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    if (c.holding == RefusalCase::AllSlots)
        hold(port, "127.0.0.3", limits.maxConnections);
    if (c.holding == RefusalCase::OwnShare)
        hold(port, "127.0.0.2", limits.maxConnectionsPerAddress);
    ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == int(m_held.size()); }));

    RawClient client(port, "127.0.0.2");
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    EXPECT_EQ(client.waitForEnd(), RawClient::End::Orderly) << endName(client.end());
    EXPECT_EQ(client.status(), c.status) << client.received().left(200).constData();
    EXPECT_TRUE(client.hasWholeHead()) << client.received().left(200).constData();

    // What the refusal waited for ends with the client.
    m_held.clear();
    EXPECT_TRUE(waitUntil([&] { return serverConnections(*service) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    FileServer, Refusals,
    ::testing::Values(
        RefusalCase{"OversizedHead", "GET /clip.mp4 HTTP/1.1\r\nX: " + QByteArray(40 * 1024, 'a'), 431},
        RefusalCase{"LongRequestLine", "GET /" + QByteArray(40 * 1024, 'a'), 414},
        RefusalCase{"MalformedHeadAndMore", "X\r\n\r\n" + QByteArray(40 * 1024, 'x'), 400},
        RefusalCase{"MethodWithABody", withBody("POST /clip.mp4 HTTP/1.1\r\n", 40 * 1024), 405},
        RefusalCase{"MissingFileWithABody", withBody("GET /missing.mp4 HTTP/1.1\r\n", 40 * 1024), 404},
        RefusalCase{"OverTheTotalBound", withBody("POST /clip.mp4 HTTP/1.1\r\n", 40 * 1024), 503,
                    RefusalCase::AllSlots},
        RefusalCase{"OverTheShareOfTheAddress", getRequest("/clip.mp4"), 503, RefusalCase::OwnShare}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// Refused connections wait for their clients within bounds: a client that
// keeps sending is closed after the linger's bytes, one that neither sends
// nor closes after the linger's time, and only a few refusals wait at once.
TEST_F(FileServerPeersTest, RefusalsWaitWithinBounds)
{
    FileServerLimits limits;
    limits.maxConnections = 1;
    limits.lingerMs = 60 * 60 * 1000;
    limits.maxLingeringRefusals = 2;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    hold(port, "127.0.0.3", 1);
    ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == 1; }));

    // The pool of waiting refusals fills, and the next refusal is closed
    // at once whatever its client does.
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < limits.maxLingeringRefusals; ++i) {
        waiting.push_back(std::make_unique<RawClient>(port, "127.0.0.2"));
        waiting.back()->send(getRequest("/clip.mp4"));
    }
    ASSERT_TRUE(waitUntil([&] {
        return serverConnections(*service) == 1 + limits.maxLingeringRefusals;
    }));
    RawClient beyond(port, "127.0.0.4");
    EXPECT_NE(beyond.waitForEnd(), RawClient::End::Open);
    EXPECT_EQ(serverConnections(*service), 1 + limits.maxLingeringRefusals);

    // One that goes on sending is closed after the linger's bytes.
    waiting.front()->send(QByteArray(4 * FileServerLimits::DefaultLingerBytes, 'x'));
    EXPECT_TRUE(waitUntil([&] {
        waiting.front()->pump();
        return serverConnections(*service) == limits.maxLingeringRefusals;
    }));
}

// With the linger's time short, a refused client that neither sends nor
// closes does not keep its descriptor.
TEST_F(FileServerPeersTest, RefusalsWaitNoLongerThanTheLinger)
{
    FileServerLimits limits;
    limits.maxConnections = 1;
    limits.lingerMs = 100;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    hold(port, "127.0.0.3", 1);
    ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == 1; }));

    RawClient refused(port, "127.0.0.2");
    refused.send(getRequest("/clip.mp4"));
    ASSERT_EQ(refused.waitForEnd(), RawClient::End::Orderly);
    EXPECT_EQ(refused.status(), 503);
    // The client keeps its end open; the server gives its own up.
    EXPECT_TRUE(waitUntil([&] { return serverConnections(*service) == 1; }));
}

// Refusals that end in order are bounded by how many wait at once, not by
// how many there ever were: refusals spread over the server's life, each
// after the one before has finished, all arrive as answers with an orderly
// close, never as resets.
TEST_F(FileServerPeersTest, EveryRefusalInTurnEndsInOrder)
{
    FileServerLimits limits;
    limits.maxConnections = 1;
    limits.lingerMs = 100;
    limits.maxLingeringRefusals = 2;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    hold(port, "127.0.0.3", 1);
    ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == 1; }));

    for (int i = 0; i < 4 * FileServerLimits::DefaultMaxLingeringRefusals; ++i) {
        {
            RawClient refused(port, "127.0.0.2");
            ASSERT_TRUE(refused.connected());
            // A request the server never reads: were the connection closed
            // straight away, the unread bytes would reset it.
            refused.send(getRequest("/clip.mp4"));
            EXPECT_EQ(refused.waitForEnd(), RawClient::End::Orderly)
                << "refusal " << i << ": " << endName(refused.end());
            EXPECT_EQ(refused.status(), 503) << "refusal " << i;
        }
        ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == 1; })) << "refusal " << i << " ended";
    }
}

namespace {

struct DrainCase
{
    const char *name;
    // Refused over the total bound, or answered.
    bool refused;
};

void PrintTo(const DrainCase &c, std::ostream *out)
{
    *out << c.name;
}

class Draining : public FileServerPeersTest, public ::testing::WithParamInterface<DrainCase>
{
};

// Bytes waiting for the server on its own side of this connection.
int unreadByServer(const MainComputerService &service, quint16 clientPort)
{
    for (const QTcpSocket *socket : service.findChildren<QTcpSocket *>()) {
        if (socket->peerPort() != clientPort)
            continue;
        int queued = 0;
        if (::ioctl(int(socket->socketDescriptor()), FIONREAD, &queued) != 0)
            return -1;
        return queued + int(socket->bytesAvailable());
    }
    return -1;
}

// What the client sends after the server's half-close, which RawClient
// takes for the end of its exchange.
bool sendMore(const RawClient &client, int bytes)
{
    const QByteArray data(bytes, 'x');
    return ::send(client.descriptor(), data.constData(), size_t(data.size()), MSG_NOSIGNAL) == data.size();
}

quint16 localPort(const RawClient &client)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(client.descriptor(), reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

} // namespace

// A client that keeps sending after its answer is closed once the linger's
// bytes are read, however long the linger's time: counted in the bytes the
// server took, not in time.
TEST_P(Draining, EndsAfterTheLingerBytes)
{
    const DrainCase &c = GetParam();
    FileServerLimits limits;
    limits.lingerMs = 60 * 1000;
    limits.lingerBytes = 32 * 1024;
    limits.requestTimeoutMs = 60 * 1000;
    limits.sendTimeoutMs = 60 * 1000;
    if (c.refused)
        limits.maxConnections = 1;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);
    if (c.refused) {
        hold(port, "127.0.0.3", 1);
        ASSERT_TRUE(waitUntil([&] { return serverConnections(*service) == 1; }));
    }
    const int others = serverConnections(*service);

    RawClient client(port, "127.0.0.2");
    ASSERT_TRUE(client.connected());
    client.send(getRequest("/clip.mp4"));
    ASSERT_EQ(client.waitForEnd(), RawClient::End::Orderly) << "the answer, then the server's half-close";
    ASSERT_EQ(client.status(), c.refused ? 503 : 200);
    const quint16 clientPort = localPort(client);

    // Short of the bound, in steps the server takes in full: it stays.
    const int step = 4 * 1024;
    int drained = 0;
    while (drained + step < limits.lingerBytes) {
        ASSERT_TRUE(sendMore(client, step));
        ASSERT_TRUE(waitUntil([&] {
            return unreadByServer(*service, clientPort) == 0;
        })) << "after " << drained << " bytes";
        drained += step;
        ASSERT_EQ(serverConnections(*service), others + 1) << "closed after " << drained << " of "
                                                           << limits.lingerBytes << " bytes";
    }
    // The step past the bound ends it.
    ASSERT_TRUE(sendMore(client, 2 * step));
    EXPECT_TRUE(waitUntil([&] { return serverConnections(*service) == others; }))
        << "still open after " << drained + 2 * step << " bytes";
}

INSTANTIATE_TEST_SUITE_P(FileServer, Draining,
                         ::testing::Values(DrainCase{"Refusal", true}, DrainCase{"Answer", false}),
                         [](const ::testing::TestParamInfo<DrainCase> &info) { return std::string(info.param.name); });
