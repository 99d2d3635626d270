/*
 * Drives the platform's bearer sessions on the thread that built the back end, while other threads
 * call in. Requests from another thread either run on the owner through a blocking queued call on
 * m_context, or, for a drop, are counted in m_dropRequests and queued to the owner without
 * waiting. A connection attempt records the drop count as its generation, and any later drop
 * abandons it. applyPendingSessionDrop quits every wait loop the owner is nested in, so the
 * attempt notices at once. Readers off the owner thread see only m_snapshot, which the owner
 * refreshes and which stays cleared while a drop is pending.
 */
#include "connectivity/qtbearerconnectivitymanagerprivate.h"

#include "connectivity/bearerplatform.h"
#include "connectivity/networkinterfaces.h"

#include <QDebug>
#include <QEventLoop>
#include <QMetaObject>
#include <QMutexLocker>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace {

// Atomic, so setWaits may be called from any thread while an attempt reads the values; every
// instance shares them.
std::atomic<int> sessionOpenTimeout{QtBearerConnectivityManagerPrivate::DefaultSessionOpenTimeoutMs};
std::atomic<int> pauseLength{QtBearerConnectivityManagerPrivate::DefaultPauseMs};

} // namespace

void QtBearerConnectivityManagerPrivate::setWaits(int sessionOpenTimeoutMs, int pauseMs)
{
    sessionOpenTimeout = sessionOpenTimeoutMs;
    pauseLength = pauseMs;
}

int QtBearerConnectivityManagerPrivate::sessionOpenTimeoutMs()
{
    return sessionOpenTimeout;
}

int QtBearerConnectivityManagerPrivate::pauseMs()
{
    return pauseLength;
}

// m_context is created here, so it lives on the constructing thread, which becomes the owner;
// calls queued to it run there.
QtBearerConnectivityManagerPrivate::QtBearerConnectivityManagerPrivate(std::unique_ptr<BearerPlatform> platform)
    : m_configurationManager(std::move(platform)),
      m_ownerThread(QThread::currentThread()),
      m_context(new QObject)
{
    qDebug() << "QtBearerConnectivityManagerPrivate";
}

QtBearerConnectivityManagerPrivate::~QtBearerConnectivityManagerPrivate()
{
    qDebug() << "~QtBearerConnectivityManagerPrivate";
    qDebug() << "Releasing wifi networking locks(Force)";
    // An open session is left as it is: the interface stays up.
    if (m_session) {
        m_session->deleteLater();
        m_session = nullptr;
    }
    // m_context goes before the platform: destroying it drops the stateChanged connections and any
    // calls still queued to it, so none of them runs against the back end being torn down.
    m_context.reset();
    m_configurationManager.reset();
}

void QtBearerConnectivityManagerPrivate::scanNetworks()
{
    const QList<BearerConfiguration> configurations = m_configurationManager->allConfigurations();
    for (const BearerConfiguration &configuration : configurations)
        addNetwork(WifiNetwork(configuration.name, configuration.identifier), false);
}

void QtBearerConnectivityManagerPrivate::renewNetworkingStatus()
{
    // Only the owner may touch the session, so other threads judge from the last published
    // snapshot.
    if (isOwnerThread()) {
        applyPendingSessionDrop();
        refreshSessionSnapshot();
    }
    QMutexLocker lock(&mutex());
    const bool open = m_snapshot.exists && m_snapshot.open;
    // Brings the enabled flag in line with the session: it is on only when a session exists and is
    // open.
    if (open != isNetworkingEnabled())
        setNetworkingEnabled(open);
}

void QtBearerConnectivityManagerPrivate::connectToNetwork(const QString &name)
{
    // Runs the whole request on the owner and blocks until it is done, so the caller sees the
    // result as if it had run there.
    if (!isOwnerThread()) {
        QMetaObject::invokeMethod(m_context.get(), [this, name] { connectToNetwork(name); },
                                  Qt::BlockingQueuedConnection);
        return;
    }
    if (isConnectedToNetwork(name))
        return;
    // The drop abandons any attempt under way on the owner before the new one starts; passing
    // false keeps the adapter up if the name is not found.
    requestSessionDrop();
    setNetworkingEnabled(false);
    qDebug() << "Releasing wifi networking locks";
    enableNetworking(name, false);
}

bool QtBearerConnectivityManagerPrivate::isConnectedToNetwork(const QString &name)
{
    // Refreshes first, so on the owner the answer reflects the session's current state.
    renewNetworkingStatus();
    QMutexLocker lock(&mutex());
    return isNetworkingEnabled() && m_snapshot.exists && m_snapshot.configurationName == name;
}

