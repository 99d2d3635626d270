/*
 * Serves the wall clock and a monotonic millisecond clock, each replaceable by a test function
 * held in a function-local static under one shared mutex. A per-clock atomic flag, stored under
 * that mutex after the function is set, lets readers skip the lock while no test function is set.
 * Otherwise they lock and test the function again, and fall back to the system clock if it was
 * cleared in the meantime.
 */
#include "common/clock.h"

#include <QElapsedTimer>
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

std::function<qint64()> &testSteady()
{
    static std::function<qint64()> steady;
    return steady;
}

std::atomic<bool> g_testSteadySet{false};

qint64 systemSteadyMsecs()
{
    // Started on the first call, so the system's steady milliseconds count from the first read,
    // not from the start of the process.
    static const QElapsedTimer origin = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return origin.elapsed();
}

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

qint64 steadyMsecs()
{
    if (!g_testSteadySet.load(std::memory_order_acquire))
        return systemSteadyMsecs();
    QMutexLocker locker(&clockMutex());
    if (testSteady())
        return testSteady()();
    return systemSteadyMsecs();
}

void setSteadyForTesting(std::function<qint64()> steady)
{
    QMutexLocker locker(&clockMutex());
    testSteady() = std::move(steady);
    g_testSteadySet.store(bool(testSteady()), std::memory_order_release);
}

} // namespace Clock
