#pragma once

#include "connectivity/wifinetwork.h"

#include <QAbstractListModel>
#include <QHash>
#include <QHostAddress>
#include <QSharedPointer>
#include <QString>

class ConnectivityManagerPrivate;

Q_DECLARE_METATYPE(QHostAddress)

// The known Wi-Fi networks as a list model, and the control object of the
// Wi-Fi connection. Any number of managers may exist; those constructed on
// one thread share that thread's back end and all hear of its changes. Each
// manager determines the local IPv4 address itself.
class ConnectivityManager : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int activeNetworkIndex READ activeNetworkIndex WRITE setActiveNetworkIndex NOTIFY
                   activeNetworkIndexChanged)
    Q_PROPERTY(bool isNetworkingEnabled READ isNetworkingEnabled NOTIFY isNetworkingEnabledChanged)
    Q_PROPERTY(QString hwAddress READ hwAddress NOTIFY hwAddressChanged)
    Q_PROPERTY(QHostAddress localIpAddress READ localIpAddress NOTIFY localIpAddressChanged)

public:
    enum Roles {
        NameRole = Qt::UserRole + 1,
        HardwareAddressRole,
    };

    explicit ConnectivityManager(QObject *parent = nullptr);
    ~ConnectivityManager() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int activeNetworkIndex() const;
    void setActiveNetworkIndex(int index);
    bool hasActiveNetwork() const;
    WifiNetwork activeNetwork() const;
    void setActiveNetwork(const WifiNetwork &network);

    bool isNetworkingEnabled() const;
    bool isConnectedToNetwork(const QString &name);
    void renewNetworkingStatus();
    QString hwAddress();
    QHostAddress localIpAddress() const;

    // Called by the back end on every manager when the networking flag is set.
    void __isNetworkEnabledChanged();

Q_SIGNALS:
    void activeNetworkIndexChanged();
    void networkingEnabled();
    void networkingDisabled();
    void failedToConnect();
    void isNetworkingEnabledChanged();
    void hwAddressChanged();
    void localIpAddressChanged(QString localIpAddress);

public Q_SLOTS:
    int indexByName(QString name);
    // Blocks the calling thread while the bearer back end tries.
    void enableNetworking(QString networkSsid, bool disableIfNotConnected = false);
    void disableNetworking();
    void cancel();
    void connectToNetwork(QString networkSsid);
    bool validateActiveNetwork();
    void cleanupSystemResources();

private Q_SLOTS:
    void obtainLocalIpAddress();

private:
    friend class ConnectivityManagerPrivate;

    QSharedPointer<ConnectivityManagerPrivate> m_d;
    QHostAddress m_localIpAddress;
};
