#pragma once

#include <QTest>

// Long enough for a loaded machine; a wait that takes it has failed.
constexpr int kWaitUntilTimeoutMs = 10000;

// Spins this thread's event loop (queued signals, sockets, child processes)
// until the condition holds or the time is up; whether it holds. On a
// thread without an event loop it checks every few milliseconds.
template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs = kWaitUntilTimeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}
