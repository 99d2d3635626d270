#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QString>

#include <functional>

// What the connectivity code needs to know of one network interface of the
// system.
struct NetworkInterfaceEntry
{
    QString name;
    QNetworkInterface::InterfaceFlags flags;
    QString hardwareAddress;
    QList<QHostAddress> addresses;
};

// The system's interface list, in the order the system reports it. Both the
// local address and the fallback hardware address are read from here, so
// that a test can feed a made-up list instead of the machine's own.
namespace NetworkInterfaces {

using Provider = std::function<QList<NetworkInterfaceEntry>()>;

QList<NetworkInterfaceEntry> list();

// Replaces the source of the list; an empty provider restores the system's.
void setProvider(Provider provider);

// The hardware address of the first interface that is not a loopback
// interface, or the empty text when there is none.
QString firstNonLoopbackHardwareAddress();

} // namespace NetworkInterfaces
