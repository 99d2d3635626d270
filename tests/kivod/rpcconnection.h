#pragma once

// A compact-protocol client of KivoService over a buffered transport on
// 127.0.0.1, as the player and the settings application connect.

#include "schema/KivoService.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <QThread>

#include <memory>

struct RpcConnection
{
    // Retries the connect for a while: a server that has just been started
    // listens only once its accept loop runs.
    explicit RpcConnection(int port, int attempts = 500)
    {
        using namespace apache::thrift;
        socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
        socket->setRecvTimeout(20000);
        socket->setSendTimeout(20000);
        transport = std::make_shared<transport::TBufferedTransport>(socket);
        for (int attempt = 0;; ++attempt) {
            try {
                transport->open();
                break;
            } catch (const transport::TTransportException &) {
                if (attempt >= attempts)
                    throw;
                QThread::msleep(10);
            }
        }
        client = std::make_unique<kivara::KivoServiceClient>(
                std::make_shared<protocol::TCompactProtocol>(transport));
    }

    void close() { transport->close(); }

    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    std::shared_ptr<apache::thrift::transport::TBufferedTransport> transport;
    std::unique_ptr<kivara::KivoServiceClient> client;
};
