#pragma once

#include "schema/kivara_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace apache::thrift::server {
class TThreadPoolServer;
}

// The answers of the bare server: what the daemon answered once.
struct BareAnswers
{
    kivara::ProductInfo info;
    kivara::Content video;
    int32_t errors = 0;
};

// The answers travel to the bare server's own process in a file, in the
// service's own encoding. False, with the reason on standard error, when the
// file cannot be written or read back whole.
bool writeBareAnswers(const BareAnswers &answers, const std::string &path);
bool readBareAnswers(const std::string &path, BareAnswers &answers);

// KivoService with nothing behind it, served the way the daemon serves it:
// a thread-pool server of four workers on 127.0.0.1 with the daemon's
// transport and protocol factories and socket time-outs. Every call answers
// its fixed value, so the figures are those of Thrift and the loopback
// socket alone.
class BareServer
{
public:
    explicit BareServer(BareAnswers answers);
    ~BareServer();

    // Listens on the port and runs the accept loop on a thread of its own.
    // False when the port cannot be listened on.
    bool start(int port);
    void stop();

private:
    BareAnswers m_answers;
    std::shared_ptr<apache::thrift::server::TThreadPoolServer> m_server;
    std::thread m_acceptThread;
};
