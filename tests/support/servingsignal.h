#pragma once

#include "tests/support/waituntil.h"

#include <thrift/server/TServer.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// Tells a test when a Thrift server of its own listens, so that its clients
// connect at the first attempt: hand it to the server with
// setServerEventHandler() before serve().
class ServingSignal : public apache::thrift::server::TServerEventHandler
{
public:
    // Thrift calls it once the server socket listens.
    void preServe() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_serving = true;
        }
        m_changed.notify_all();
    }

    // Whether the server listens within the time.
    bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(kWaitUntilTimeoutMs))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_serving; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_serving = false;
};
