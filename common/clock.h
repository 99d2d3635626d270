#pragma once

#include <QDateTime>

#include <functional>

// The local wall-clock time as the store stamps and ages its settings
// ("updateRequestedAt"). Tests replace it to check ages to the millisecond.
namespace Clock {

QDateTime now();

// An empty function restores the system clock.
void setNowForTesting(std::function<QDateTime()> now);

} // namespace Clock
