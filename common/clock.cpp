#include "common/clock.h"

#include <QMutex>

#include <atomic>

namespace {

QMutex &clockMutex()
{
    static QMutex mutex;
    return mutex;
}

std::function<QDateTime()> &testClock()
{
    static std::function<QDateTime()> clock;
    return clock;
}

// The RPC workers read the clock on every call: without a test clock they
// take no lock.
std::atomic<bool> g_testClockSet{false};

} // namespace

namespace Clock {

QDateTime now()
{
    if (!g_testClockSet.load(std::memory_order_acquire))
        return QDateTime::currentDateTime();
    QMutexLocker locker(&clockMutex());
    if (testClock())
        return testClock()();
    return QDateTime::currentDateTime();
}

void setNowForTesting(std::function<QDateTime()> now)
{
    QMutexLocker locker(&clockMutex());
    testClock() = std::move(now);
    g_testClockSet.store(bool(testClock()), std::memory_order_release);
}

} // namespace Clock
