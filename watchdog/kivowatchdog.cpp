#include "watchdog/kivowatchdog.h"

#include "common/log/boostlogger.h"
#include "common/settings/settingsformat.h"
#include "watchdog/utilityserviceclient.h"
#include "common/version.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>

namespace {

int positiveEnv(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Reads an integer setting; a value that is not a number reads as 0.
int intSetting(const QSettings &settings, const QString &key, int defaultValue)
{
    const QVariant value = settings.value(key, defaultValue);
    bool ok = false;
    const int result = value.toInt(&ok);
    return ok ? result : 0;
}

} // namespace

KivoWatchdog::KivoWatchdog(int &argc, char ***argv)
    : QCoreApplication(argc, *argv)
    , serviceSettings(QSettings::UserScope, QStringLiteral("Halvorn Lab"),
                      QStringLiteral("Kivara Service"))
{
    // The watchdog's own settings (its log rotation keys) are saved so that
    // a save that fails leaves the file as it was. The service's settings
    // are only read.
    SettingsFormat::install();
    setOrganizationName(QStringLiteral("Halvorn Lab"));
    setOrganizationDomain(QStringLiteral("halvorn.invalid"));
    setApplicationName(QStringLiteral("Kivara Watchdog"));
    setApplicationVersion(QStringLiteral(KIVOD_VERSION_TEXT));

    m_tickMs = positiveEnv("KIVOD_WATCHDOG_TICK_MS", kTickMs);
    m_retryMs = positiveEnv("KIVOD_WATCHDOG_RETRY_MS", kRetryMs);
    m_connectTimeoutMs =
        positiveEnv("KIVOD_WATCHDOG_CONNECT_TIMEOUT_MS", UtilityServiceClient::kConnectTimeoutMs);
    m_sendTimeoutMs = positiveEnv("KIVOD_WATCHDOG_SEND_TIMEOUT_MS", UtilityServiceClient::kSendTimeoutMs);
    m_servicePort = static_cast<quint16>(
        positiveEnv("KIVOD_UTILITY_PORT", UtilityServiceClient::kDefaultPort) & 0xffff);
}

KivoWatchdog::~KivoWatchdog()
{
    disconnectFromService();
}

int KivoWatchdog::exec()
{
    {
        QSettings own;
        const int maxFiles = intSetting(own, QStringLiteral("maxLogFilesNum"), 0);
        const int fileSize = intSetting(own, QStringLiteral("maxLogFileSize"), 0);
        const int totalSize = intSetting(own, QStringLiteral("maxLogsSize"), 0);
        if (maxFiles == 0)
            own.setValue(QStringLiteral("maxLogFilesNum"), 100);
        if (fileSize == 0)
            own.setValue(QStringLiteral("maxLogFileSize"), 10485760);
        if (totalSize == 0)
            own.setValue(QStringLiteral("maxLogsSize"), 146800640);
        // The values as read: the logger keeps its built-in ones for a 0.
        BoostLogger::setFileRotationParams(maxFiles, fileSize, totalSize);
    }

    secsLeft = intSetting(serviceSettings, QStringLiteral("secsBeforeShutdownNotification"), 600);

    // The watchdog's application data directory: the data home with the
    // organisation and application names below it.
    BoostLogger::setLogLocation(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    qInstallMessageHandler(boostLoggerMessageHandler);

    QCommandLineParser parser;
    const QCommandLineOption watchdogMode(QStringLiteral("w"),
                                          QCoreApplication::translate("main", "run watchdog mode"));
    parser.addOption(watchdogMode);
    parser.process(arguments());

    qInfo() << applicationName() << applicationVersion() << "started";

    if (parser.isSet(watchdogMode)) {
        qInfo() << "Watchdog mode";
    } else {
        qInfo() << "Shutdown timer mode";
        countdownTimer.setInterval(m_tickMs);
        connect(&countdownTimer, &QTimer::timeout, this, &KivoWatchdog::onCountdownTick);
        doReconnect();
        countdownTimer.start();
    }

    const int result = QCoreApplication::exec();
    qInfo() << "Watchdog stopped";
    return result;
}

int KivoWatchdog::connectToService()
{
    return UtilityServiceClient::connect(m_servicePort, client, m_connectTimeoutMs, m_sendTimeoutMs);
}

void KivoWatchdog::doReconnect()
{
    if (connectToService() != UtilityServiceClient::kConnected) {
        qWarning() << "trying again" << "in" << m_retryMs << "ms";
        QTimer::singleShot(m_retryMs, this, &KivoWatchdog::doReconnect);
        return;
    }
    qInfo() << "connected";
    onConnectedToService();
}

void KivoWatchdog::disconnectFromService()
{
    client.reset();
}

bool KivoWatchdog::send(const char *failureText)
{
    try {
        client->updateShutdownTimer(secsLeft);
        return true;
    } catch (const apache::thrift::TException &e) {
        disconnectFromService();
        qWarning() << failureText << e.what();
        return false;
    }
}

void KivoWatchdog::onConnectedToService()
{
    // A service that accepts connections but fails every message would
    // otherwise make connect and send call each other without end; the new
    // attempt runs from the event loop instead, as soon as it is free.
    if (!send("Cannot send. ERROR: "))
        QTimer::singleShot(0, this, &KivoWatchdog::doReconnect);
}

void KivoWatchdog::onDisconnectedFromService()
{
    qInfo() << "Diconnected from service";
}

void KivoWatchdog::onHostFound()
{
    qDebug() << "Service host found";
}

void KivoWatchdog::onCountdownTick()
{
    const int before = secsLeft--;
    if (before <= 0) {
        disconnectFromService();
        countdownTimer.stop();
        onTimeout();
        quit();
    }
    if (!client)
        return;

    qDebug() << "Connected " << secsLeft;
    if (!send("ERROR: "))
        doReconnect();
}

void KivoWatchdog::onTimeout()
{
    const QString action = serviceSettings.value(QStringLiteral("shutdownActionType")).toString();
    // This board has no shutdown or restart action of its own to take.
    if (action == QLatin1String("s")) {
    } else if (action == QLatin1String("r")) {
    }
}

void KivoWatchdog::onRestartTimerTimeout() {}

void KivoWatchdog::setScreensaverTopmost() {}

void KivoWatchdog::timerEvent(QTimerEvent *) {}
