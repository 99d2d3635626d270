#pragma once

#include "schema/rpcfactories.h"

#include <QDebug>
#include <QHostAddress>
#include <QThread>

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TServerSocket.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

// Holds the daemon's RPC server: one handler shared by every connection, a
// thread-pool server with four workers on the loopback address, and the
// thread that runs its accept loop.
template <typename Handler, typename Processor>
class ThriftServerMixin
{
public:
    static constexpr int kWorkerCount = 4;
    static constexpr int kSocketTimeoutMs = 10000;

    ThriftServerMixin()
        : m_handler(std::make_shared<Handler>())
        , m_protocolFactory(kivara::createServerProtocolFactory())
    {
    }

    ~ThriftServerMixin()
    {
        qDebug() << "~ThriftServerMixin()";
        stop();
    }

    // Throws when the port cannot be listened on; nothing is left running then.
    void listen(const QHostAddress &address, quint16 port)
    {
        using namespace apache::thrift;

        auto threadManager = concurrency::ThreadManager::newSimpleThreadManager(kWorkerCount, 0);
        // Thrift 0.17's ThreadFactory (std::thread based) has no scheduling
        // policy, priority or stack size settings; its threads are detached
        // like those of the POSIX factory of earlier versions.
        threadManager->threadFactory(std::make_shared<concurrency::ThreadFactory>());
        threadManager->start();

        qDebug() << "Thrift port" << port;
        m_serverSocket = std::make_shared<transport::TServerSocket>(
            address.toString().toStdString(), port);
        m_serverSocket->setSendTimeout(kSocketTimeoutMs);
        m_serverSocket->setRecvTimeout(kSocketTimeoutMs);

        // A busy port must end start-up here, on the main thread, rather
        // than inside the accept loop where nobody could act on it.
        try {
            m_serverSocket->listen();
            m_serverSocket->close();
        } catch (...) {
            threadManager->stop();
            throw;
        }

        m_server = std::make_shared<server::TThreadPoolServer>(
            std::make_shared<Processor>(m_handler), m_serverSocket,
            std::make_shared<kivara::MessageBufferedTransportFactory>(), m_protocolFactory,
            threadManager);

        QObject::connect(&m_serverThread, &QThread::started, &m_serverThread,
                         [server = m_server, beforeServe = m_beforeServe,
                          failed = m_acceptLoopFailed] {
                             qInfo() << "serving";
                             if (beforeServe)
                                 beforeServe();
                             try {
                                 server->serve();
                             } catch (const std::exception &e) {
                                 qCritical() << "WTF" << e.what();
                                 if (failed)
                                     failed(std::string(e.what()));
                             }
                         },
                         Qt::DirectConnection);
        m_serverThread.start();
    }

    void stop()
    {
        if (!m_server)
            return;
        try {
            m_server->stop();
        } catch (const std::exception &e) {
            qCritical() << "Error while stoping thrift" << e.what();
        }
        m_serverThread.quit();
        m_serverThread.wait();
    }

    // The port the server listens on (the one asked for, or the one the
    // system chose for port 0).
    int serverPort() const { return m_serverSocket ? m_serverSocket->getPort() : 0; }

    std::shared_ptr<Handler> handler() const { return m_handler; }

    // Called on the server thread, with the exception's text, when the
    // accept loop has ended with an error: from then on nothing answers
    // RPC calls. Set it before listen().
    void setAcceptLoopFailedHandler(std::function<void(const std::string &)> handler)
    {
        m_acceptLoopFailed = std::move(handler);
    }

    // Runs on the server thread right before the accept loop listens again
    // after the trial listen. Tests take the port there to make the loop
    // fail. Set it before listen().
    void setBeforeServeHook(std::function<void()> hook) { m_beforeServe = std::move(hook); }

private:
    // Destroyed bottom up: the finished thread, the server (which holds
    // the processor's share of the handler), and the handler last.
    std::shared_ptr<Handler> m_handler;
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> m_protocolFactory;
    std::shared_ptr<apache::thrift::transport::TServerSocket> m_serverSocket;
    std::shared_ptr<apache::thrift::server::TThreadPoolServer> m_server;
    QThread m_serverThread;
    std::function<void(const std::string &)> m_acceptLoopFailed;
    std::function<void()> m_beforeServe;
};
