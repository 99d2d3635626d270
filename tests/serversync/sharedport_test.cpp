// Requests to servers that share a port, named by host names as a device
// names its management server and its report server, over a weak uplink
// (tests/support/shapedlink.h, tests/support/hostnames.h): what one
// request's connection acknowledged is that request's progress alone, and
// a URL without a port finds its connection on the scheme's default port.
#include "serversync/knetworkaccessmanager.h"
#include "tests/support/hostnames.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopbacklisteners.h"
#include "tests/support/managerundertest.h"
#include "tests/support/shapedlink.h"
#include "tests/support/threadedhttpserver.h"

#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace {

using Answer = ThreadedHttpServer::Answer;
using Request = ThreadedHttpServer::Request;

constexpr qint64 Rate = 8 * 1024;

class SharedPort : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!shapedlink::isAvailable())
            GTEST_SKIP() << shapedlink::unavailableReason();
        if (!hostnames::isAvailable())
            GTEST_SKIP() << hostnames::unavailableReason();
        KNetworkAccessManager::setInactivityTimeout(shapedlink::InactivityMs);
        KNetworkAccessManager::setRateFloor(shapedlink::RateWindowMs, shapedlink::floorOf(Rate));
    }

    static QUrl named(const char *host, quint16 port)
    {
        QUrl url(QStringLiteral("http://%1/api/v4/screen/1").arg(QLatin1String(host)));
        if (port != 0)
            url.setPort(port);
        return url;
    }

    ManagerUnderTest manager;
};

// Which of the two servers stops taking the body: the management server's
// path dies while a report moves to the report server, or the reverse.
struct DeadPath
{
    const char *name;
    const char *deadHost;
    const char *deadAddress;
    const char *liveHost;
    const char *liveAddress;
};

void PrintTo(const DeadPath &path, std::ostream *out)
{
    *out << path.name;
}

class OneDeadPath : public SharedPort, public ::testing::WithParamInterface<DeadPath>
{
};

// The dead request ends by its own bounds while the other one still moves:
// the other's acknowledgements, on the same port, are not its progress.
TEST_P(OneDeadPath, DeadRequestEndsWhileTheOtherMoves)
{
    const DeadPath &path = GetParam();
    ThreadedHttpServer live([](const Request &) { return Answer::ok("{\"a\":1}"); });
    ASSERT_TRUE(live.listen(path.liveAddress));
    // Takes its first few KiB and then nothing: a path that died.
    ThreadedHttpServer::Reading never;
    never.slowBytes = -1;
    never.bytesPerSecond = 1;
    never.receiveBuffer = 4096;
    ThreadedHttpServer dead([](const Request &) { return Answer::ok("{\"a\":1}"); }, never);
    ASSERT_TRUE(dead.listen(path.deadAddress, live.port()));
    ASSERT_TRUE(shapedlink::shape(live.port(), Rate)) << shapedlink::unavailableReason();

    QElapsedTimer took;
    took.start();
    // Either takes the system's send buffer at once; only acknowledgements
    // tell how far it got. The live one takes 8 s to leave.
    QNetworkReply *deadReply = manager.postJson(named(path.deadHost, live.port()), QByteArray(int(8 * Rate), ' '));
    QNetworkReply *liveReply = manager.postJson(named(path.liveHost, live.port()), QByteArray(int(8 * Rate), ' '));
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.hasFinished(deadReply); }, 30000));
    const qint64 deadEndedAt = took.elapsed();
    const bool liveStillMoving = !manager.hasFinished(liveReply);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.hasFinished(liveReply); }, 30000));
    std::cout << "[ figures  ] " << path.name << ": the dead request ended after " << deadEndedAt
              << " ms, the live one after " << took.elapsed() << " ms" << std::endl;

    EXPECT_EQ(deadReply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(liveStillMoving) << "the dead request was kept alive by the live one";
    EXPECT_LE(deadEndedAt, shapedlink::InactivityMs + shapedlink::RateWindowMs + 2000);
    EXPECT_EQ(liveReply->error(), QNetworkReply::NoError) << liveReply->errorString().toStdString();
    ASSERT_EQ(live.requests().size(), 1);
    EXPECT_EQ(live.requests().at(0).bodyBytes, 8 * Rate);
}

