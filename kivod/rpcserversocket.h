#pragma once

#include <thrift/transport/TServerSocket.h>

#include <chrono>
#include <memory>
#include <string>

// The daemon's listening socket. Running out of descriptors (or kernel
// buffers), a connection aborted before it was taken, a signal: such accept()
// failures pass by themselves, but the stock socket reports them like a dead
// listener and the thread-pool server's accept loop returns, leaving a daemon
// that no longer answers. Here such a failure is logged, the loop pauses and
// goes on accepting. Any other failure still ends the loop; its text stays
// for the server's host to report. Its descriptors, the accepted
// connections' too, are close-on-exec.
class RpcServerSocket : public apache::thrift::transport::TServerSocket
{
public:
    static constexpr std::chrono::milliseconds kTransientPause{200};
    // While accept() keeps failing, one warning every this many failures
    // (about every ten seconds with the usual pause), so that a lasting
    // shortage does not flood the log.
    static constexpr int kFailuresPerWarning = 50;

    RpcServerSocket(const std::string &address, int port);

    void listen() override;

    // Whether an accept() failure with this errno passes by itself.
    static bool isTransientAcceptError(int error);

    // How long the accept loop rests after a passing failure. Set it before
    // the loop runs.
    void setTransientPause(std::chrono::milliseconds pause) { m_transientPause = pause; }

    // The text of the accept failure that ended the accept loop; empty
    // while none has. Read it on the accept loop's thread once serve() has
    // returned.
    const std::string &lastFailure() const { return m_lastFailure; }

protected:
    std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;

private:
    std::chrono::milliseconds m_transientPause = kTransientPause;
    // Passing failures since the last accepted connection.
    int m_failuresInARow = 0;
    std::string m_lastFailure;
};
