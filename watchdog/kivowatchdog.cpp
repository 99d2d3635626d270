/*
 * Runs the watchdog as a Qt console application. The constructor fixes the intervals, time-outs
 * and service port, and a positive environment value can override each of them; exec picks the
 * mode from the command line. In the default mode a timer counts secsLeft down, and each tick
 * sends the new value to the utility service through client, which is null whenever no connection
 * is held. A failed send drops the client and calls doReconnect, which retries from the event loop
 * until it connects. When the count is spent, the program calls onTimeout and quits.
 */
#include "watchdog/kivowatchdog.h"

#include "common/log/boostlogger.h"
#include "common/settings/settingsfile.h"
#include "watchdog/utilityserviceclient.h"
#include "common/version.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>

namespace {

// Reads an integer environment variable; unset, unparsable, zero or negative values all give
// fallback, so "0" or "abc" keep the default.
int positiveEnv(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

KivoWatchdog::KivoWatchdog(int &argc, char ***argv)
    : QCoreApplication(argc, *argv)
    , m_serviceSettings(SettingsFile::userFileName(QStringLiteral("Halvorn Lab"), QStringLiteral("Kivara Service")))
{
    setOrganizationName(QStringLiteral("Halvorn Lab"));
    setOrganizationDomain(QStringLiteral("halvorn.invalid"));
    setApplicationName(QStringLiteral("Kivara Watchdog"));
    setApplicationVersion(QStringLiteral(KIVOD_VERSION_TEXT));

    m_tickMs = positiveEnv("KIVOD_WATCHDOG_TICK_MS", kTickMs);
    m_retryMs = positiveEnv("KIVOD_WATCHDOG_RETRY_MS", kRetryMs);
    m_connectTimeoutMs =
        positiveEnv("KIVOD_WATCHDOG_CONNECT_TIMEOUT_MS", UtilityServiceClient::kConnectTimeoutMs);
    m_sendTimeoutMs = positiveEnv("KIVOD_WATCHDOG_SEND_TIMEOUT_MS", UtilityServiceClient::kSendTimeoutMs);
    // The mask keeps the value to 16 bits, so 70000 becomes 70000 & 0xffff = 4464.
    m_servicePort = static_cast<quint16>(
        positiveEnv("KIVOD_UTILITY_PORT", UtilityServiceClient::kDefaultPort) & 0xffff);
}

KivoWatchdog::~KivoWatchdog()
{
    disconnectFromService();
}

int KivoWatchdog::exec()
{
    // The watchdog's own file: its log rotation keys, saved so that a save
    // that fails leaves the file as it was.
    BoostLogger::applyRotationSettings();

    // Starting count, read from the service's settings rather than the watchdog's; a value of zero
    // or below ends the countdown on the first tick.
    secsLeft = m_serviceSettings.value(SettingKeys::kSecsBeforeShutdownNotification);

    // The watchdog's application data directory: the data home with the
    // organisation and application names below it.
    BoostLogger::setLogLocation(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // Messages from here on go through the logger, at the location set just above.
    qInstallMessageHandler(boostLoggerMessageHandler);

    QCommandLineParser parser;
    const QCommandLineOption watchdogMode(QStringLiteral("w"),
                                          QCoreApplication::translate("main", "run watchdog mode"));
    parser.addOption(watchdogMode);
    // On an unknown option, process prints an error and exits the program.
    parser.process(arguments());

    qInfo() << applicationName() << applicationVersion() << "started";

    if (parser.isSet(watchdogMode)) {
        qInfo() << "Watchdog mode";
    } else {
        qInfo() << "Shutdown timer mode";
        countdownTimer.setInterval(m_tickMs);
        connect(&countdownTimer, &QTimer::timeout, this, &KivoWatchdog::onCountdownTick);
        // The first connect runs before the timer starts and may block for up to the connect
        // time-out; a failure only schedules a retry, so the countdown starts either way.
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
        // The retry runs from the event loop, so countdown ticks keep firing between attempts.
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

// Sends the current secsLeft and needs a non-null client; on a Thrift exception it drops the
// client, logs failureText with the reason and returns false, leaving reconnection to the caller.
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
    // Post-decrement: with secsLeft 3 the ticks send 2, 1 and 0, and the fourth tick sees before 0
    // and ends the program, so a count of N takes N+1 ticks.
    const int before = secsLeft--;
    if (before <= 0) {
        disconnectFromService();
        countdownTimer.stop();
        onTimeout();
        quit();
    }
    // quit only ends the event loop later, so a final tick reaches this check with the client
    // already reset and returns; while disconnected, the count keeps falling without being sent.
    if (!client)
        return;

    qDebug() << "Connected " << secsLeft;
    // send has already reset the client, so this reconnect starts from scratch, and a failure here
    // schedules the retry chain.
    if (!send("ERROR: "))
        doReconnect();
}

void KivoWatchdog::onTimeout()
{
    const QString action = m_serviceSettings.value(SettingKeys::kShutdownActionType);
    // This board has no shutdown or restart action of its own to take.
    if (action == QLatin1String("s")) {
    } else if (action == QLatin1String("r")) {
    }
}

void KivoWatchdog::onRestartTimerTimeout() {}

void KivoWatchdog::setScreensaverTopmost() {}

void KivoWatchdog::timerEvent(QTimerEvent *) {}
