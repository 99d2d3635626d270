#pragma once

#include "connectivity/connectivitymanagerprivate.h"

#include <QList>
#include <QString>

#include <atomic>
#include <memory>

class BearerPlatform;
class BearerSession;
struct BearerConfiguration;
class QEventLoop;
class QObject;
class QThread;

// The back end over the platform's bearer management: it lists the bearer
// configurations and brings a session on the wanted one up and down.
//
// The platform session belongs to the thread that created the back end (the
// owner). RPC workers and the "updater" thread call in as well, so whatever
// touches the session runs on the owner: a drop requested elsewhere is
// handed to it, and readers elsewhere see a snapshot the owner keeps up to
// date. A drop also abandons a connection attempt that is under way, and the
// attempt never touches the dropped session again.
class QtBearerConnectivityManagerPrivate : public ConnectivityManagerPrivate
{
public:
    static constexpr int Passes = 5;
    static constexpr int SessionAttempts = 5;
    static constexpr int DefaultSessionOpenTimeoutMs = 20000;
    static constexpr int DefaultPauseMs = 5000;

    // Tests shorten the waits; the defaults are what the device uses.
    static void setWaits(int sessionOpenTimeoutMs, int pauseMs);
    static int sessionOpenTimeoutMs();
    static int pauseMs();

    explicit QtBearerConnectivityManagerPrivate(std::unique_ptr<BearerPlatform> platform);
    ~QtBearerConnectivityManagerPrivate() override;

    void scanNetworks() override;
    void renewNetworkingStatus() override;
    void connectToNetwork(const QString &name) override;
    bool isConnectedToNetwork(const QString &name) override;
    void enableNetworking(const QString &name, bool disableIfNotConnected) override;
    void disableNetworking() override;
    void cancel() override;
    QString hwAddress() override;
    bool validateActiveNetwork() override;
    void cleanupSystemResources() override;

private:
    struct SessionSnapshot
    {
        bool exists = false;
        bool open = false;
        int state = 0;
        QString configurationName;
        bool interfaceValid = false;
        QString interfaceHardwareAddress;
    };

    bool isOwnerThread() const;
    bool abandoned(int generation) const;
    void requestSessionDrop();
    void applyPendingSessionDrop();
    void dropSession();
    void refreshSessionSnapshot();
    SessionSnapshot sessionSnapshot() const;
    void runWaitLoop(QEventLoop &loop);
    bool pause(int generation);
    void connectToConfiguration(const BearerConfiguration &configuration, int generation);

    std::unique_ptr<BearerPlatform> m_configurationManager;
    BearerSession *m_session = nullptr;

    QThread *const m_ownerThread;
    // Lives on the owner thread; calls handed over are queued to it.
    std::unique_ptr<QObject> m_context;
    QList<QEventLoop *> m_waitLoops;
    // Drops requested from any thread and drops carried out by the owner.
    std::atomic<int> m_dropRequests{0};
    std::atomic<int> m_dropsApplied{0};
    SessionSnapshot m_snapshot;
};
