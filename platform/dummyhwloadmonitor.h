#pragma once

#include "platform/abshardwareloadmonitor.h"

// The monitor of a board without load probes: nothing can be read.
class DummyHWLoadMonitor : public AbsHardwareLoadMonitor
{
public:
    ProbeResult cpuLoad() override;
    ProbeResult gpuTemperature() override;
    ProbeResult gpuUtilization() override;
    bool isCpuLoadAvailable() const override;
    bool isGpuAvailable() const override;
    bool isAvailable() const override;
};
