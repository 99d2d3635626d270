#pragma once

// The highest RssAnon of this process while a sampler lives: a figure of
// what a run holds at its worst, which the status fields at its end miss.

#include "bench/support/drivers.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace bench {

class AnonymousMemorySampler
{
public:
    explicit AnonymousMemorySampler(std::chrono::microseconds interval = std::chrono::microseconds(1000))
        : m_thread([this, interval] {
            while (!m_stop.load()) {
                const long kb = ownStatusKb("RssAnon");
                if (kb > m_peakKb.load())
                    m_peakKb = kb;
                std::this_thread::sleep_for(interval);
            }
        })
    {
    }
    ~AnonymousMemorySampler() { stop(); }

    AnonymousMemorySampler(const AnonymousMemorySampler &) = delete;
    AnonymousMemorySampler &operator=(const AnonymousMemorySampler &) = delete;

    long stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peakKb;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peakKb{0};
    std::thread m_thread;
};

} // namespace bench
