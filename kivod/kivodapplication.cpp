#include "kivod/kivodapplication.h"

#include "kivod/platform/abshardwareloadmonitor.h"
#include "common/boostlogger.h"
#include "connectivity/connectivitymanager.h"
#include "store/datamanager.h"
#include "serversync/maincomputerservice.h"
#include "store/migrations.h"
#include "common/platformpaths.h"
#include "common/raven.h"
#include "common/ravenmessage.h"
#include "kivod/platform/systeminfo.h"
#include "kivod/terminationsignalwatcher.h"
#include "common/version.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMetaType>
#include <QSettings>
#include <QSqlDatabase>
#include <QTimerEvent>
#include <QTranslator>

#include <chrono>
#include <thread>

namespace {

const char kOrganizationName[] = "Halvorn Lab";
const char kApplicationName[] = "Kivara Service";
const char kDatabaseFileName[] = "data.sqlite";
const char kDatabaseDriver[] = "QSQLITE";
const char kInstanceLockFileName[] = "kivod.lock";
// The culprit's file in error reports: the same short name wherever the
// code is built.
const char kSourceFile[] = "kivodapplication";

// Removes the database file with the journal files SQLite keeps beside it:
// a write-ahead log left behind would be replayed into the new file.
void removeDatabaseFiles(const QString &path)
{
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"),
                                  QStringLiteral("-journal")}) {
        const QString file = path + suffix;
        if (QFileInfo(file).isFile())
            QFile::remove(file);
    }
}

} // namespace

KivodApplication::KivodApplication(int &argc, char ***argv)
    : QCoreApplication(argc, *argv)
{
    setOrganizationName(QLatin1String(kOrganizationName));
    setApplicationName(QLatin1String(kApplicationName));
    setApplicationVersion(QStringLiteral(KIVOD_VERSION_TEXT));
    qRegisterMetaType<RavenMessage>("RavenMessage");

    setRaven(new Raven(QSettings().value(QStringLiteral("sentryDsn")).toString(), this));
    m_dataManager = new DataManager(this);
    m_screenSaver = new QProcess(this);
    m_connectivityManager = new ConnectivityManager(this);

    {
        const SystemInfo systemInfo;
        Raven &raven = *this->raven();
        raven << Raven::tag(QStringLiteral("device_id"), systemInfo.deviceId())
              << Raven::tag(QStringLiteral("device_name"), systemInfo.deviceName())
              << Raven::tag(QStringLiteral("vendor"), systemInfo.vendor())
              << Raven::tag(QStringLiteral("product_code"), m_dataManager->productCode())
              << Raven::tag(QStringLiteral("showcase_code"), m_dataManager->showcaseCode())
              << Raven::tag(QStringLiteral("is_main_computer"),
                            m_dataManager->isMainComputer() ? QStringLiteral("1") : QStringLiteral("0"));
    }

    m_hardwareMonitor = AbsHardwareLoadMonitor::getHWMonitor();

    connect(m_screenSaver, &QProcess::started, this, &KivodApplication::screenSaverStarted);
    connect(m_screenSaver, &QProcess::errorOccurred, this, &KivodApplication::screenSaverError);
    connect(m_screenSaver, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &KivodApplication::screenSaverFinished);
    KivoServiceAsyncHandler *rpcHandler = handler().get();
    connect(rpcHandler, &KivoServiceAsyncHandler::clientSubscribed, this,
            [this] { m_clientSubscribed = true; }, Qt::QueuedConnection);
    connect(rpcHandler, &KivoServiceAsyncHandler::clientUnsubscribed, this,
            [this] { m_clientSubscribed = false; }, Qt::QueuedConnection);
    connect(rpcHandler, &KivoServiceAsyncHandler::runScreensaver, this,
            [this] { startScreenSaver(); }, Qt::QueuedConnection);

    m_fileServer = new MainComputerService(this);
    connect(m_dataManager, &DataManager::settingsChanged, this, &KivodApplication::configureFileServer,
            Qt::QueuedConnection);

    // Without its RPC service the daemon is of no use to anybody: end it,
    // so that whatever supervises it can start it again.
    setAcceptLoopFailedHandler([this](const std::string &) {
        QMetaObject::invokeMethod(this, [] {
            qCritical() << "The RPC service has stopped, ending the daemon";
            QCoreApplication::exit(ExitRpcUnavailable);
        }, Qt::QueuedConnection);
    });

    startTimer(kTimerIntervalMs, Qt::CoarseTimer);
}

