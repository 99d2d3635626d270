/*
 * Creates and hands out each thread's back end and holds the state that all its subclasses share.
 * get() picks the kind of back end once per thread, lets it fill its network list before any
 * manager observes it, and keeps only a weak reference, so the back end lives exactly as long as
 * its managers. The mutating methods change the list, the index or the flag under the recursive
 * mutex, then call each live manager directly (row insert and remove brackets, change signals)
 * while still holding that mutex.
 */
#include "connectivity/connectivitymanagerprivate.h"

#include "connectivity/bearerplatform.h"
#include "connectivity/connectivitymanager.h"
#include "connectivity/dumbconnectivitymanagerprivate.h"
#include "connectivity/qtbearerconnectivitymanagerprivate.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadStorage>

namespace {

QMutex factoryMutex;

ConnectivityManagerPrivate::BearerPlatformFactory &platformFactory()
{
    static ConnectivityManagerPrivate::BearerPlatformFactory factory;
    return factory;
}

} // namespace

// Stock Debian reports the bearer capability even where no network manager
// runs, so the environment may name the back end outright.
ConnectivityManagerPrivate *ConnectivityManagerPrivate::createBackEnd()
{
    // The value is trimmed and lowercased, so " Bearer " selects the same back end as "bearer".
    const QByteArray choice = qgetenv("KIVOD_CONNECTIVITY").trimmed().toLower();
    if (choice == "test")
        return new DumbConnectivityManagerPrivate;

    // An unknown value is warned about and then treated like no value at all.
    if (!choice.isEmpty() && choice != "bearer")
        qWarning() << "Unknown KIVOD_CONNECTIVITY value" << QString::fromLocal8Bit(choice)
                   << "- choosing the back end by the platform's capabilities";

    std::unique_ptr<BearerPlatform> platform = createBearerPlatform();
    // "bearer" forces the bearer back end even where the platform reports that it cannot start and
    // stop interfaces; otherwise that capability decides.
    if (choice == "bearer" || platform->canStartAndStopInterfaces())
        return new QtBearerConnectivityManagerPrivate(std::move(platform));
    return new DumbConnectivityManagerPrivate;
}

ConnectivityManagerPrivate::~ConnectivityManagerPrivate()
{
    // In a destructor this call reaches only this class's empty version, never a subclass
    // override.
    ConnectivityManagerPrivate::cleanupSystemResources();
}

QSharedPointer<ConnectivityManagerPrivate> ConnectivityManagerPrivate::get()
{
    static QThreadStorage<QWeakPointer<ConnectivityManagerPrivate>> backEnds;

    // The stored pointer is weak: once the last manager of the thread releases its back end it
    // turns null, and the next get() builds a fresh back end and scans again.
    QSharedPointer<ConnectivityManagerPrivate> backEnd = backEnds.localData().toStrongRef();
    if (backEnd)
        return backEnd;

    backEnd = QSharedPointer<ConnectivityManagerPrivate>(createBackEnd());
    // The scan runs before the pointer is published and before any manager observes, so its rows
    // reach no manager as insertions; the first manager starts with the list already filled.
    backEnd->scanNetworks();
    backEnds.setLocalData(backEnd.toWeakRef());
    return backEnd;
}

void ConnectivityManagerPrivate::setBearerPlatformFactory(BearerPlatformFactory factory)
{
    QMutexLocker lock(&factoryMutex);
    platformFactory() = std::move(factory);
}

std::unique_ptr<BearerPlatform> ConnectivityManagerPrivate::createBearerPlatform()
{
    BearerPlatformFactory factory;
    {
        QMutexLocker lock(&factoryMutex);
        // The factory is copied under the lock and called after the lock is released, so a factory
        // that calls setBearerPlatformFactory does not deadlock on the non-recursive mutex.
        factory = platformFactory();
    }
    return factory ? factory() : createQtBearerPlatform();
}

bool ConnectivityManagerPrivate::isNetworkingEnabled() const
{
    QMutexLocker lock(&m_mutex);
    return m_networkingEnabled;
}

void ConnectivityManagerPrivate::cleanupSystemResources()
{
}

bool ConnectivityManagerPrivate::hasActiveNetwork() const
{
    QMutexLocker lock(&m_mutex);
    // The active index is stored without a check, and only this range check makes it count; e.g.
    // index 5 with three networks gives false.
    return m_activeIndex >= 0 && m_activeIndex < m_networks.size();
}

bool ConnectivityManagerPrivate::hasNetwork(const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    for (const WifiNetwork &network : m_networks) {
        if (network.name == name)
            return true;
    }
    return false;
}

void ConnectivityManagerPrivate::setActiveNetworkIndex(int index)
{
    QMutexLocker lock(&m_mutex);
    // The index is stored without a range check, and observers are told even when the value did
    // not change.
    m_activeIndex = index;
    const QList<QPointer<ConnectivityManager>> observers = liveObservers();
    for (const QPointer<ConnectivityManager> &observer : observers) {
        if (observer)
            Q_EMIT observer->activeNetworkIndexChanged();
    }
}

void ConnectivityManagerPrivate::setNetworkingEnabled(bool enabled)
{
    QMutexLocker lock(&m_mutex);
    qInfo() << "setNetworkingEnabled" << m_networkingEnabled << enabled;
    m_networkingEnabled = enabled;
    // All managers hear of the flag before any hears hwAddressChanged, which each manager has
    // wired to its local IP lookup; both go out even when the flag did not change.
    const QList<QPointer<ConnectivityManager>> observers = liveObservers();
    for (const QPointer<ConnectivityManager> &observer : observers) {
        if (observer)
            observer->__isNetworkEnabledChanged();
    }
    for (const QPointer<ConnectivityManager> &observer : observers) {
        if (observer)
            Q_EMIT observer->hwAddressChanged();
    }
}

