/*
 * Writes the fixed answers to a file in compact-protocol bytes, reads them back, and serves them
 * from a Thrift thread-pool server. writeBareAnswers encodes the product info, the video and the
 * error count in that order, and readBareAnswers decodes them in the same order. BareServer::start
 * builds the worker pool and checks that the loopback socket can listen. It then runs serve() on a
 * thread of its own. stop ends serve(), joins that thread and drops the server, and the destructor
 * calls stop.
 */
#include "bench/rpc/bareserver.h"

#include "schema/KivoService.h"
#include "schema/rpcfactories.h"

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>

namespace {

// The daemon's figures (ThriftServerMixin): four workers, 10 s socket
// time-outs.
constexpr int kWorkerCount = 4;
constexpr int kSocketTimeoutMs = 10000;

// Each overridden call copies its stored answer, so every call of one kind returns the same value.
// Calls not overridden here fall to KivoServiceNull.
class FixedAnswerHandler : public kivara::KivoServiceNull
{
public:
    explicit FixedAnswerHandler(const BareAnswers &answers) : m_answers(answers) {}

    void getInfo(kivara::ProductInfo &result) override { result = m_answers.info; }
    void nextVideo(kivara::Content &result) override { result = m_answers.video; }
    int32_t getAllErrors() override { return m_answers.errors; }
    void heartbeat() override {}

private:
    // Refers to BareServer::m_answers. Because stop, which the destructor also runs, drops the
    // server before that member is destroyed, the reference does not outlive it.
    const BareAnswers &m_answers;
};

} // namespace

bool writeBareAnswers(const BareAnswers &answers, const std::string &path)
{
    using namespace apache::thrift;
    auto buffer = std::make_shared<transport::TMemoryBuffer>();
    protocol::TCompactProtocol protocol(buffer);
    answers.info.write(&protocol);
    answers.video.write(&protocol);
    protocol.writeI32(answers.errors);

    // trunc keeps bytes of a longer earlier file from trailing the new answers, which
    // readBareAnswers would reject.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = buffer->getBufferAsString();
    file.write(bytes.data(), std::streamsize(bytes.size()));
    // The stream state is checked only after close, so a failed flush on close also counts as a
    // failure.
    file.close();
    if (!file) {
        std::fprintf(stderr, "bare server: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool readBareAnswers(const std::string &path, BareAnswers &answers)
{
    using namespace apache::thrift;
    std::ifstream file(path, std::ios::binary);
    // A file that could not be opened has failbit set without eofbit, so the check below reports
    // it instead of decoding an empty string.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
        std::fprintf(stderr, "bare server: cannot read %s\n", path.c_str());
        return false;
    }
    try {
        // The buffer reads from bytes, which stays in scope for every read below.
        auto buffer = std::make_shared<transport::TMemoryBuffer>(reinterpret_cast<uint8_t *>(bytes.data()),
                                                                 uint32_t(bytes.size()));
        protocol::TCompactProtocol protocol(buffer);
        answers.info.read(&protocol);
        answers.video.read(&protocol);
        protocol.readI32(answers.errors);
        // Leftover bytes mean the file was not written by writeBareAnswers in this layout, even
        // though its first fields decoded.
        if (buffer->available_read() != 0) {
            std::fprintf(stderr, "bare server: %s holds more than the answers\n", path.c_str());
            return false;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bare server: %s is not a set of answers: %s\n", path.c_str(), e.what());
        return false;
    }
    return true;
}

BareServer::BareServer(BareAnswers answers) : m_answers(std::move(answers)) {}

BareServer::~BareServer()
{
    stop();
}

bool BareServer::start(int port)
{
    using namespace apache::thrift;

    auto threadManager = concurrency::ThreadManager::newSimpleThreadManager(kWorkerCount, 0);
    threadManager->threadFactory(std::make_shared<concurrency::ThreadFactory>());
    // The pool is started before the server is built because the server hands connections to it.
    threadManager->start();

    auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", port);
    socket->setSendTimeout(kSocketTimeoutMs);
    socket->setRecvTimeout(kSocketTimeoutMs);
    try {
        // Listening once here makes a busy port fail start() with false. Otherwise the failure
        // would surface only in the accept thread after start had returned true. serve() opens the
        // socket again itself.
        socket->listen();
        socket->close();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bare server: cannot listen on port %d: %s\n", port, e.what());
        // Stops the already started pool so its workers do not outlive a failed start.
        threadManager->stop();
        return false;
    }

    m_server = std::make_shared<server::TThreadPoolServer>(
        std::make_shared<kivara::KivoServiceProcessor>(std::make_shared<FixedAnswerHandler>(m_answers)), socket,
        std::make_shared<kivara::MessageBufferedTransportFactory>(), kivara::createServerProtocolFactory(),
        threadManager);
    m_acceptThread = std::thread([server = m_server] {
        try {
            server->serve();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bare server: accept loop ended: %s\n", e.what());
        }
    });
    return true;
}

void BareServer::stop()
{
    // There is no server after a failed start or an earlier stop, so calling stop again, or from
    // the destructor, does nothing.
    if (!m_server)
        return;
    try {
        // Ends the accept loop so the join below returns.
        m_server->stop();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bare server: stop failed: %s\n", e.what());
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    m_server.reset();
}
