#pragma once

#include <QObject>
#include <QString>

// The identity of the device the daemon runs on, read afresh from the system
// on every call. It holds nothing; create one where it is needed.
class SystemInfo : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString vendor READ vendor)
    Q_PROPERTY(QString deviceName READ deviceName)
    Q_PROPERTY(QString deviceId READ deviceId)
    Q_PROPERTY(QString macAddress READ macAddress)
    Q_PROPERTY(QString version READ version)
    Q_PROPERTY(QString osVersion READ osVersion)

public:
    explicit SystemInfo(QObject *parent = nullptr);

    // The system vendor from the firmware, else the connected screen's brand.
    QString vendor() const;
    // The product name from the firmware, else the connected screen's product.
    QString deviceName() const;
    // The UUID of the root file system, else the wired interface's address.
    QString deviceId() const;
    // The hardware address of the first interface that is not a loopback.
    QString macAddress() const;
    QString version() const;
    QString osVersion() const;
    QString batteryStatus() const;
};
