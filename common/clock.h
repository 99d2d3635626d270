#pragma once

#include <QDateTime>

#include <functional>

// The local wall-clock time as the store stamps and ages its settings
// ("updateRequestedAt"). Tests replace it to check ages to the millisecond.
namespace Clock {

QDateTime now();

// An empty function restores the system clock.
void setNowForTesting(std::function<QDateTime()> now);

// Milliseconds of a monotonic clock, for the length of waits and of
// requests: setting the time of day, or a zone move, leaves it alone. Tests
// replace it to step over a long wait at once; a request stamped under one
// clock and measured under the other reads as 0 ms or as the jump.
qint64 steadyMsecs();

// An empty function restores the system's monotonic clock.
void setSteadyForTesting(std::function<qint64()> steady);

} // namespace Clock
