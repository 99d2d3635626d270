#include "watchdog/utilityserviceclient.h"

#include <QDeadlineTimer>
#include <QDebug>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace UtilityServiceClient {

using apache::thrift::TException;
using apache::thrift::async::TConcurrentClientSyncInfo;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

namespace {

// Connects the socket, giving up after timeoutMs; the socket is blocking
// again when this returns true.
bool connectWithin(int fd, const sockaddr_in &address, int timeoutMs)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS)
            return false;
        const QDeadlineTimer deadline(timeoutMs);
        pollfd entry{fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&entry, 1, static_cast<int>(deadline.remainingTime()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            qDebug() << "Connecting to the service timed out after" << timeoutMs << "ms";
            return false;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

} // namespace

int connect(quint16 port, std::shared_ptr<kivara::KivoUtilityServerConcurrentClient> &client,
            int connectTimeoutMs, int sendTimeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        qWarning() << "Could not create socket";
        return kSocketFailed;
    }

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connectWithin(fd, address, connectTimeoutMs)) {
        qWarning() << "Could not connect to service";
        ::close(fd);
        return kConnectFailed;
    }

    // From here the Thrift socket owns the descriptor and closes it.
    auto socket = std::make_shared<TSocket>(fd);
    socket->setSendTimeout(sendTimeoutMs);
    auto transport = std::make_shared<TBufferedTransport>(socket, 512, 512);
    auto protocol = std::make_shared<TCompactProtocol>(transport);
    client = std::make_shared<kivara::KivoUtilityServerConcurrentClient>(
        protocol, std::make_shared<TConcurrentClientSyncInfo>());
    try {
        transport->open();
    } catch (const TException &e) {
        qWarning() << "ERROR: " << e.what();
        client.reset();
        return kTransportFailed;
    }
    return kConnected;
}

} // namespace UtilityServiceClient
