// The daemon's RPC server on the loopback address.
#include "tests/support/logcapture.h"
#include "tests/support/fakeservicehandler.h"
#include "kivod/thriftservermixin.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

namespace {

using Server = ThriftServerMixin<FakeServiceHandler, kivara::KivoServiceProcessor>;

struct Connection
{
    explicit Connection(int port)
    {
        socket = std::make_shared<TSocket>("127.0.0.1", port);
        socket->setRecvTimeout(10000);
        socket->setSendTimeout(10000);
        transport = std::make_shared<TBufferedTransport>(socket);
        // The accept loop starts listening on its own thread shortly after
        // listen() returns.
        for (int attempt = 0;; ++attempt) {
            try {
                transport->open();
                break;
            } catch (const apache::thrift::transport::TTransportException &) {
                if (attempt == 500)
                    throw;
                QThread::msleep(10);
            }
        }
        client = std::make_unique<kivara::KivoServiceClient>(std::make_shared<TCompactProtocol>(transport));
    }
    std::shared_ptr<TSocket> socket;
    std::shared_ptr<TBufferedTransport> transport;
    std::unique_ptr<kivara::KivoServiceClient> client;
};

TEST(ThriftServerMixin, ServesTheHandlerOnLoopback)
{
    Server server;
    server.listen(QHostAddress::LocalHost, 0);
    ASSERT_GT(server.serverPort(), 0);
    Connection connection(server.serverPort());
    kivara::ProductInfo info;
    connection.client->getInfo(info);
    EXPECT_EQ(info.name, "Kettle");
    EXPECT_EQ(connection.client->getAllErrors(), 5);
    server.stop();
}

TEST(ThriftServerMixin, BusyPortThrowsAndLeavesNothingRunning)
{
    Server first;
    first.listen(QHostAddress::LocalHost, 0);
    // Only once the first server's accept loop holds the port again.
    Connection connection(first.serverPort());
    Server second;
    EXPECT_ANY_THROW(second.listen(QHostAddress::LocalHost, static_cast<quint16>(first.serverPort())));
    // stop() after a failed listen returns at once; so does the destructor.
    second.stop();
    EXPECT_NO_THROW(connection.client->heartbeat());
}

// Four workers: a fifth connection waits until one of the four goes away.
TEST(ThriftServerMixin, FifthConnectionWaitsForAFreeWorker)
{
    Server server;
    server.listen(QHostAddress::LocalHost, 0);
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Connection>(server.serverPort()));
        held.back()->client->heartbeat();
    }

    std::atomic<bool> answered {false};
    auto fifth = std::async(std::launch::async, [&] {
        Connection connection(server.serverPort());
        connection.client->heartbeat();
        answered = true;
    });
    QThread::msleep(300);
    EXPECT_FALSE(answered.load());

    held.front()->transport->close();
    ASSERT_EQ(fifth.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    fifth.get();
    EXPECT_TRUE(answered.load());
    server.stop();
}

// The accept loop listens again after the trial listen; when that fails the
// host hears of it, so that the daemon does not run on without its service.
TEST(ThriftServerMixin, FailedAcceptLoopIsLoggedAndReported)
{
    Server server;
    std::promise<std::string> failure;
    server.setAcceptLoopFailedHandler([&failure](const std::string &text) { failure.set_value(text); });
    int holder = -1;
    server.setBeforeServeHook([&server, &holder] {
        // Someone else takes the port between the trial and the real listen.
        holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(server.serverPort()));
        ::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(holder, 1);
    });
    LogCapture messages;
    server.listen(QHostAddress::LocalHost, 0);

    auto reported = failure.get_future();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(reported.get().empty());
    EXPECT_EQ(messages.count(QtCriticalMsg, QStringLiteral("WTF")), 1);
    server.stop();
    ::close(holder);
}

} // namespace
