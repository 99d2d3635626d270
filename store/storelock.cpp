#include "store/storelock.h"

#include <atomic>
#include <mutex>

namespace {

// A standard mutex rather than Qt's, so that thread sanitizers see the lock.
std::recursive_mutex &storeMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

thread_local int t_holdCount = 0;

std::atomic<quint64> g_changeCount{0};

} // namespace

StoreLock::StoreLock()
{
    storeMutex().lock();
    ++t_holdCount;
}

StoreLock::StoreLock(TryOnlyTag)
    : m_held(storeMutex().try_lock())
{
    if (m_held)
        ++t_holdCount;
}

StoreLock::~StoreLock()
{
    if (!m_held)
        return;
    // Every write holds the lock, so letting go of it is the latest moment
    // at which the store may have changed.
    if (--t_holdCount == 0)
        noteChange();
    storeMutex().unlock();
}

bool StoreLock::isHeldByCurrentThread()
{
    return t_holdCount > 0;
}

quint64 StoreLock::changeCount()
{
    return g_changeCount.load(std::memory_order_acquire);
}

void StoreLock::noteChange()
{
    g_changeCount.fetch_add(1, std::memory_order_acq_rel);
}
