/*
 * Drives a local Thrift service with concurrent load and measures it. Each worker thread opens its
 * own RpcClient before the clock starts, then waits at a StartGate so that all threads begin at
 * one shared instant. Calls go through timedCall, which counts successes, failures and latencies
 * into that thread's own ThreadResult. After every thread is joined, merge sums the per-thread
 * results and times the run from the gate's opening to the latest thread's end. runLoad stops on a
 * deadline or on a shared call budget; runMixedCalls splits a fixed number of calls across the
 * threads.
 */
#include "bench/rpc/rpcload.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Generous for one call: a call that takes longer has failed.
constexpr int kCallTimeoutMs = 20000;

// Lets every client connect first and then starts them together.
class StartGate
{
public:
    // parties must equal the number of threads that call arriveAndWait; with fewer arrivals the
    // waiting threads block forever.
    explicit StartGate(int parties) : m_waiting(parties) {}

    // Called by each client once it is ready (or gave up); the last one in
    // opens the gate. Returns the start time.
    Clock::time_point arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Each worker arrives exactly once, even one whose connect failed, so the count reaches
        // zero on the last arrival. That thread stamps the start and wakes the rest, and all of
        // them return the same m_start.
        if (--m_waiting == 0) {
            m_start = Clock::now();
            m_open = true;
            m_changed.notify_all();
        } else {
            // The predicate keeps a spurious wakeup from releasing a thread before the gate opens.
            m_changed.wait(lock, [this] { return m_open; });
        }
        return m_start;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting;
    bool m_open = false;
    Clock::time_point m_start;
};

// Each result is written by one worker thread only and read by merge after the join, so it needs
// no lock; failures counts both failed calls and failed connects.
struct ThreadResult
{
    uint64_t calls = 0;
    uint64_t failures = 0;
    Clock::time_point end;
    std::vector<double> latenciesUs;
};

// Returns null instead of throwing, so a worker that cannot connect still reaches the gate and
// then makes no calls.
std::unique_ptr<RpcClient> connect(int port, ThreadResult &result)
{
    try {
        return std::make_unique<RpcClient>(port);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rpc: cannot connect to port %d: %s\n", port, e.what());
        ++result.failures;
        return nullptr;
    }
}

// One failed call is counted and the connection made afresh, since a
// half-read reply leaves the old one unusable.
bool timedCall(std::unique_ptr<RpcClient> &client, int port, RpcMethod method, ThreadResult &result,
               bool keepLatency)
{
    const auto before = Clock::now();
    try {
        callMethod(client->service(), method);
    } catch (const std::exception &e) {
        // The post-increment tests the count from before this failure, so only the thread's first
        // failure is printed and later ones are only counted.
        if (result.failures++ == 0)
            std::fprintf(stderr, "rpc: %s failed: %s\n", methodName(method), e.what());
        client.reset();
        // A failed reconnect adds one more failure and returns false, which ends the caller's
        // loop; a successful reconnect returns true without counting the failed call as a call.
        client = connect(port, result);
        return client != nullptr;
    }
    const auto after = Clock::now();
    ++result.calls;
    // Latency is kept only for successful calls and never includes a reconnect.
    if (keepLatency)
        result.latenciesUs.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    return true;
}

LoadResult merge(std::vector<ThreadResult> &results, Clock::time_point start)
{
    LoadResult total;
    // Starting from start keeps seconds from going negative; the span runs to the latest thread's
    // end, so it includes a last call still in flight past the deadline.
    Clock::time_point end = start;
    for (ThreadResult &result : results) {
        total.calls += result.calls;
        total.failures += result.failures;
        end = std::max(end, result.end);
        total.latenciesUs.insert(total.latenciesUs.end(), result.latenciesUs.begin(), result.latenciesUs.end());
    }
    total.seconds = std::chrono::duration<double>(end - start).count();
    return total;
}

} // namespace

