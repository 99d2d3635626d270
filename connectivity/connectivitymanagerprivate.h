#pragma once

#include "connectivity/wifinetwork.h"

#include <QList>
#include <QPointer>
#include <QRecursiveMutex>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>

class BearerPlatform;
class ConnectivityManager;

// The back end that all ConnectivityManager objects of one thread share: the
// list of known networks, the active one, the networking flag and the
// managers to notify. Every read and write of these takes the recursive
// mutex, which stays locked while the observers are notified, because a
// receiver connected directly may call back in on the same thread.
class ConnectivityManagerPrivate
{
public:
    using BearerPlatformFactory = std::function<std::unique_ptr<BearerPlatform>()>;

    virtual ~ConnectivityManagerPrivate();

    // The calling thread's back end; a new one when no manager of the thread
    // holds one any more.
    static QSharedPointer<ConnectivityManagerPrivate> get();

    // Where new bearer back ends get their platform layer from; an empty
    // factory restores Qt's bearer management.
    static void setBearerPlatformFactory(BearerPlatformFactory factory);

    virtual void scanNetworks() = 0;
    virtual bool isNetworkingEnabled() const;
    virtual void renewNetworkingStatus() = 0;
    virtual void connectToNetwork(const QString &name) = 0;
    virtual bool isConnectedToNetwork(const QString &name) = 0;
    virtual void enableNetworking(const QString &name, bool disableIfNotConnected) = 0;
    virtual void disableNetworking() = 0;
    virtual void cancel() = 0;
    virtual QString hwAddress() = 0;
    virtual bool validateActiveNetwork() = 0;
    virtual void cleanupSystemResources();

    bool hasActiveNetwork() const;
    bool hasNetwork(const QString &name) const;
    void setActiveNetworkIndex(int index);
    void setNetworkingEnabled(bool enabled);
    int addNetwork(const WifiNetwork &network, bool makeActive);
    void setActiveNetwork(const WifiNetwork &network);
    void replaceNetworks(QList<WifiNetwork> &networks);

    int activeNetworkIndex() const;
    int networkCount() const;
    // A copy of the network at the index; the empty network out of range.
    WifiNetwork networkAt(int index) const;
    QList<WifiNetwork> networks() const;
    int indexByName(const QString &name) const;

    QRecursiveMutex &mutex() const { return m_mutex; }
    void addObserver(ConnectivityManager *manager);
    // Returns the number of observers left.
    int removeObserver(ConnectivityManager *manager);

protected:
    ConnectivityManagerPrivate() = default;

private:
    static ConnectivityManagerPrivate *createBackEnd();
    static std::unique_ptr<BearerPlatform> createBearerPlatform();
    QList<QPointer<ConnectivityManager>> liveObservers() const;

    QList<QPointer<ConnectivityManager>> m_observers;
    QList<WifiNetwork> m_networks;
    int m_activeIndex = 0;
    bool m_networkingEnabled = false;
    mutable QRecursiveMutex m_mutex;

    Q_DISABLE_COPY(ConnectivityManagerPrivate)
};