int ConnectivityManagerPrivate::addNetwork(const WifiNetwork &network, bool makeActive)
{
    int index = -1;
    {
        QMutexLocker lock(&m_mutex);
        for (int i = 0; i < m_networks.size(); ++i) {
            // Networks are matched by name: a known name keeps its row and takes the new hardware
            // address.
            if (m_networks[i].name == network.name) {
                m_networks[i].hardwareAddress = network.hardwareAddress;
                index = i;
                break;
            }
        }
        if (index < 0) {
            // Each live manager brackets the append with beginInsertRows and endInsertRows for the
            // single new last row, as the model contract requires.
            index = m_networks.size();
            const QList<QPointer<ConnectivityManager>> observers = liveObservers();
            for (const QPointer<ConnectivityManager> &observer : observers) {
                if (observer)
                    observer->beginInsertRows(QModelIndex(), index, index);
            }
            m_networks.append(network);
            for (const QPointer<ConnectivityManager> &observer : observers) {
                if (observer)
                    observer->endInsertRows();
            }
        }
    }
    // The network is made active after the lock block ends; setActiveNetwork locks again and finds
    // the network by equality.
    if (makeActive)
        setActiveNetwork(network);
    return index;
}

void ConnectivityManagerPrivate::setActiveNetwork(const WifiNetwork &network)
{
    QMutexLocker lock(&m_mutex);
    // The network is found through WifiNetwork's equality; when it is new, the recursive mutex
    // lets addNetwork take the lock again, and the index addNetwork returns is the one made
    // active.
    int index = m_networks.indexOf(network);
    qDebug() << network.name << network.hardwareAddress;
    if (index < 0)
        index = addNetwork(network, false);
    setActiveNetworkIndex(index);
}

void ConnectivityManagerPrivate::replaceNetworks(QList<WifiNetwork> &networks)
{
    QMutexLocker lock(&m_mutex);
    const QList<QPointer<ConnectivityManager>> observers = liveObservers();
    // Old rows are removed and new rows inserted as two separate model changes, each skipped when
    // its list is empty; e.g. 3 old and 2 new networks give removal of rows 0–2, then insertion of
    // rows 0–1. The active index is left as it is, so it now names a row of the new list by
    // position.
    if (!m_networks.isEmpty()) {
        for (const QPointer<ConnectivityManager> &observer : observers) {
            if (observer)
                observer->beginRemoveRows(QModelIndex(), 0, m_networks.size() - 1);
        }
        m_networks.clear();
        for (const QPointer<ConnectivityManager> &observer : observers) {
            if (observer)
                observer->endRemoveRows();
        }
    }
    if (!networks.isEmpty()) {
        for (const QPointer<ConnectivityManager> &observer : observers) {
            if (observer)
                observer->beginInsertRows(QModelIndex(), 0, networks.size() - 1);
        }
        m_networks = networks;
        for (const QPointer<ConnectivityManager> &observer : observers) {
            if (observer)
                observer->endInsertRows();
        }
    }
}

int ConnectivityManagerPrivate::activeNetworkIndex() const
{
    QMutexLocker lock(&m_mutex);
    return m_activeIndex;
}

int ConnectivityManagerPrivate::networkCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_networks.size();
}

WifiNetwork ConnectivityManagerPrivate::networkAt(int index) const
{
    QMutexLocker lock(&m_mutex);
    if (index < 0 || index >= m_networks.size())
        return WifiNetwork();
    return m_networks.at(index);
}

QList<WifiNetwork> ConnectivityManagerPrivate::networks() const
{
    QMutexLocker lock(&m_mutex);
    return m_networks;
}

int ConnectivityManagerPrivate::indexByName(const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    // An empty name yields the active index, unless that index is 0; a name that is not found
    // yields 0.
    if (name.isEmpty() && m_activeIndex != 0)
        return m_activeIndex;
    for (int i = 0; i < m_networks.size(); ++i) {
        if (m_networks.at(i).name == name)
            return i;
    }
    return 0;
}

void ConnectivityManagerPrivate::addObserver(ConnectivityManager *manager)
{
    QMutexLocker lock(&m_mutex);
    m_observers.append(QPointer<ConnectivityManager>(manager));
}

int ConnectivityManagerPrivate::removeObserver(ConnectivityManager *manager)
{
    QMutexLocker lock(&m_mutex);
    for (int i = 0; i < m_observers.size(); ++i) {
        // Only the first entry holding this manager is removed.
        if (m_observers.at(i).data() == manager) {
            m_observers.removeAt(i);
            break;
        }
    }
    return m_observers.size();
}

// Callers hold m_mutex. The result is a snapshot of the managers still alive, so a receiver that
// adds or removes an observer during notification does not change the list being walked; callers
// recheck each QPointer because a receiver may delete a manager.
QList<QPointer<ConnectivityManager>> ConnectivityManagerPrivate::liveObservers() const
{
    QList<QPointer<ConnectivityManager>> observers;
    for (const QPointer<ConnectivityManager> &observer : m_observers) {
        if (observer)
            observers.append(observer);
    }
    return observers;
}
