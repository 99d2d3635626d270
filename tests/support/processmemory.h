#pragma once

// What this process holds in anonymous memory (RssAnon of /proc/self/status,
// in KiB), and its highest value while a sampler lives: the figure of what
// bytes piling up somewhere in the process cost at their worst, which a
// look at the end misses.

#include <QFile>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

// The sanitizer keeps freed memory for itself: there, growth says nothing
// about what the code under test holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAnonymousMemoryTellsHoldings = false;
#else
constexpr bool kAnonymousMemoryTellsHoldings = true;
#endif

// A field of /proc/self/status in KiB ("VmHWM", "RssAnon"), -1 when it is
// missing.
inline long ownStatusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

inline long rssAnonKb()
{
    return ownStatusKb("RssAnon");
}

// Samples RssAnon every millisecond from a thread of its own, starting from
// what the process holds once the allocator returned what it could.
class AnonymousMemoryPeak
{
public:
    AnonymousMemoryPeak()
    {
        ::malloc_trim(0);
        m_startKb = rssAnonKb();
        m_peakKb = m_startKb;
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                const long kb = rssAnonKb();
                if (kb > m_peakKb.load())
                    m_peakKb = kb;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~AnonymousMemoryPeak() { stop(); }

    AnonymousMemoryPeak(const AnonymousMemoryPeak &) = delete;
    AnonymousMemoryPeak &operator=(const AnonymousMemoryPeak &) = delete;

    // The highest growth over the start, in KiB; sampling ends.
    long stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peakKb - m_startKb;
    }

private:
    std::atomic<bool> m_stop{false};
    long m_startKb = 0;
    std::atomic<long> m_peakKb{0};
    std::thread m_thread;
};