void QtBearerConnectivityManagerPrivate::enableNetworking(const QString &name, bool disableIfNotConnected)
{
    if (!isOwnerThread()) {
        // The caller blocks as it would on the owner thread itself.
        QMetaObject::invokeMethod(
            m_context.get(), [this, name, disableIfNotConnected] { enableNetworking(name, disableIfNotConnected); },
            Qt::BlockingQueuedConnection);
        return;
    }

    // A drop already requested is carried out before the generation is taken, so only drops
    // requested from here on abandon this attempt.
    applyPendingSessionDrop();
    const int generation = m_dropRequests;

    scanNetworks();
    // With no name, a link that is already enabled is kept as it is.
    if (isNetworkingEnabled() && name.isEmpty())
        return;

    // Runs up to Passes scans, each followed by a pause when nothing matched. With the defaults, a
    // name that never appears costs 5 × 5000 ms = 25 s before the warning below.
    for (int pass = 0; pass < Passes; ++pass) {
        qDebug() << "ConnManager->enableNetworking() Loop iteration " << pass;
        const QList<BearerConfiguration> configurations = m_configurationManager->allConfigurations();
        for (const BearerConfiguration &configuration : configurations) {
            qDebug() << configuration.name << name;
            if (!name.isEmpty()) {
                if (configuration.name != name) {
                    qDebug() << "name mismatch";
                    continue;
                }
            } else {
                qDebug() << "no ssid, first update?";
                // Without a name, the first configuration that is already active is taken.
                if (configuration.state != BearerConfiguration::Active) {
                    qDebug() << "config is not active, skipping";
                    continue;
                }
            }
            // The first match ends the search whether or not its session opens; further passes run
            // only while nothing has matched.
            connectToConfiguration(configuration, generation);
            return;
        }
        if (!pause(generation)) {
            applyPendingSessionDrop();
            qDebug() << "Wifi connection attempt abandoned";
            return;
        }
    }

    qWarning() << "Wifi config with name " << name << " not found. Disabling adapter";
    // Reached only when no configuration matched in any pass.
    if (disableIfNotConnected) {
        setNetworkingEnabled(false);
        cleanupSystemResources();
    }
}

void QtBearerConnectivityManagerPrivate::connectToConfiguration(const BearerConfiguration &configuration,
                                                                int generation)
{
    int attempts = 0;
    // Nothing is tried when networking is already enabled. With the defaults, a configuration
    // whose sessions never open takes up to 5 × (20000 + 5000) ms = 125 s.
    while (!isNetworkingEnabled() && attempts < SessionAttempts) {
        if (abandoned(generation)) {
            applyPendingSessionDrop();
            qDebug() << "Wifi connection attempt abandoned";
            return;
        }
        BearerSession *session = m_configurationManager->createSession(configuration);
        m_session = session;
        // The handler refreshes from m_session, not from the sender, so a signal from a replaced
        // session still publishes the current one.
        QObject::connect(session, &BearerSession::stateChanged, m_context.get(),
                         [this] { refreshSessionSnapshot(); });

        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(session, &BearerSession::opened, &loop, &QEventLoop::quit);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // The timer starts before open(), and either the opened signal or the timeout ends the
        // wait.
        timer.start(sessionOpenTimeoutMs());

        session->open();
        // Waiting is skipped when the session is already open, when a drop has come in, or when
        // another attempt has replaced m_session. An opened signal sent during open() would
        // otherwise be missed, and the loop would sit until the timeout.
        if (!abandoned(generation) && m_session == session && !session->isOpen())
            runWaitLoop(loop);

        // A cancel or disable during the wait owns the session now; it is
        // not looked at again here.
        if (abandoned(generation)) {
            applyPendingSessionDrop();
            qDebug() << "Wifi connection attempt abandoned";
            return;
        }
        // A nested attempt (events are delivered while this one waits) has
        // put its own session in place; this one is no longer needed.
        if (m_session != session) {
            session->deleteLater();
            qDebug() << "Wifi connection attempt superseded";
            return;
        }

        // The snapshot is published before the flag is set, so renewNetworkingStatus on another
        // thread cannot see the flag on alongside an old closed snapshot and turn it off.
        refreshSessionSnapshot();
        if (session->isOpen()) {
            setActiveNetwork(WifiNetwork(configuration.name, QString()));
            setNetworkingEnabled(true);
            return;
        }

        qWarning() << "Session not opened:" << session->errorString() << ".Error code: " << session->error()
                   << ".State: " << session->state();
        // Cleared before the pause, so a drop during it finds no failed session to close.
        m_session = nullptr;
        session->deleteLater();
        refreshSessionSnapshot();
        if (!pause(generation)) {
            applyPendingSessionDrop();
            qDebug() << "Wifi connection attempt abandoned";
            return;
        }
        ++attempts;
    }
}

void QtBearerConnectivityManagerPrivate::disableNetworking()
{
    // Callable from any thread: the drop count and the snapshot change at once, while the session
    // itself is closed on the owner.
    requestSessionDrop();
    setNetworkingEnabled(false);
    qDebug() << "Releasing wifi networking locks";
}

void QtBearerConnectivityManagerPrivate::cancel()
{
    // Cancelling is the same as disabling: the drop abandons any attempt under way.
    disableNetworking();
}

