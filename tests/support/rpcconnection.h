#pragma once

// A compact-protocol client of KivoService over a buffered transport on
// 127.0.0.1, as the player and the settings application connect.

#include "tests/support/waituntil.h"

#include "schema/KivoService.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <memory>

struct RpcConnection
{
    static constexpr int kSocketTimeoutMs = 20000;

    // Connects at once, to a server that serves already (a server host of
    // this process tells so through waitUntilServing()); with a
    // connectTimeoutMs, keeps trying that long, for a server in another
    // process that may still be starting. Throws when nothing answers.
    explicit RpcConnection(int port, int connectTimeoutMs = 0)
    {
        using namespace apache::thrift;
        socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
        socket->setRecvTimeout(kSocketTimeoutMs);
        socket->setSendTimeout(kSocketTimeoutMs);
        transport = std::make_shared<transport::TBufferedTransport>(socket);
        if (connectTimeoutMs > 0) {
            const bool opened = waitUntil([this] {
                try {
                    transport->open();
                    return true;
                } catch (const transport::TTransportException &) {
                    return false;
                }
            }, connectTimeoutMs);
            if (!opened)
                transport->open();
        } else {
            transport->open();
        }
        client = std::make_unique<kivara::KivoServiceClient>(
                std::make_shared<protocol::TCompactProtocol>(transport));
    }

    void close() { transport->close(); }

    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    std::shared_ptr<apache::thrift::transport::TBufferedTransport> transport;
    std::unique_ptr<kivara::KivoServiceClient> client;
};
