#pragma once

#include "schema/KivoService.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace apache::thrift::transport {
class TTransport;
}

// One client as the player connects: a socket to 127.0.0.1, a buffered
// transport and the compact protocol.
class RpcClient
{
public:
    // Retries the connect until timeoutMs has passed; throws then.
    RpcClient(int port, int timeoutMs = 10000);
    ~RpcClient();

    kivara::KivoServiceClient &service() { return *m_client; }

private:
    std::shared_ptr<apache::thrift::transport::TTransport> m_transport;
    std::unique_ptr<kivara::KivoServiceClient> m_client;
};

enum class RpcMethod { GetInfo, GetAllErrors, Heartbeat, NextVideo };

const char *methodName(RpcMethod method);
void callMethod(kivara::KivoServiceClient &client, RpcMethod method);

struct LoadResult
{
    uint64_t calls = 0;
    uint64_t failures = 0;
    double seconds = 0;
    std::vector<double> latenciesUs; // one per successful call

    double callsPerSecond() const { return seconds > 0 ? calls / seconds : 0; }
};

// Calls the method from `threads` clients at once, each on its own
// connection, back to back, until durationMs has passed or maxCalls calls
// were made (in all). The connections are opened before the clock starts
// and closed after it stops.
LoadResult runLoad(int port, RpcMethod method, int threads, int durationMs, uint64_t maxCalls);

// Makes `calls` calls in all from `threads` clients, each going round the
// four methods; the failures are counted.
LoadResult runMixedCalls(int port, int threads, uint64_t calls);

// The p-th percentile (0..100) of the values; sorts them.
double percentile(std::vector<double> &values, double p);