QString QtBearerConnectivityManagerPrivate::hwAddress()
{
    if (isOwnerThread()) {
        applyPendingSessionDrop();
        refreshSessionSnapshot();
    }
    // Works from any thread through the snapshot; the owner refreshes it first.
    const SessionSnapshot snapshot = sessionSnapshot();
    if (!snapshot.exists)
        return QString();
    if (!snapshot.open)
        qDebug() << "ConnectivityManager::hwAddress() -> session is not open";
    // A session that is closed or not connected is only logged; its interface address is still
    // used if present.
    if (snapshot.state != BearerSession::Connected)
        qDebug() << "ConnectivityManager::hwAddress() -> session is not connected";
    if (snapshot.interfaceValid && !snapshot.interfaceHardwareAddress.isEmpty())
        return snapshot.interfaceHardwareAddress;
    // Falls back to the system interface list when the session reports no usable interface
    // address.
    return NetworkInterfaces::firstNonLoopbackHardwareAddress();
}

bool QtBearerConnectivityManagerPrivate::validateActiveNetwork()
{
    return true;
}

void QtBearerConnectivityManagerPrivate::cleanupSystemResources()
{
    qDebug() << "Releasing wifi networking locks";
}

bool QtBearerConnectivityManagerPrivate::isOwnerThread() const
{
    return QThread::currentThread() == m_ownerThread;
}

bool QtBearerConnectivityManagerPrivate::abandoned(int generation) const
{
    // True once any drop has been requested after the generation was taken, even before the owner
    // has carried it out.
    return m_dropRequests != generation;
}

void QtBearerConnectivityManagerPrivate::requestSessionDrop()
{
    {
        QMutexLocker lock(&mutex());
        ++m_dropRequests;
        // Readers on other threads must not see the old session any more.
        m_snapshot = SessionSnapshot();
    }
    // The requesting thread does not wait. The queued call runs on the owner, even inside one of
    // its wait loops, and that is how a drop interrupts an attempt.
    if (isOwnerThread())
        applyPendingSessionDrop();
    else
        QMetaObject::invokeMethod(m_context.get(), [this] { applyPendingSessionDrop(); }, Qt::QueuedConnection);
}

void QtBearerConnectivityManagerPrivate::applyPendingSessionDrop()
{
    // Requests made since the last drop collapse into one. With three requests queued before the
    // owner runs, the first call drops the session and sets m_dropsApplied to 3, and the two later
    // calls return here.
    const int requested = m_dropRequests;
    if (m_dropsApplied == requested)
        return;
    // Marked applied before dropSession, so the snapshot refresh it does is not blanked as
    // pending.
    m_dropsApplied = requested;
    dropSession();
    // Whatever the owner waits for is moot now.
    for (QEventLoop *loop : qAsConst(m_waitLoops))
        loop->quit();
}

void QtBearerConnectivityManagerPrivate::dropSession()
{
    BearerSession *session = m_session;
    m_session = nullptr;
    if (session) {
        const BearerConfiguration configuration = session->configuration();
        // Stopping an Ethernet session would take the wired link down.
        if (!(configuration.valid && configuration.ethernet)) {
            session->close();
            session->stop();
        }
        session->deleteLater();
    }
    refreshSessionSnapshot();
}

void QtBearerConnectivityManagerPrivate::refreshSessionSnapshot()
{
    SessionSnapshot snapshot;
    // The session is read outside the lock because only the owner thread calls this and only the
    // owner changes m_session.
    if (m_session) {
        snapshot.exists = true;
        snapshot.open = m_session->isOpen();
        snapshot.state = m_session->state();
        snapshot.configurationName = m_session->configuration().name;
        snapshot.interfaceValid = m_session->interfaceValid();
        snapshot.interfaceHardwareAddress = m_session->interfaceHardwareAddress();
    }
    QMutexLocker lock(&mutex());
    // A drop requested but not yet carried out wins: publishing the old session now would undo the
    // clearing done by requestSessionDrop.
    if (m_dropRequests != m_dropsApplied)
        snapshot = SessionSnapshot();
    m_snapshot = snapshot;
}

QtBearerConnectivityManagerPrivate::SessionSnapshot QtBearerConnectivityManagerPrivate::sessionSnapshot() const
{
    QMutexLocker lock(&mutex());
    return m_snapshot;
}

void QtBearerConnectivityManagerPrivate::runWaitLoop(QEventLoop &loop)
{
    // Registered so that a drop can quit it; attempts can nest, so several loops may be listed at
    // once.
    m_waitLoops.append(&loop);
    loop.exec();
    m_waitLoops.removeOne(&loop);
}

bool QtBearerConnectivityManagerPrivate::pause(int generation)
{
    // An attempt already abandoned does not wait at all.
    if (abandoned(generation))
        return false;
    QEventLoop loop;
    QTimer::singleShot(pauseMs(), &loop, &QEventLoop::quit);
    runWaitLoop(loop);
    // A drop during the pause quits the loop early and makes this false.
    return !abandoned(generation);
}
