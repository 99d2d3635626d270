/*
 * Serves a fixed list of networks and a fixed hardware address, and turns each connect or enable
 * into a change of the networking flag that every manager of the thread hears of.
 */
#include "connectivity/dumbconnectivitymanagerprivate.h"

const char *const DumbConnectivityManagerPrivate::HardwareAddress = "60:03:08:ef:60:ae";

void DumbConnectivityManagerPrivate::scanNetworks()
{
    static const char *const names[] = {
        "test-network-1", "test-network-2", "test-network-3", "test-network-4", "mossy_den",
    };
    // Each name also serves as the network's hardware address.
    for (const char *name : names)
        addNetwork(WifiNetwork(QString::fromLatin1(name), QString::fromLatin1(name)), false);
    // Index 2 makes the third name, test-network-3, the active network.
    setActiveNetworkIndex(2);
}

void DumbConnectivityManagerPrivate::renewNetworkingStatus()
{
}

void DumbConnectivityManagerPrivate::connectToNetwork(const QString &)
{
    // Setting the flag notifies every manager, which in turn triggers each manager's local IP
    // lookup.
    setNetworkingEnabled(true);
}

bool DumbConnectivityManagerPrivate::isConnectedToNetwork(const QString &)
{
    return true;
}

void DumbConnectivityManagerPrivate::enableNetworking(const QString &, bool)
{
    setNetworkingEnabled(true);
}

void DumbConnectivityManagerPrivate::disableNetworking()
{
    setNetworkingEnabled(false);
}

void DumbConnectivityManagerPrivate::cancel()
{
}

QString DumbConnectivityManagerPrivate::hwAddress()
{
    return QString::fromLatin1(HardwareAddress);
}

bool DumbConnectivityManagerPrivate::validateActiveNetwork()
{
    return true;
}
