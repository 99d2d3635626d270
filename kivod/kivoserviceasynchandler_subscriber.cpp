// The one subscriber and its callbacks.
//
// A local program that subscribes serves KivoClient on a port of its own;
// the daemon connects back to it and sends oneway calls. The callback client
// is replaced on pool threads and used on the main and "updater" threads:
// every reader copies the reference under the client lock and sends through
// the copy after releasing it, so the lock is never held across a connect, a
// send or a signal.

#include "kivod/kivoserviceasynchandler.h"
#include "common/net/connectwithin.h"

#include "connectivity/connectivitymanager.h"
#include "common/report/raven.h"

#include <QDebug>
#include <QThreadPool>

#include <thrift/Thrift.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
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

using apache::thrift::TException;

namespace {

// The culprit's file in error reports: the same short name wherever the
// code is built.
const char kSourceFile[] = "kivoserviceasynchandler";


} // namespace

void KivoServiceAsyncHandler::subscribe(const int32_t port, const kivara::KivoClientType::type clientType)
{
    // The settings application comes to change what the waiting update
    // would need; the wait ends without rescheduling, so a slot that is
    // still due is requested again by the next tick.
    if (clientType == kivara::KivoClientType::SETTINGS && m_waitingForNetwork.exchange(false))
        m_connectivityManager->cancel();

    QThreadPool::globalInstance()->start([this, port] { subscribeSync(port); });
    m_dataManager->recordEvent(kivara::EventType::OPEN, 0);
}

void KivoServiceAsyncHandler::unsubscribe(const int32_t port, const bool runScreensaver)
{
    Q_UNUSED(runScreensaver)
    QThreadPool::globalInstance()->start([this, port] { unsubscribeSync(port); });
    m_dataManager->recordEvent(kivara::EventType::CLOSE, 0);
}

void KivoServiceAsyncHandler::subscribeSync(int32_t port)
{
    using namespace apache::thrift;

    qDebug() << "subscribe" << port;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qWarning() << "Could not create socket" << "for the subscriber on port" << port << "-"
                   << QString::fromLocal8Bit(std::strerror(errno)) << "- it gets no callbacks";
        qapp_raven(Raven::Error, Raven::locationInfo(kSourceFile, "subscribeSync", __LINE__))
                << QStringLiteral("Could not create socket") << Raven::send;
        return;
    }

    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFFu));
    bool timedOut = false;
    if (!connectWithin(fd, address, kCallbackConnectTimeoutMs, &timedOut)) {
        const QString why = timedOut
                ? QStringLiteral("no answer within %1 ms").arg(kCallbackConnectTimeoutMs)
                : QString::fromLocal8Bit(std::strerror(errno));
        qWarning() << "Could not connect to client" << "on 127.0.0.1 port" << (static_cast<uint32_t>(port) & 0xFFFFu)
                   << "-" << why << "- it gets no callbacks";
        qapp_raven(Raven::Error, Raven::locationInfo(kSourceFile, "subscribeSync", __LINE__))
                << QStringLiteral("Could not connect to client") << Raven::send;
        ::close(fd);
        return;
    }

    // The socket takes the descriptor over and closes it with the client.
    auto socket = std::make_shared<transport::TSocket>(fd);
    socket->setSendTimeout(kCallbackSendTimeoutMs);
    auto transport = std::make_shared<transport::TBufferedTransport>(socket, kCallbackBufferSize,
                                                                     kCallbackBufferSize);
    auto protocol = std::make_shared<protocol::TCompactProtocol>(transport);
    auto client = std::make_shared<CallbackClient>(protocol,
                                                   std::make_shared<async::TConcurrentClientSyncInfo>());

    std::shared_ptr<CallbackClient> previous;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        previous.swap(m_client);
        m_client = client;
    }
    // The previous subscriber's connection closes here, outside the lock,
    // unless a sender still holds a copy.
    previous.reset();

    try {
        transport->open();
    } catch (const TException &e) {
        qWarning() << "ERROR: " << QString::fromUtf8(e.what()) << "- the subscriber on port" << port
                   << "gets no callbacks";
        qapp_raven(Raven::Error, Raven::locationInfo(kSourceFile, "subscribeSync", __LINE__)) << e << Raven::send;
        unsubscribeSync(port);
        return;
    }

    emit clientSubscribed();
}

