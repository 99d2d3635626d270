/*
 * Holds one process-wide atomic flag; freeze sets it and nothing clears it.
 */
#include "common/settings/frozensettings.h"

#include <atomic>

namespace {

std::atomic<bool> frozen{false};

} // namespace

void FrozenSettings::freeze()
{
    frozen = true;
}

bool FrozenSettings::isFrozen()
{
    return frozen;
}
