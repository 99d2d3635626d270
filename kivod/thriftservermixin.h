#pragma once

#include "kivod/rpcserversocket.h"
#include "schema/rpcfactories.h"

#include <QDebug>
#include <QHostAddress>
#include <QThread>

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TServer.h>
#include <thrift/server/TThreadPoolServer.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

// Holds the daemon's RPC server: one handler shared by every connection, a
// thread-pool server with four workers on the loopback address, and the
// thread that runs its accept loop. Connections beyond the four wait in the
// server's queue, up to a bound below the descriptor limit; past it they wait
// in the listen backlog.
template <typename Handler, typename Processor>
class ThriftServerMixin
{
public:
    static constexpr int kWorkerCount = 4;
    static constexpr int kSocketTimeoutMs = 10000;
    // Descriptors kept free of RPC connections for the daemon's own files:
    // the database and its journals, the log, downloads and unpacking, the
    // file server's connections, the callback connection, child processes.
    static constexpr int kReservedDescriptors = 128;

    // How many RPC connections may be open at once under this descriptor
    // limit: always at least one for each worker.
    static int64_t concurrentClientLimit(rlim_t descriptorLimit)
    {
        if (descriptorLimit == RLIM_INFINITY || descriptorLimit > rlim_t(std::numeric_limits<int64_t>::max()))
            return std::numeric_limits<int64_t>::max();
        return std::max<int64_t>(kWorkerCount, int64_t(descriptorLimit) - kReservedDescriptors);
    }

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
        // policy, priority or stack size settings. Its threads are joinable,
        // not detached: the thread manager's stop (at the end of serve(), or
        // when the server goes) then joins every worker, and a worker ends
        // only after the clean-up of its thread-local state, its own store
        // connection among it. A detached worker could still be removing
        // that connection while stop() returned and the process went on to
        // tear down the database registry and exit under it.
        threadManager->threadFactory(std::make_shared<concurrency::ThreadFactory>(false));
        threadManager->start();

        qDebug() << "Thrift port" << port;
        m_serverSocket = std::make_shared<RpcServerSocket>(address.toString().toStdString(), port);
        m_serverSocket->setTransientPause(m_transientAcceptPause);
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
        m_threadManager = threadManager;
        m_server->setServerEventHandler(std::make_shared<ServingNotifier>(m_serving, m_server));
        // Every accepted connection holds a descriptor until a worker is
        // done with it: without a bound a crowd of clients would use up the
        // process's descriptors, for the daemon's own files as well.
        rlimit descriptors{};
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0)
            m_server->setConcurrentClientLimit(concurrentClientLimit(descriptors.rlim_cur));

        QObject::connect(&m_serverThread, &QThread::started, &m_serverThread,
                         [server = m_server, socket = m_serverSocket, beforeServe = m_beforeServe,
                          failed = m_acceptLoopFailed, serving = m_serving] {
                             qInfo() << "serving";
                             if (beforeServe)
                                 beforeServe();
                             try {
                                 server->serve();
                                 // serve() also returns, instead of throwing,
                                 // when accept() failed for good.
                                 if (!serving->stopRequested()) {
                                     const std::string reason = socket->lastFailure().empty()
                                             ? std::string("the accept loop returned")
                                             : socket->lastFailure();
                                     qCritical() << "The RPC accept loop has ended:" << reason.c_str();
                                     if (failed)
                                         failed(reason);
                                 }
                             } catch (const std::exception &e) {
                                 qCritical() << "WTF" << e.what() << "- the RPC accept loop on port"
                                             << socket->getPort() << "has ended; nothing answers RPC calls";
                                 if (failed)
                                     failed(std::string(e.what()));
                             }
                             serving->set(ServingState::Ended);
                         },
                         Qt::DirectConnection);
        m_serverThread.start();
    }

    // Returns once the accept loop and every worker thread have ended.
    void stop()
    {
        if (!m_server)
            return;
        // The accept loop may not listen yet (a termination signal during
        // start-up): a stop before its listen would be lost, so the loop
        // stops itself once it listens.
        m_serving->requestStop();
        try {
            m_server->stop();
        } catch (const std::exception &e) {
            qCritical() << "Error while stoping thrift" << e.what();
        }
        m_serverThread.quit();
        m_serverThread.wait();
        // serve() stops the workers as it returns, but not when it threw.
        if (m_threadManager)
            m_threadManager->stop();
    }

    // The port the server listens on (the one asked for, or the one the
    // system chose for port 0).
    int serverPort() const { return m_serverSocket ? m_serverSocket->getPort() : 0; }

    std::shared_ptr<Handler> handler() const { return m_handler; }

    // Called on the server thread, with the failure's text, when the accept
    // loop has ended without stop(): from then on nothing answers RPC
    // calls. Set it before listen().
    void setAcceptLoopFailedHandler(std::function<void(const std::string &)> handler)
    {
        m_acceptLoopFailed = std::move(handler);
    }

    // Runs on the server thread right before the accept loop listens again
    // after the trial listen. Tests take the port there to make the loop
    // fail. Set it before listen().
    void setBeforeServeHook(std::function<void()> hook) { m_beforeServe = std::move(hook); }

    // How long the accept loop rests after a passing accept() failure
    // (tests shorten it). Set it before listen().
    void setTransientAcceptPause(std::chrono::milliseconds pause) { m_transientAcceptPause = pause; }

    // Waits until the accept loop listens, so that a client connects at its
    // first attempt. False when that does not happen in time or the loop
    // has already ended.
    bool waitUntilServing(std::chrono::milliseconds timeout) const
    {
        return m_serving->waitFor(timeout) == ServingState::Serving;
    }