INSTANTIATE_TEST_SUITE_P(Hosts, OneDeadPath,
                         ::testing::Values(DeadPath{"managementDies", "management.test", "127.0.0.1", "reports.test",
                                                    "127.0.0.2"},
                                           DeadPath{"reportsDie", "reports.test", "127.0.0.2", "management.test",
                                                    "127.0.0.1"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The dead request never has a connection of its own: its server at
// 127.0.0.1 completes no handshake, while the live one at 127.0.0.2 on the
// same port takes its body. A connection to another address is never the
// dead request's, though it is to the same port and moves: the dead request
// ends by its time-out while the other still moves. The dead request reads
// the connections far more often than the live one, so that it would be
// the first to see the live connection take bytes.
TEST_F(SharedPort, RequestWithoutAConnectionIsNotKeptAliveByAnotherAddress)
{
    ThreadedHttpServer live([](const Request &) { return Answer::ok("{\"a\":1}"); });
    ASSERT_TRUE(live.listen("127.0.0.2"));
    UnansweredPort dead("127.0.0.1", live.port());
    ASSERT_EQ(dead.port(), live.port());
    ASSERT_TRUE(dead.full()) << "every handshake with 127.0.0.1 completed";
    ASSERT_TRUE(shapedlink::shape(live.port(), Rate)) << shapedlink::unavailableReason();
    const auto at = [&](const char *address) {
        return QUrl(QStringLiteral("http://%1:%2/api/v4/screen/1").arg(QLatin1String(address)).arg(live.port()));
    };

    LogCapture log;
    QElapsedTimer took;
    took.start();
    // Read every 25 ms, ended after 500 ms without progress.
    KNetworkAccessManager::setRateFloor(10000, shapedlink::floorOf(Rate));
    KNetworkAccessManager::setInactivityTimeout(500);
    QNetworkReply *deadReply = manager.postJson(at("127.0.0.1"), QByteArray(int(4 * Rate), ' '));
    // Read every 500 ms; it takes 4 s to leave.
    KNetworkAccessManager::setInactivityTimeout(10000);
    QNetworkReply *liveReply = manager.postJson(at("127.0.0.2"), QByteArray(int(4 * Rate), ' '));
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.hasFinished(deadReply); }, 30000));
    const qint64 deadEndedAt = took.elapsed();
    const bool liveStillMoving = !manager.hasFinished(liveReply);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.hasFinished(liveReply); }, 30000));
    std::cout << "[ figures  ] the request without a connection ended after " << deadEndedAt
              << " ms, the live one after " << took.elapsed() << " ms" << std::endl;

    EXPECT_EQ(deadReply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(log.textsContaining(QStringLiteral("timed out in")).filter(QStringLiteral("127.0.0.1")).size(), 1);
    EXPECT_TRUE(liveStillMoving) << "the dead request was kept alive by the live one";
    EXPECT_EQ(liveReply->error(), QNetworkReply::NoError) << liveReply->errorString().toStdString();
    ASSERT_EQ(live.requests().size(), 1);
    EXPECT_EQ(live.requests().at(0).bodyBytes, 4 * Rate);
}

// "http://management.test/api/v4", as a device's settings name it: the
// connection is found on port 80, so a body that the system took whole at
// once is sent to its end as the server acknowledges it.
TEST_F(SharedPort, UrlWithoutAPortCountsItsConnectionOnTheDefaultPort)
{
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{\"a\":1}"); });
    ASSERT_TRUE(server.listen("127.0.0.1", 80)) << "port 80 is taken in the test's own network namespace";
    ASSERT_TRUE(shapedlink::shape(80, Rate)) << shapedlink::unavailableReason();

    LogCapture log;
    QNetworkReply *reply = manager.postJson(named("management.test", 0), QByteArray(int(4 * Rate), ' '));
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.hasFinished(reply); }, 30000));

    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().at(0).bodyBytes, 4 * Rate);
    EXPECT_TRUE(log.textsContaining(QStringLiteral("timed out")).isEmpty());
    EXPECT_TRUE(log.textsContaining(QStringLiteral("less than")).isEmpty());
}

} // namespace

int main(int argc, char **argv)
{
    hostnames::enterOwn("127.0.0.1 management.test\n127.0.0.2 reports.test\n");
    return shapedlink::main(argc, argv);
}
