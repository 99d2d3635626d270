#include "common/clock.h"

#include <QMutex>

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

} // namespace

namespace Clock {

QDateTime now()
{
    QMutexLocker locker(&clockMutex());
    if (testClock())
        return testClock()();
    return QDateTime::currentDateTime();
}

void setNowForTesting(std::function<QDateTime()> now)
{
    QMutexLocker locker(&clockMutex());
    testClock() = std::move(now);
}

} // namespace Clock