RpcClient::RpcClient(int port, int timeoutMs)
{
    using namespace apache::thrift;
    // Each connect attempt waits at most one second. The receive and send timeouts bound each call
    // at kCallTimeoutMs, so a hung server surfaces as an exception in timedCall.
    auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
    socket->setConnTimeout(1000);
    socket->setRecvTimeout(kCallTimeoutMs);
    socket->setSendTimeout(kCallTimeoutMs);
    m_transport = std::make_shared<transport::TBufferedTransport>(socket);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Retries every 10 ms so that a server still starting up is waited for. Once the deadline set
    // from timeoutMs has passed, the last TTransportException is rethrown.
    for (;;) {
        try {
            m_transport->open();
            break;
        } catch (const transport::TTransportException &) {
            if (Clock::now() >= deadline)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    m_client = std::make_unique<kivara::KivoServiceClient>(std::make_shared<protocol::TCompactProtocol>(m_transport));
}

RpcClient::~RpcClient()
{
    // close is wrapped because a destructor must not let an exception escape.
    try {
        m_transport->close();
    } catch (...) {
    }
}

const char *methodName(RpcMethod method)
{
    switch (method) {
    case RpcMethod::GetInfo:
        return "getInfo";
    case RpcMethod::GetAllErrors:
        return "getAllErrors";
    case RpcMethod::Heartbeat:
        return "heartbeat";
    case RpcMethod::NextVideo:
        return "nextVideo";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// Replies are received and discarded; getInfo and nextVideo fill a local out-parameter that is
// then dropped.
void callMethod(kivara::KivoServiceClient &client, RpcMethod method)
{
    switch (method) {
    case RpcMethod::GetInfo: {
        kivara::ProductInfo info;
        client.getInfo(info);
        break;
    }
    case RpcMethod::GetAllErrors:
        client.getAllErrors();
        break;
    case RpcMethod::Heartbeat:
        client.heartbeat();
        break;
    case RpcMethod::NextVideo: {
        kivara::Content content;
        client.nextVideo(content);
        break;
    }
    }
}

LoadResult runLoad(int port, RpcMethod method, int threads, int durationMs, uint64_t maxCalls)
{
    StartGate gate(threads);
    std::atomic<uint64_t> budget{maxCalls};
    // Sized before any thread starts, so each worker's reference to its own element stays valid.
    std::vector<ThreadResult> results(threads);
    std::vector<std::thread> workers;
    Clock::time_point start;
    std::mutex startMutex;

    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            ThreadResult &result = results[i];
            // Reserving space keeps vector growth out of most timed loops.
            result.latenciesUs.reserve(1 << 16);
            std::unique_ptr<RpcClient> client = connect(port, result);
            const Clock::time_point begun = gate.arriveAndWait();
            {
                std::lock_guard<std::mutex> lock(startMutex);
                // Every thread stores the same value, since all of them receive m_start; the mutex
                // only orders the writes.
                start = begun;
            }
            const auto deadline = begun + std::chrono::milliseconds(durationMs);
            while (client && Clock::now() < deadline) {
                // Taken one at a time, so that the threads together stop
                // at maxCalls.
                uint64_t left = budget.load(std::memory_order_relaxed);
                // When the exchange fails, left is reloaded with the current count and the loop
                // retries. It ends either with one call taken or with left at zero. Relaxed
                // ordering suffices because only the count matters. With maxCalls 0 no call is
                // made.
                while (left > 0 && !budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
                }
                if (left == 0)
                    break;
                // A reconnect failure ends only this thread early; the other threads go on.
                if (!timedCall(client, port, method, result, true))
                    break;
            }
            // end is stamped before the connection closes, so closing falls outside the measured
            // time.
            result.end = Clock::now();
            client.reset();
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    return merge(results, start);
}

LoadResult runMixedCalls(int port, int threads, uint64_t calls)
{
    static const RpcMethod kMethods[] = {RpcMethod::GetInfo, RpcMethod::GetAllErrors, RpcMethod::Heartbeat,
                                         RpcMethod::NextVideo};
    StartGate gate(threads);
    std::vector<ThreadResult> results(threads);
    std::vector<std::thread> workers;
    Clock::time_point start;
    std::mutex startMutex;

    for (int i = 0; i < threads; ++i) {
        // Spreads the remainder over the first threads: 10 calls on 4 threads gives shares of 3,
        // 3, 2 and 2.
        const uint64_t share = calls / threads + (uint64_t(i) < calls % threads ? 1 : 0);
        workers.emplace_back([&, i, share] {
            ThreadResult &result = results[i];
            std::unique_ptr<RpcClient> client = connect(port, result);
            const Clock::time_point begun = gate.arriveAndWait();
            {
                std::lock_guard<std::mutex> lock(startMutex);
                start = begun;
            }
            for (uint64_t n = 0; client && n < share; ++n) {
                // n % 4 cycles through kMethods in order, so each thread starts with getInfo;
                // latencies are not kept here.
                if (!timedCall(client, port, kMethods[n % 4], result, false))
                    break;
            }
            result.end = Clock::now();
            client.reset();
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    return merge(results, start);
}

double percentile(std::vector<double> &values, double p)
{
    if (values.empty())
        return 0;
    // Sorts the caller's vector in place.
    std::sort(values.begin(), values.end());
    // Interpolates linearly between neighbouring ranks. For 10, 20, 30, 40, 50 and p 90, rank is
    // 3.6, so the result is 40 + 10 × 0.6 = 46. At p 100, upper is clamped to the last index.
    const double rank = p / 100.0 * (values.size() - 1);
    const size_t lower = static_cast<size_t>(std::floor(rank));
    const size_t upper = std::min(values.size() - 1, lower + 1);
    const double fraction = rank - lower;
    return values[lower] + (values[upper] - values[lower]) * fraction;
}
