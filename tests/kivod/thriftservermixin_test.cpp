// The daemon's RPC server on the loopback address.
#include "tests/support/logcapture.h"
#include "tests/support/fakeservicehandler.h"
#include "tests/support/rpcconnection.h"
#include "tests/support/waituntil.h"
#include "tests/kivod/descriptorhog.h"
#include "kivod/thriftservermixin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QThread>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Server = ThriftServerMixin<FakeServiceHandler, kivara::KivoServiceProcessor>;

constexpr std::chrono::seconds kServingTimeout(20);

TEST(ThriftServerMixin, ServesTheHandlerOnLoopback)
{
    Server server;
    server.listen(QHostAddress::LocalHost, 0);
    ASSERT_GT(server.serverPort(), 0);
    ASSERT_TRUE(server.waitUntilServing(kServingTimeout));
    RpcConnection connection(server.serverPort());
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
    ASSERT_TRUE(first.waitUntilServing(kServingTimeout));
    RpcConnection connection(first.serverPort());
    Server second;
    EXPECT_ANY_THROW(second.listen(QHostAddress::LocalHost, static_cast<quint16>(first.serverPort())));
    // stop() after a failed listen returns at once; so does the destructor.
    second.stop();
    EXPECT_NO_THROW(connection.client->heartbeat());
}

// A stop (SIGTERM during start-up) may come before the accept loop has
// begun to listen; it must end the loop all the same.
TEST(ThriftServerMixin, StopRightAfterListenEndsTheAcceptLoop)
{
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future();
    // Detached, so that a stop that hangs fails the test instead of holding it.
    std::thread([done] {
        for (int round = 0; round < 50; ++round) {
            Server server;
            server.listen(QHostAddress::LocalHost, 0);
            server.stop();
        }
        done->set_value();
    }).detach();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "stop() never returned";
}

// Four workers: a fifth connection waits until one of the four goes away.
TEST(ThriftServerMixin, FifthConnectionWaitsForAFreeWorker)
{
    Server server;
    server.listen(QHostAddress::LocalHost, 0);
    ASSERT_TRUE(server.waitUntilServing(kServingTimeout));
    std::vector<std::unique_ptr<RpcConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RpcConnection>(server.serverPort()));
        held.back()->client->heartbeat();
    }

    std::atomic<bool> answered {false};
    auto fifth = std::async(std::launch::async, [&] {
        RpcConnection connection(server.serverPort());
        connection.client->heartbeat();
        answered = true;
    });
    QThread::msleep(300);
    EXPECT_FALSE(answered.load());

    held.front()->close();
    ASSERT_EQ(fifth.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    fifth.get();
    EXPECT_TRUE(answered.load());
    server.stop();
}

// What a worker thread keeps of its own (the daemon's handler: a store
// connection) is cleaned up as the thread ends. That clean-up is made slow
// here; stop() must return only after it, or the process may go on to tear
// down what the clean-up still uses.
std::atomic<int> g_armedWorkers{0};
std::atomic<int> g_cleanedWorkers{0};

struct WorkerCleanUp
{
    static constexpr std::chrono::milliseconds kDuration{300};

    ~WorkerCleanUp()
    {
        if (!armed)
            return;
        std::this_thread::sleep_for(kDuration);
        ++g_cleanedWorkers;
    }

    bool armed = false;
};

thread_local WorkerCleanUp t_workerCleanUp;

class CleanUpHandler : public FakeServiceHandler
{
public:
    void heartbeat() override
    {
        if (!t_workerCleanUp.armed) {
            t_workerCleanUp.armed = true;
            ++g_armedWorkers;
        }
        FakeServiceHandler::heartbeat();
    }
};

TEST(ThriftServerMixin, StopReturnsAfterTheWorkersThreadCleanUp)
{
    using CleanUpServer = ThriftServerMixin<CleanUpHandler, kivara::KivoServiceProcessor>;
    CleanUpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    ASSERT_TRUE(server.waitUntilServing(kServingTimeout));
    {
        // Held open together: each is served by a worker of its own.
        std::vector<std::unique_ptr<RpcConnection>> held;
        for (int i = 0; i < CleanUpServer::kWorkerCount; ++i) {
            held.push_back(std::make_unique<RpcConnection>(server.serverPort()));
            held.back()->client->heartbeat();
        }
    }
    EXPECT_EQ(g_armedWorkers.load(), CleanUpServer::kWorkerCount);
    server.stop();
    EXPECT_EQ(g_cleanedWorkers.load(), g_armedWorkers.load());
}

// A client comes while the process has no descriptor left: the accept loop
// says so, rests, and serves the client once descriptors are free again.
TEST(ThriftServerMixin, RunningOutOfDescriptorsPausesTheAcceptLoop)
{
    Server server;
    server.setTransientAcceptPause(std::chrono::milliseconds(20));
    server.listen(QHostAddress::LocalHost, 0);
    ASSERT_TRUE(server.waitUntilServing(kServingTimeout));
    LogCapture messages;
    // The client's descriptor is taken before they run out.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    {
        DescriptorHog hog(client);
        ASSERT_EQ(hog.lastError(), EMFILE);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(server.serverPort()));
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        const auto warned = [&] {
            return messages.contains(QtWarningMsg, {QStringLiteral("RPC accept failed"), QStringLiteral("Too many open files")});
        };
        ASSERT_TRUE(waitUntil(warned));
    }

    using namespace apache::thrift;
    auto socket = std::make_shared<transport::TSocket>(client);
    socket->setRecvTimeout(RpcConnection::kSocketTimeoutMs);
    auto transport = std::make_shared<transport::TBufferedTransport>(socket);
    kivara::KivoServiceClient rpc(std::make_shared<protocol::TCompactProtocol>(transport));
    EXPECT_EQ(rpc.getAllErrors(), 5);
    EXPECT_TRUE(messages.texts(QtCriticalMsg).isEmpty()) << messages.texts(QtCriticalMsg).join('\n').toStdString();
    EXPECT_TRUE(server.waitUntilServing(kServingTimeout));
    transport->close();
    server.stop();
}

// The threads of this process.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// The accept loop listens again after the trial listen; when that fails the
// host hears of it, so that the daemon does not run on without its service.
// serve() then threw, and did not stop the workers as it does when it
// returns: stop() does.
TEST(ThriftServerMixin, FailedAcceptLoopIsLoggedAndReported)
{
    const int threadsBefore = threadCount();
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
    // Nobody waits for a loop that has ended.
    EXPECT_FALSE(server.waitUntilServing(kServingTimeout));
    server.stop();
    // A joined thread may show in the list a moment longer (and one of an
    // earlier test may end meanwhile).
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }, 5000))
            << threadCount() - threadsBefore << " threads left after stop()";
    ::close(holder);
}

} // namespace
