#include "store/storelock.h"

#include <mutex>

namespace {

// A standard mutex rather than Qt's, so that thread sanitizers see the lock.
std::recursive_mutex &storeMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

thread_local int t_holdCount = 0;

} // namespace

StoreLock::StoreLock()
{
    storeMutex().lock();
    ++t_holdCount;
}

StoreLock::~StoreLock()
{
    --t_holdCount;
    storeMutex().unlock();
}

bool StoreLock::isHeldByCurrentThread()
{
    return t_holdCount > 0;
}
