/*
 * Connects to the utility service on the loopback address, builds the Thrift client stack over
 * that socket and returns a status code. The raw connect is done first with connectWithin, so a
 * time-out bounds it; only then is the descriptor handed to TSocket. The caller's client is left
 * unchanged on socket or connect failure, is set just before the transport opens, and is reset if
 * opening throws.
 */
#include "watchdog/utilityserviceclient.h"
#include "common/net/connectwithin.h"

#include <QDebug>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace UtilityServiceClient {

using apache::thrift::TException;
using apache::thrift::async::TConcurrentClientSyncInfo;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

int connect(quint16 port, std::shared_ptr<kivara::KivoUtilityServerConcurrentClient> &client,
            int connectTimeoutMs, int sendTimeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        qWarning() << "Could not create socket" << "-" << QString::fromLocal8Bit(std::strerror(errno));
        return kSocketFailed;
    }

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool timedOut = false;
    // timedOut separates a time-out from a connect error, so errno is read only when the time-out
    // did not fire.
    if (!connectWithin(fd, address, connectTimeoutMs, &timedOut)) {
        const QString why = timedOut ? QStringLiteral("no answer within %1 ms").arg(connectTimeoutMs)
                                     : QString::fromLocal8Bit(std::strerror(errno));
        qWarning() << "Could not connect to service" << "on 127.0.0.1 port" << port << "-" << why;
        ::close(fd);
        return kConnectFailed;
    }

    // From here the Thrift socket owns the descriptor and closes it.
    auto socket = std::make_shared<TSocket>(fd);
    // A write that cannot finish within sendTimeoutMs fails with a Thrift exception instead of
    // blocking the thread that runs the countdown.
    socket->setSendTimeout(sendTimeoutMs);
    auto transport = std::make_shared<TBufferedTransport>(socket, 512, 512);
    auto protocol = std::make_shared<TCompactProtocol>(transport);
    client = std::make_shared<kivara::KivoUtilityServerConcurrentClient>(
        protocol, std::make_shared<TConcurrentClientSyncInfo>());
    try {
        transport->open();
    } catch (const TException &e) {
        qWarning() << "ERROR: " << e.what();
        // client was already assigned above, so it is cleared here to keep a failed open from
        // leaving a client behind.
        client.reset();
        return kTransportFailed;
    }
    return kConnected;
}

} // namespace UtilityServiceClient
