#pragma once

// A thread of its own that runs store calls one at a time, as an RPC worker
// of the daemon does: it lives as long as the object, so its connection and
// what the store keeps with that connection stay between the calls.

#include "store/keptread.h"
#include "tests/support/waituntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class StoreWorker
{
public:
    StoreWorker()
        : m_thread([this] { loop(); })
    {
    }

    ~StoreWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // Runs `call` on the worker thread and returns its result.
    template <typename Call>
    auto run(Call call) -> decltype(call())
    {
        decltype(call()) result{};
        runTask([&] { result = call(); });
        return result;
    }

private:
    static constexpr std::chrono::seconds kCallTimeout{30};

    void runTask(std::function<void()> task)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_task = std::move(task);
        m_done = false;
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, kCallTimeout, [this] { return m_done; })) {
            ADD_FAILURE() << "the worker's call did not end in time";
            // The thread still holds the task's references: wait it out
            // rather than leave it running on a finished frame.
            m_changed.wait(lock, [this] { return m_done; });
        }
    }

    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || m_task; });
            if (!m_task)
                return;
            std::function<void()> task = std::move(m_task);
            m_task = nullptr;
            lock.unlock();
            task();
            lock.lock();
            m_done = true;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_task;
    bool m_done = false;
    bool m_stopping = false;
    std::thread m_thread;
};

// What a worker keeps follows a change made around the store (another
// program's SQL, a file removed by hand) only once the kept result has aged
// out. Waits, with the age shortened, until `read` gives `expected`; false
// when it never does.
template <typename Read, typename Expected>
bool seenOnceKeptReadsAge(Read read, const Expected &expected)
{
    KeptReads::setLifetimeForTesting(std::chrono::milliseconds(20));
    const bool seen = waitUntil([&] { return read() == expected; });
    KeptReads::setLifetimeForTesting(KeptReads::kDefaultLifetime);
    return seen;
}