KivodApplication::~KivodApplication()
{
    stop();
    if (m_fileServer)
        m_fileServer->stop();
    delete m_hardwareMonitor;
    m_hardwareMonitor = nullptr;
}

QString KivodApplication::dataHomeDirectory()
{
    const QString xdgDataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdgDataHome.isEmpty())
        return xdgDataHome;
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        home = QStringLiteral("/");
    return QDir::cleanPath(home + QStringLiteral("/.local/share"));
}

int KivodApplication::revisionNumber(const QString &version)
{
    const QString last = version.split(QLatin1Char('.')).last();
    if (last.isEmpty()) {
        qWarning() << "Failed to get version revision suffix";
        return 0;
    }
    for (int i = 0; i < last.size(); ++i) {
        if (!last.at(i).isDigit())
            return last.left(i).toInt();
    }
    return 0;
}

quint16 KivodApplication::rpcPort()
{
    if (!qEnvironmentVariableIsSet("KIVOD_RPC_PORT"))
        return kRpcPort;
    const QString text = qEnvironmentVariable("KIVOD_RPC_PORT");
    bool ok = false;
    const uint port = text.toUInt(&ok, 10);
    if (ok && port >= 1 && port <= 65535)
        return static_cast<quint16>(port);
    qWarning() << "KIVOD_RPC_PORT" << text << "is not a port number, using" << kRpcPort;
    return kRpcPort;
}

int KivodApplication::exec()
{
    // Logging: the rotation keys (written back with their built-in values
    // when they read 0), then every message goes to the rotating files in
    // the data home.
    const QString dataHome = dataHomeDirectory();
    BoostLogger::install(dataHome);

    TerminationSignalWatcher terminationSignals;
    connect(&terminationSignals, &TerminationSignalWatcher::terminationRequested, this, [](int signalNumber) {
        qInfo() << "Received termination signal" << signalNumber << "- shutting down";
        QCoreApplication::quit();
    });

    QTranslator translators[2];
    const char *const translationNames[] = {"kivara", "resources"};
    const QString translationDirectories[] = {PlatformPaths::resolve(QStringLiteral("/usr/share/kivara")),
                                              QStringLiteral("kivara"), QStringLiteral("kivara-resources")};
    for (int i = 0; i < 2; ++i) {
        for (const QString &directory : translationDirectories) {
            if (translators[i].load(QLatin1String(translationNames[i]), directory))
                break;
        }
        installTranslator(&translators[i]);
    }

    qDebug() << "TZ" << qEnvironmentVariable("TZ");

    QCommandLineParser parser;
    const QCommandLineOption updateOption(QStringList{QStringLiteral("u"), QStringLiteral("update")},
                                          QCoreApplication::translate("main", "run update immediatly"));
    const QCommandLineOption restartOption(QStringLiteral("r"),
                                           QCoreApplication::translate("main", "restart after crash"));
    parser.addOption(updateOption);
    parser.addOption(restartOption);
    parser.process(*this);

    if (parser.isSet(restartOption)) {
        qWarning() << "Kivod was restarted after crash, pausing";
        // sleep_for goes on with the remaining time after a signal.
        std::this_thread::sleep_for(std::chrono::seconds(kCrashRestartPauseSeconds));
    }

    if (!QDir().mkpath(dataHome)) {
        qCritical() << "Could not create data path" << dataHome;
        return ExitDataHomeFailed;
    }

    if (!lockDataHome(dataHome))
        return ExitRpcUnavailable;

    if (!openDatabase(dataHome))
        return ExitDatabaseFailed;

    const quint16 port = rpcPort();
    try {
        listen(QHostAddress(QHostAddress::LocalHost), port);
    } catch (const std::exception &e) {
        qCritical() << "WTF" << e.what();
        qapp_raven(Raven::Fatal, Raven::locationInfo(kSourceFile, "exec", __LINE__))
                << QStringLiteral("Port number %1 is busy").arg(port) << Raven::send;
        return ExitRpcUnavailable;
    }

    if (parser.isSet(updateOption))
        handler()->resetScheduledUpdateTime();

    qInfo() << applicationName() << applicationVersion() << "started";

    configureFileServer();

    versionBookkeeping();

    const int result = QCoreApplication::exec();

    // The client waits here for its unanswered reports.
    Raven *client = raven();
    setRaven(nullptr);
    delete client;
    return result;
}

