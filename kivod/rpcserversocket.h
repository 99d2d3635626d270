#pragma once

#include <thrift/transport/TServerSocket.h>

#include <memory>
#include <string>

// The daemon's listening socket. Running out of descriptors (or kernel
// buffers) while accepting is a passing state: the stock socket reports it
// like a dead listener and the thread-pool server's accept loop returns,
// leaving a daemon that no longer answers. Here such a failure is logged, the
// loop pauses and goes on accepting.
class RpcServerSocket : public apache::thrift::transport::TServerSocket
{
public:
    static constexpr int kTransientPauseMs = 200;

    RpcServerSocket(const std::string &address, int port);

    // Whether an accept() failure with this errno passes by itself.
    static bool isTransientAcceptError(int error);

protected:
    std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;
};
