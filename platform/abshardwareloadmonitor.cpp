#include "platform/abshardwareloadmonitor.h"

#include "platform/dummyhwloadmonitor.h"

AbsHardwareLoadMonitor::~AbsHardwareLoadMonitor() = default;

bool AbsHardwareLoadMonitor::isAvailable() const
{
    return isCpuLoadAvailable() || isGpuAvailable();
}

AbsHardwareLoadMonitor *AbsHardwareLoadMonitor::getHWMonitor()
{
    // The media player's board offers no load probes.
    return new DummyHWLoadMonitor;
}
