/*
 * Lists network interfaces either from the system or from a replaceable provider, flattened into
 * plain entries so that callers and tests see the same shape.
 */
#include "connectivity/networkinterfaces.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex providerMutex;
NetworkInterfaces::Provider &currentProvider()
{
    static NetworkInterfaces::Provider provider;
    return provider;
}

QList<NetworkInterfaceEntry> systemInterfaces()
{
    QList<NetworkInterfaceEntry> entries;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        NetworkInterfaceEntry entry;
        entry.name = networkInterface.name();
        entry.flags = networkInterface.flags();
        entry.hardwareAddress = networkInterface.hardwareAddress();
        const QList<QNetworkAddressEntry> addressEntries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry &addressEntry : addressEntries)
            entry.addresses.append(addressEntry.ip());
        entries.append(entry);
    }
    return entries;
}

} // namespace

namespace NetworkInterfaces {

QList<NetworkInterfaceEntry> list()
{
    Provider provider;
    {
        QMutexLocker lock(&providerMutex);
        // The provider is copied under the lock and called outside it, so a provider that itself
        // calls setProvider does not deadlock; an empty provider means the system list.
        provider = currentProvider();
    }
    return provider ? provider() : systemInterfaces();
}

void setProvider(Provider provider)
{
    QMutexLocker lock(&providerMutex);
    currentProvider() = std::move(provider);
}

QString firstNonLoopbackHardwareAddress()
{
    const QList<NetworkInterfaceEntry> entries = list();
    for (const NetworkInterfaceEntry &entry : entries) {
        // The first interface in list order that is not flagged loopback wins, whether or not it
        // is up and even if its hardware address is empty; when there is none, an empty string is
        // returned.
        if (!entry.flags.testFlag(QNetworkInterface::IsLoopBack))
            return entry.hardwareAddress;
    }
    return QString();
}

} // namespace NetworkInterfaces