bool KivodApplication::lockDataHome(const QString &dataHome)
{
    m_instanceLock = std::make_unique<QLockFile>(dataHome + QLatin1Char('/') + QLatin1String(kInstanceLockFileName));
    // The daemon runs for months: only a lock whose process is gone is stale.
    m_instanceLock->setStaleLockTime(0);
    if (m_instanceLock->tryLock(0))
        return true;

    qint64 pid = 0;
    QString host;
    QString application;
    m_instanceLock->getLockInfo(&pid, &host, &application);
    if (m_instanceLock->error() == QLockFile::LockFailedError)
        qCritical() << "Another kivod is running on the data path" << dataHome << "with process id" << pid;
    else
        qCritical() << "Could not lock the data path" << dataHome << "error" << m_instanceLock->error();
    m_instanceLock.reset();
    return false;
}

bool KivodApplication::openDatabase(const QString &dataHome)
{
    const QString path = QDir(dataHome).filePath(QLatin1String(kDatabaseFileName));
    QSqlDatabase database = QSqlDatabase::addDatabase(QLatin1String(kDatabaseDriver));
    database.setDatabaseName(path);

    bool migrated = false;
    for (int attempt = 1; attempt <= kDatabaseAttempts && !migrated; ++attempt) {
        if (!database.open()) {
            database.close();
            removeDatabaseFiles(path);
        }
        migrated = run_migrations(database);
        if (!migrated) {
            qWarning() << "Cannot run migrations on the database";
            database.close();
            removeDatabaseFiles(path);
        }
    }
    if (!migrated) {
        qCritical() << "Migrating and/or recreating database failed";
        return false;
    }
    if (!database.isOpen()) {
        qCritical() << "Database is closed";
        return false;
    }
    return true;
}

void KivodApplication::versionBookkeeping()
{
    QSettings settings;
    const QString running = applicationVersion();
    const QString stored = settings.value(QStringLiteral("version"), QStringLiteral("unknown")).toString();
    if (stored == running)
        return;

    settings.setValue(QStringLiteral("firstRunAt"), QDateTime::currentDateTime().toString(Qt::ISODate));
    settings.setValue(QStringLiteral("version"), running);
    settings.sync();
    if (!stored.isEmpty())
        m_dataManager->recordEvent(kivara::EventType::APP_VERSION_CHANGED, revisionNumber(running));
}

void KivodApplication::timerEvent(QTimerEvent *event)
{
    // The once-a-second housekeeping (program file check, battery and load
    // logs, first-run stamp, screen saver on idle) comes with the screen
    // saver and file-server work.
    Q_UNUSED(event)
}

void KivodApplication::configureFileServer()
{
    // Follows the main-computer setting once the file-server switch is in
    // place; until then the file server stays off.
}

void KivodApplication::startScreenSaver()
{
    if (m_screenSaver->state() == QProcess::NotRunning)
        m_screenSaver->start(QStringLiteral("kvscreensaver"), {QStringLiteral("-f"), QStringLiteral("-q")});
}

void KivodApplication::screenSaverStarted()
{
    qInfo() << "Screensaver started";
}

void KivodApplication::screenSaverFinished(int exitCode, QProcess::ExitStatus status)
{
    qInfo() << "Screensaver exited with exit code" << exitCode << "and status" << status;
}

void KivodApplication::screenSaverError(QProcess::ProcessError error)
{
    const QString text = m_screenSaver->errorString();
    qapp_raven(Raven::Fatal, Raven::locationInfo(kSourceFile, "screenSaverError", __LINE__))
            << QStringLiteral("Error occured with screensaver: %1").arg(text) << Raven::send;
    qCritical() << "Error occured with screensaver" << error << text;
}

void KivodApplication::cleanup()
{
    // Nothing to clean up on this board.
}
