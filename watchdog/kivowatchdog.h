#pragma once

#include "common/settings/settingsfile.h"
#include "watchdog/KivoUtilityServer.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

// The watchdog program. By default it counts a shutdown timer down once a
// second and reports every value to the local utility service; with -w it
// only logs its start and runs the event loop.
class KivoWatchdog : public QCoreApplication
{
    Q_OBJECT

public:
    // Defaults of the countdown tick, the reconnect pause and the service
    // port. KIVOD_WATCHDOG_TICK_MS, KIVOD_WATCHDOG_RETRY_MS and
    // KIVOD_UTILITY_PORT replace them, so that tests run a countdown in
    // milliseconds against a service of their own; the connect and send
    // time-outs (UtilityServiceClient::kConnectTimeoutMs, kSendTimeoutMs)
    // are kept below such a tick with KIVOD_WATCHDOG_CONNECT_TIMEOUT_MS and
    // KIVOD_WATCHDOG_SEND_TIMEOUT_MS.
    static constexpr int kTickMs = 1000;
    static constexpr int kRetryMs = 5000;

    KivoWatchdog(int &argc, char ***argv);
    ~KivoWatchdog() override;

    int exec();

    int connectToService();
    void doReconnect();
    void disconnectFromService();
    void onTimeout();
    void setScreensaverTopmost();

public slots:
    void onConnectedToService();
    void onDisconnectedFromService();
    void onHostFound();
    void onCountdownTick();
    void onRestartTimerTimeout();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    bool send(const char *failureText);

    std::shared_ptr<kivara::KivoUtilityServerConcurrentClient> client;
    int secsLeft = 0;
    QTimer countdownTimer;
    QTimer restartTimer;
    // The service's settings, only read.
    SettingsFile m_serviceSettings;

    int m_tickMs = kTickMs;
    int m_retryMs = kRetryMs;
    int m_connectTimeoutMs;
    int m_sendTimeoutMs;
    quint16 m_servicePort;
};
