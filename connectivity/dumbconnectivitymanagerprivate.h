#pragma once

#include "connectivity/connectivitymanagerprivate.h"

// The fixed back end for machines without bearer management: five made-up
// networks, and every operation succeeds at once.
class DumbConnectivityManagerPrivate : public ConnectivityManagerPrivate
{
public:
    static const char *const HardwareAddress;

    DumbConnectivityManagerPrivate() = default;

    void scanNetworks() override;
    void renewNetworkingStatus() override;
    void connectToNetwork(const QString &name) override;
    bool isConnectedToNetwork(const QString &name) override;
    void enableNetworking(const QString &name, bool disableIfNotConnected) override;
    void disableNetworking() override;
    void cancel() override;
    QString hwAddress() override;
    bool validateActiveNetwork() override;
};
