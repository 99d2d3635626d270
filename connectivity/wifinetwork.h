#pragma once

#include <QMetaType>
#include <QString>

// A known Wi-Fi network as the connectivity back ends list it. In the bearer
// back end the hardware address carries the bearer configuration's
// identifier; it is empty for a network that was made active by a successful
// connection until the next scan restores it.
struct WifiNetwork
{
    WifiNetwork() = default;
    WifiNetwork(const QString &networkName, const QString &networkHardwareAddress)
        : name(networkName), hardwareAddress(networkHardwareAddress)
    {
    }

    bool operator==(const WifiNetwork &other) const
    {
        return name == other.name && hardwareAddress == other.hardwareAddress;
    }
    bool operator!=(const WifiNetwork &other) const { return !(*this == other); }

    QString name;
    QString hardwareAddress;
};

Q_DECLARE_METATYPE(WifiNetwork)