void KivoServiceAsyncHandler::unsubscribeSync(int32_t port)
{
    Q_UNUSED(port)
    qDebug() << "unsubscribe";
    std::shared_ptr<CallbackClient> dropped;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        dropped.swap(m_client);
    }
    dropped.reset();
    emit clientUnsubscribed();
}

std::shared_ptr<KivoServiceAsyncHandler::CallbackClient> KivoServiceAsyncHandler::callbackClient() const
{
    std::lock_guard<std::mutex> lock(m_clientMutex);
    return m_client;
}

bool KivoServiceAsyncHandler::hasSubscriber() const
{
    return callbackClient() != nullptr;
}

void KivoServiceAsyncHandler::dropFailedSubscriber(const std::shared_ptr<CallbackClient> &failed)
{
    qDebug() << "unsubscribe";
    std::shared_ptr<CallbackClient> dropped;
    {
        // A subscriber that replaced the failed one in the meantime stays.
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (m_client == failed)
            dropped.swap(m_client);
    }
    if (!dropped)
        return;
    dropped.reset();
    emit clientUnsubscribed();
}

template <typename Send>
void KivoServiceAsyncHandler::sendCallback(const std::shared_ptr<CallbackClient> &client, const char *function,
                                           SendFailureWarning warning, Send &&send)
{
    try {
        send(*client);
    } catch (const TException &e) {
        const QString text = QString::fromUtf8(e.what());
        if (warning == SendFailureWarning::ErrorPrefix)
            qWarning() << "ERROR: " << text << "- the" << function
                       << "callback was not delivered; its subscriber is dropped";
        else
            qWarning() << text << "- the" << function << "callback was not delivered; its subscriber is dropped";
        qapp_raven(Raven::Error, Raven::locationInfo(kSourceFile, function, __LINE__)) << e << Raven::send;
        dropFailedSubscriber(client);
    }
}

void KivoServiceAsyncHandler::updaterStateChanged(int newState)
{
    qDebug() << "updaterStateChanged" << newState;
    const std::shared_ptr<CallbackClient> client = callbackClient();
    if (!client)
        return;

    switch (newState) {
    case UpdateStarted:
        qDebug() << "update started";
        sendCallback(client, "updaterStateChanged", SendFailureWarning::ErrorPrefix,
                     [](CallbackClient &c) { c.updateStarted(); });
        break;
    case UpdateLogosHandled:
        sentServicePropertyChanged(kivara::DataKey::LOGOS);
        break;
    case UpdateContentHandled:
        reloadContent();
        break;
    case UpdateFinished:
    case UpdateFailed:
        qDebug() << "update finished";
        sendCallback(client, "updaterStateChanged", SendFailureWarning::ErrorPrefix,
                     [](CallbackClient &c) { c.updateFinished(); });
        break;
    default:
        break;
    }
}

void KivoServiceAsyncHandler::updaterStatusChanged(QString status)
{
    qDebug() << "updaterStatusChanged" << status;
    const std::shared_ptr<CallbackClient> client = callbackClient();
    if (!client)
        return;
    const std::string text = status.toStdString();
    sendCallback(client, "updaterStatusChanged", SendFailureWarning::ErrorPrefix,
                 [&text](CallbackClient &c) { c.progressUpdated(text); });
}

void KivoServiceAsyncHandler::sentServicePropertyChanged(kivara::DataKey::type key)
{
    qDebug() << "servicePropertyChaged" << static_cast<int>(key);
    const std::shared_ptr<CallbackClient> client = callbackClient();
    if (!client)
        return;
    sendCallback(client, "sentServicePropertyChanged", SendFailureWarning::ExceptionText,
                 [key](CallbackClient &c) { c.servicePropertyChanged(key); });
}
