// How the file server shares its connections between hosts, and how it
// ends the connections it refuses: with an answer the client can read, and
// an orderly close rather than a reset. Loopback addresses other than
// 127.0.0.1 stand for the other hosts on the shop's network.

#include "tests/support/fileserverfixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/rawexchange.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "serversync/maincomputerservice.h"

#include <QDir>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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
