#pragma once

#include <QString>

// Probes of the board's load. A probe that cannot be read gives
// ProbeResult::INVALID_VALUE with the reason; callers compare with it.
class AbsHardwareLoadMonitor
{
public:
    struct ProbeResult
    {
        static constexpr double INVALID_VALUE = -1000.0;

        double value = INVALID_VALUE;
        QString error;
    };

    virtual ~AbsHardwareLoadMonitor();

    virtual ProbeResult cpuLoad() = 0;         // percent
    virtual ProbeResult gpuTemperature() = 0;  // degrees Celsius
    virtual ProbeResult gpuUtilization() = 0;  // percent
    virtual bool isCpuLoadAvailable() const = 0;
    virtual bool isGpuAvailable() const = 0;
    virtual bool isAvailable() const;

    // The monitor of this platform; the caller owns it.
    static AbsHardwareLoadMonitor *getHWMonitor();
};
