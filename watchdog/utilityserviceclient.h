#pragma once

#include "watchdog/KivoUtilityServer.h"

#include <QtGlobal>

#include <memory>

// Opens the watchdog's connection to the utility service: an IPv4 socket
// connected to 127.0.0.1 within a time-out, wrapped in a Thrift socket, a
// buffered transport with 512-byte buffers, the compact protocol and the
// concurrent client.
namespace UtilityServiceClient {

constexpr int kConnected = 0;
constexpr int kSocketFailed = -1;
constexpr int kConnectFailed = -2;
constexpr int kTransportFailed = -5;

constexpr quint16 kDefaultPort = 27917;

// A service that listens but no longer accepts lets a connect wait for the
// system's handshake retries, minutes on end, and the watchdog's countdown
// runs on the same thread: the attempt gives up well within one tick.
constexpr int kConnectTimeoutMs = 500;
// The same holds for a service that has stopped reading: once the socket's
// buffers are full a send would wait for ever, so it fails after this long
// and the watchdog reconnects.
constexpr int kSendTimeoutMs = 500;

// Returns one of the codes above; on kConnected `client` holds the new client.
int connect(quint16 port, std::shared_ptr<kivara::KivoUtilityServerConcurrentClient> &client,
            int connectTimeoutMs = kConnectTimeoutMs, int sendTimeoutMs = kSendTimeoutMs);

} // namespace UtilityServiceClient
