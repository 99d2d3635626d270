/*
 * Each manager is a thin list-model face over its thread's shared back end. It registers as an
 * observer when constructed, forwards reads and commands to the back end, and learns of row and
 * flag changes when the back end calls into it. Reads that combine several back-end values take
 * the back end's mutex so that the values belong together. The local IPv4 address is the one piece
 * of state each manager keeps for itself; it is looked up at construction and again each time
 * hwAddressChanged is emitted.
 */
#include "connectivity/connectivitymanager.h"

#include "connectivity/connectivitymanagerprivate.h"
#include "connectivity/networkinterfaces.h"

#include <QDebug>
#include <QMutexLocker>

ConnectivityManager::ConnectivityManager(QObject *parent)
    : QAbstractListModel(parent), m_d(ConnectivityManagerPrivate::get())
{
    // The back end's recursive mutex is held for registration and the first IP lookup; addObserver
    // takes the same mutex again, which the recursion allows.
    QMutexLocker lock(&m_d->mutex());
    m_d->addObserver(this);
    // setNetworkingEnabled emits hwAddressChanged on every manager, so each change of the
    // networking flag makes every manager look up its local address again.
    connect(this, &ConnectivityManager::hwAddressChanged, this, &ConnectivityManager::obtainLocalIpAddress);
    obtainLocalIpAddress();
}

ConnectivityManager::~ConnectivityManager()
{
    QMutexLocker lock(&m_d->mutex());
    const int left = m_d->removeObserver(this);
    qDebug() << "~ConnectivityManager()" << left;
    // Unlocked before the back end is released: if this was the last reference, the mutex is
    // destroyed with the back end, and the locker must not touch it afterwards.
    lock.unlock();
    m_d.reset();
}

int ConnectivityManager::rowCount(const QModelIndex &) const
{
    return m_d->networkCount();
}

QVariant ConnectivityManager::data(const QModelIndex &index, int role) const
{
    QMutexLocker lock(&m_d->mutex());
    // The bound check and the read happen under one lock, so the row cannot vanish between them;
    // an out-of-range row or an unknown role gives an invalid QVariant.
    if (index.row() < 0 || index.row() >= m_d->networkCount())
        return QVariant();
    const WifiNetwork network = m_d->networkAt(index.row());
    switch (role) {
    case NameRole:
        return network.name;
    case HardwareAddressRole:
        return network.hardwareAddress;
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> ConnectivityManager::roleNames() const
{
    // Names under which QML delegates read the two fields of each row.
    return {
        {NameRole, "name"},
        {HardwareAddressRole, "hardwareAddress"},
    };
}

int ConnectivityManager::activeNetworkIndex() const
{
    return m_d->activeNetworkIndex();
}

void ConnectivityManager::setActiveNetworkIndex(int index)
{
    m_d->setActiveNetworkIndex(index);
}

bool ConnectivityManager::hasActiveNetwork() const
{
    return m_d->hasActiveNetwork();
}

WifiNetwork ConnectivityManager::activeNetwork() const
{
    QMutexLocker lock(&m_d->mutex());
    // The same lock covers the check and the read, so the active index cannot move in between;
    // with no active network an empty WifiNetwork is returned.
    if (!m_d->hasActiveNetwork())
        return WifiNetwork();
    return m_d->networkAt(m_d->activeNetworkIndex());
}

void ConnectivityManager::setActiveNetwork(const WifiNetwork &network)
{
    m_d->setActiveNetwork(network);
}

int ConnectivityManager::indexByName(QString name)
{
    return m_d->indexByName(name);
}

bool ConnectivityManager::isNetworkingEnabled() const
{
    const bool enabled = m_d->isNetworkingEnabled();
    // Every read is logged at info level, including reads made by property bindings.
    qInfo() << "isNetworkingEnabled(" << this << ")" << enabled;
    return enabled;
}

bool ConnectivityManager::isConnectedToNetwork(const QString &name)
{
    const bool connected = m_d->isConnectedToNetwork(name);
    qInfo() << "isConnectedToNetwork(" << name << ") => " << connected;
    return connected;
}

void ConnectivityManager::renewNetworkingStatus()
{
    m_d->renewNetworkingStatus();
}

void ConnectivityManager::connectToNetwork(QString networkSsid)
{
    m_d->connectToNetwork(networkSsid);
}

void ConnectivityManager::enableNetworking(QString networkSsid, bool disableIfNotConnected)
{
    m_d->enableNetworking(networkSsid, disableIfNotConnected);
}

void ConnectivityManager::disableNetworking()
{
    m_d->disableNetworking();
}

void ConnectivityManager::cancel()
{
    m_d->cancel();
}

QString ConnectivityManager::hwAddress()
{
    return m_d->hwAddress();
}

bool ConnectivityManager::validateActiveNetwork()
{
    return m_d->validateActiveNetwork();
}

void ConnectivityManager::cleanupSystemResources()
{
    m_d->cleanupSystemResources();
}

QHostAddress ConnectivityManager::localIpAddress() const
{
    return m_localIpAddress;
}

void ConnectivityManager::__isNetworkEnabledChanged()
{
    qDebug() << "__isNetworkEnabledChanged(" << this << ")";
    // The back end calls this while holding its mutex, so receivers connected directly run under
    // that lock.
    Q_EMIT isNetworkingEnabledChanged();
}

void ConnectivityManager::obtainLocalIpAddress()
{
    const QList<NetworkInterfaceEntry> interfaces = NetworkInterfaces::list();
    for (const NetworkInterfaceEntry &networkInterface : interfaces) {
        // Either flag is enough: an interface that is up but not running, or running but not up,
        // still passes.
        if (!(networkInterface.flags & (QNetworkInterface::IsUp | QNetworkInterface::IsRunning)))
            continue;
        for (const QHostAddress &address : networkInterface.addresses) {
            if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            // The signal goes out only when the address differs from the one held.
            if (address != m_localIpAddress) {
                m_localIpAddress = address;
                Q_EMIT localIpAddressChanged(address.toString());
            }
            return;
        }
    }
    qWarning() << "Cannot find local IP address" << "- no interface that is up has an IPv4 address other than"
               << "loopback";
    // When no address is found, the held address is cleared and the empty signal is emitted every
    // time, even when it was already empty.
    m_localIpAddress = QHostAddress();
    Q_EMIT localIpAddressChanged(QString());
}
