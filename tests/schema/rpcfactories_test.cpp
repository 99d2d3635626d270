// The transport and protocol factories of the daemon's server.
#include "schema/KivoService.h"
#include "tests/support/fakeservicehandler.h"
#include "schema/rpcfactories.h"
#include "tests/schema/wiretestutil.h"
#include "tests/support/servingsignal.h"

#include <thrift/TConfiguration.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kivara;
using apache::thrift::TConfiguration;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::server::TSimpleServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;

namespace {

// A server on 127.0.0.1 and a free port, with the daemon's factories.
class LoopbackServer
{
public:
    // Binds port 0 so that the system chooses a free port, then runs serve() on its own thread.
    // The constructor waits on the serving signal before returning, so the tests do not connect
    // before the server is serving.
    explicit LoopbackServer(std::shared_ptr<TConfiguration> config)
    {
        m_socket = std::make_shared<TServerSocket>("127.0.0.1", 0);
        m_server = std::make_shared<TSimpleServer>(
            std::make_shared<KivoServiceProcessor>(handler),
            m_socket,
            std::make_shared<MessageBufferedTransportFactory>(config),
            createServerProtocolFactory());
        m_server->setServerEventHandler(m_serving);
        m_thread = std::thread([this] { m_server->serve(); });
        EXPECT_TRUE(m_serving->wait());
    }
    // stop() makes serve() return on its thread, so join() does not block forever.
    ~LoopbackServer()
    {
        m_server->stop();
        m_thread.join();
    }
    // Meaningful only after the constructor's wait; the test checks that it is above zero before
    // connecting.
    int port() const { return m_socket->getPort(); }

    // Public so that tests can count the calls the server's processor passed on.
    std::shared_ptr<FakeServiceHandler> handler = std::make_shared<FakeServiceHandler>();

private:
    std::shared_ptr<TServerSocket> m_socket;
    std::shared_ptr<TSimpleServer> m_server;
    std::shared_ptr<ServingSignal> m_serving = std::make_shared<ServingSignal>();
    std::thread m_thread;
};

TEST(ServerTransport, LongLivedConnectionOutlastsTheMessageBudget)
{
    // 2000 heartbeats are ~28 KB, far over a 1 KB budget, but each message
    // stays far below it.
    auto config = std::make_shared<TConfiguration>(1024);
    LoopbackServer server(config);
    ASSERT_GT(server.port(), 0);

    auto socket = std::make_shared<TSocket>("127.0.0.1", server.port());
    // Bounded timeouts turn a hung server into a failed call instead of a test that never ends.
    socket->setRecvTimeout(10000);
    socket->setSendTimeout(10000);
    auto transport = std::make_shared<TBufferedTransport>(socket);
    transport->open();
    // A synchronous client: each heartbeat waits for its reply, so the 2000 calls cross the
    // connection one after another.
    KivoServiceClient client(std::make_shared<TCompactProtocol>(transport));
    int served = 0;
    for (int i = 0; i < 2000; ++i) {
        client.heartbeat();
        ++served;
    }
    EXPECT_EQ(served, 2000);
    // The handler saw every call, so none was dropped once the connection's total passed the
    // budget.
    EXPECT_EQ(server.handler->calls.size(), 2000u);
    transport->close();
}

struct OversizedCase
{
    const char *name;
    std::string bytes;
};

void PrintTo(const OversizedCase &c, std::ostream *os) { *os << c.name; }

class ServerProtocolLimits : public ::testing::TestWithParam<OversizedCase>
{
};

// Announcements far beyond the limits are refused before any allocation.
TEST_P(ServerProtocolLimits, RefusesOversized)
{
    // The oversized bytes go straight into a memory buffer and are read through the server's
    // protocol factory; the answer side is a throwaway buffer.
    auto buffer = std::make_shared<TMemoryBuffer>();
    buffer->write(reinterpret_cast<const uint8_t *>(GetParam().bytes.data()),
                  static_cast<uint32_t>(GetParam().bytes.size()));
    auto protocol = createServerProtocolFactory()->getProtocol(buffer);
    KivoServiceProcessor processor(std::make_shared<FakeServiceHandler>());
    try {
        processor.process(protocol, std::make_shared<TCompactProtocol>(std::make_shared<TMemoryBuffer>()),
                          nullptr);
        FAIL() << "an oversized frame was accepted";
    } catch (const TProtocolException &e) {
        // SIZE_LIMIT shows the refusal came from the announced size, not from running out of
        // bytes.
        EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
    }
}

// Each input holds only a header or a container prefix, with no body behind it, so the limit has
// to trip on the announced size itself.
INSTANTIATE_TEST_SUITE_P(
    Schema, ServerProtocolLimits,
    ::testing::Values(
        // CALL header whose method name claims 2^31-1 bytes
        OversizedCase{"methodName", std::string("\x82\x21\x00\xff\xff\xff\xff\x07", 8)},
        // a heartbeat whose argument body holds a list said to have two
        // million strings
        OversizedCase{"container",
                      std::string("\x82\x21\x00\x09", 4) + "heartbeat" +
                          std::string("\x19\xf8\x80\x89\x7a", 5)}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
