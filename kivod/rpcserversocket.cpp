#include "kivod/rpcserversocket.h"

#include <QDebug>

#include <thrift/transport/TTransportException.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

// Thrift opens its sockets without close-on-exec; a child of the daemon
// that kept the listening socket would keep the port after the daemon's
// end and take the clients of the next one.
void keepFromChildren(THRIFT_SOCKET fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace

RpcServerSocket::RpcServerSocket(const std::string &address, int port)
    : TServerSocket(address, port)
{
    setListenCallback(keepFromChildren);
    setAcceptCallback(keepFromChildren);
}

void RpcServerSocket::listen()
{
    TServerSocket::listen();
    // The descriptor that interrupts the accepted connections, shared with
    // each of them.
    if (pChildInterruptSockReader_)
        keepFromChildren(*pChildInterruptSockReader_);
}

bool RpcServerSocket::isTransientAcceptError(int error)
{
    switch (error) {
    // Out of descriptors or memory: frees up once connections close.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // The one connection went wrong before it was taken; the listener is fine.
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPERM:
    // Linux passes pending network errors of the new connection on through
    // accept(); accept(2) asks to retry on these.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

std::shared_ptr<TTransport> RpcServerSocket::acceptImpl()
{
    errno = 0;
    try {
        std::shared_ptr<TTransport> client = TServerSocket::acceptImpl();
        m_failuresInARow = 0;
        return client;
    } catch (const TTransportException &e) {
        // The base class throws right after ::poll() or ::accept() failed;
        // errno is still the call's (the exception keeps only its text).
        const int error = errno;
        if (e.getType() != TTransportException::UNKNOWN || !isTransientAcceptError(error)) {
            m_lastFailure = e.what();
            throw;
        }
        if (m_failuresInARow++ % kFailuresPerWarning == 0) {
            qWarning() << "RPC accept failed:" << std::strerror(error) << "- pausing and accepting again"
                       << "(failures in a row:" << m_failuresInARow << ")";
        }
        std::this_thread::sleep_for(m_transientPause);
        // The server's accept loop goes on after a time-out.
        throw TTransportException(TTransportException::TIMED_OUT, "accept() paused after a transient failure");
    }
}
