/*
 * Answers every load probe with ProbeResult::INVALID_VALUE and the reason NOT_AVAILABLE, and every
 * availability query with false.
 */
#include "platform/dummyhwloadmonitor.h"

namespace {

// The one result all three probes share: the value callers compare with, and a fixed reason.
AbsHardwareLoadMonitor::ProbeResult notAvailable()
{
    return {AbsHardwareLoadMonitor::ProbeResult::INVALID_VALUE, QStringLiteral("NOT_AVAILABLE")};
}

} // namespace

AbsHardwareLoadMonitor::ProbeResult DummyHWLoadMonitor::cpuLoad()
{
    return notAvailable();
}

AbsHardwareLoadMonitor::ProbeResult DummyHWLoadMonitor::gpuTemperature()
{
    return notAvailable();
}

AbsHardwareLoadMonitor::ProbeResult DummyHWLoadMonitor::gpuUtilization()
{
    return notAvailable();
}

bool DummyHWLoadMonitor::isCpuLoadAvailable() const
{
    return false;
}

bool DummyHWLoadMonitor::isGpuAvailable() const
{
    return false;
}

bool DummyHWLoadMonitor::isAvailable() const
{
    return false;
}
