#include "kivod/rpcserversocket.h"

#include <QDebug>

#include <thrift/transport/TTransportException.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

RpcServerSocket::RpcServerSocket(const std::string &address, int port)
    : TServerSocket(address, port)
{
}

bool RpcServerSocket::isTransientAcceptError(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::shared_ptr<TTransport> RpcServerSocket::acceptImpl()
{
    errno = 0;
    try {
        return TServerSocket::acceptImpl();
    } catch (const TTransportException &e) {
        // The base class throws right after ::accept() failed; errno is
        // still the call's.
        const int error = errno;
        if (e.getType() != TTransportException::UNKNOWN || !isTransientAcceptError(error))
            throw;
        qWarning() << "RPC accept failed:" << std::strerror(error) << "- pausing and accepting again";
        std::this_thread::sleep_for(std::chrono::milliseconds(kTransientPauseMs));
        // The server's accept loop goes on after a time-out.
        throw TTransportException(TTransportException::TIMED_OUT, "accept() paused after a transient failure");
    }
}