private:
    // Where the accept loop is, shared with the thread that runs it.
    class ServingState
    {
    public:
        enum Stage { Starting, Serving, Ended };

        void set(Stage stage)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stage = stage;
            }
            m_changed.notify_all();
        }

        // Enters Serving; whether a stop was asked for meanwhile.
        bool serve()
        {
            bool stopRequested = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stage = Serving;
                stopRequested = m_stopRequested;
            }
            m_changed.notify_all();
            return stopRequested;
        }

        void requestStop()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopRequested = true;
        }

        bool stopRequested()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_stopRequested;
        }

        // The stage once it is past Starting, or Starting after the time-out.
        Stage waitFor(std::chrono::milliseconds timeout)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, timeout, [this] { return m_stage != Starting; });
            return m_stage;
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        Stage m_stage = Starting;
        bool m_stopRequested = false;
    };

    // Thrift calls preServe() once the accept loop's socket listens; from
    // then on a stop reaches the loop.
    class ServingNotifier : public apache::thrift::server::TServerEventHandler
    {
    public:
        ServingNotifier(std::shared_ptr<ServingState> state, std::weak_ptr<apache::thrift::server::TServer> server)
            : m_state(std::move(state))
            , m_server(std::move(server))
        {
        }

        void preServe() override
        {
            if (!m_state->serve())
                return;
            if (const auto server = m_server.lock())
                server->stop();
        }

    private:
        std::shared_ptr<ServingState> m_state;
        // Weak: the server holds this handler.
        std::weak_ptr<apache::thrift::server::TServer> m_server;
    };

    // Destroyed bottom up: the finished thread, the server (which holds
    // the processor's share of the handler), and the handler last.
    std::shared_ptr<Handler> m_handler;
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> m_protocolFactory;
    std::shared_ptr<RpcServerSocket> m_serverSocket;
    std::shared_ptr<apache::thrift::concurrency::ThreadManager> m_threadManager;
    std::shared_ptr<apache::thrift::server::TThreadPoolServer> m_server;
    QThread m_serverThread;
    std::function<void(const std::string &)> m_acceptLoopFailed;
    std::function<void()> m_beforeServe;
    std::chrono::milliseconds m_transientAcceptPause = RpcServerSocket::kTransientPause;
    std::shared_ptr<ServingState> m_serving = std::make_shared<ServingState>();
};
