#include "kivod/kivodapplication.h"

#include "platform/abshardwareloadmonitor.h"
#include "common/log/boostlogger.h"
#include "common/datahome.h"
#include "common/settings/frozensettings.h"
#include "common/privatefile.h"
#include "connectivity/connectivitymanager.h"
#include "store/datamanager.h"
#include "serversync/fileserver/maincomputerservice.h"
#include "store/migrations.h"
#include "store/readonlystore.h"
#include "common/platformpaths.h"
#include "common/report/raven.h"
#include "common/report/ravenmessage.h"
#include "platform/platformoperations.h"
#include "platform/systeminfo.h"
#include "kivod/instancelock.h"
#include "kivod/terminationsignalwatcher.h"
#include "common/process/spawnedprocess.h"
#include "common/version.h"
#include "common/clock.h"
#include "common/settings/settingsfile.h"
#include "common/settings/settingsfilecheck.h"

#include <QAbstractEventDispatcher>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaType>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTimerEvent>
#include <QTranslator>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <sys/stat.h>

namespace {

const char kOrganizationName[] = "Halvorn Lab";
const char kApplicationName[] = "Kivara Service";
const char kDatabaseFileName[] = "data.sqlite";
const char kDatabaseDriver[] = "QSQLITE";
const char kInstanceLockFileName[] = "kivod.lock";
// The culprit's file in error reports: the same short name wherever the
// code is built.
const char kSourceFile[] = "kivodapplication";

const char kDamagedDatabaseSuffix[] = ".corrupt";

// The files SQLite keeps beside a database: they belong to it and go where
// it goes (a write-ahead log left beside a new file would be replayed into it).
const char *const kDatabaseFileSuffixes[] = {"", "-wal", "-shm", "-journal"};

// SQLite's result codes for a file that is not a database or is damaged.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

bool isDamagedDatabase(const QSqlError &error)
{
    const int code = sqliteResultCode(error);
    return code == kSqliteCorrupt || code == kSqliteNotADatabase;
}

// Why a database that is not damaged could not be migrated, for the log.
QString databaseFailureReason(const QSqlError &error)
{
    switch (sqliteResultCode(error)) {
    case 3:  // SQLITE_PERM
    case 23: // SQLITE_AUTH
        return QStringLiteral("access was denied");
    case 5: // SQLITE_BUSY
    case 6: // SQLITE_LOCKED
        return QStringLiteral("another process keeps it locked");
    case 8: // SQLITE_READONLY
        return QStringLiteral("it is read-only");
    case 10: // SQLITE_IOERR
        return QStringLiteral("it cannot be read or written (input/output error, or no space left for its journal)");
    case 13: // SQLITE_FULL
        return QStringLiteral("the disk is full");
    case 14: // SQLITE_CANTOPEN
        return QStringLiteral("it cannot be opened");
    case kSqliteCorrupt:
    case kSqliteNotADatabase:
        return QStringLiteral("it is damaged");
    default:
        return QStringLiteral("it cannot be migrated");
    }
}

// Keeps the last damaged database for a look by hand instead of deleting its
// rows: one copy, which replaces an older one with all of its files.
bool moveDamagedDatabaseAside(const QString &path)
{
    const QString kept = path + QLatin1String(kDamagedDatabaseSuffix);
    for (const char *suffix : kDatabaseFileSuffixes) {
        QFile old(kept + QLatin1String(suffix));
        if (QFileInfo(old.fileName()).isFile() && !old.remove()) {
            qCritical() << "Could not remove the older damaged database" << old.fileName() << "-"
                        << old.errorString() << "- the damaged database stays where it is";
            return false;
        }
    }
    for (const char *suffix : kDatabaseFileSuffixes) {
        QFile file(path + QLatin1String(suffix));
        if (QFileInfo(file.fileName()).isFile() && !file.rename(kept + QLatin1String(suffix))) {
            qCritical() << "Could not move the damaged database" << file.fileName() << "aside to"
                        << kept + QLatin1String(suffix) << "-" << file.errorString();
            return false;
        }
    }
    qWarning() << "The damaged database was moved to" << kept << "- starting with a new one";
    return true;
}

} // namespace

KivodApplication::KivodApplication(int &argc, char ***argv)
    : QCoreApplication(argc, *argv)
{
    setOrganizationName(QLatin1String(kOrganizationName));
    setApplicationName(QLatin1String(kApplicationName));
    setApplicationVersion(QStringLiteral(KIVOD_VERSION_TEXT));
    qRegisterMetaType<RavenMessage>("RavenMessage");
    // The settings hold the API token and the report DSN, and whoever
    // writes them first keeps the mode of the file: a new one is the
    // owner's alone. A looser existing one is restricted (and said so in the
    // log) once the log is set up.
    const QString settingsFile = SettingsFile().fileName();
    // Before the first write (the file server's port, the logger's keys).
    m_settingsFileProblem = settingsFileProblem(settingsFile);
    if (!QFileInfo::exists(settingsFile))
        ensurePrivateFile(settingsFile);

    setRaven(new Raven(SettingsFile().value(SettingKeys::kSentryDsn), this));
    m_dataManager = new DataManager(this);
    m_screenSaver = new SpawnedProcess(this);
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

    connect(m_screenSaver, &SpawnedProcess::started, this, &KivodApplication::screenSaverStarted);
    connect(m_screenSaver, &SpawnedProcess::errorOccurred, this, &KivodApplication::screenSaverError);
    connect(m_screenSaver, &SpawnedProcess::finished, this, &KivodApplication::screenSaverFinished);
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

int KivodApplication::revisionNumber(const QString &version)
{
    const QString last = version.split(QLatin1Char('.')).last();
    if (last.isEmpty()) {
        qWarning() << "Failed to get version revision suffix" << "of version" << version << "- revision 0 is recorded";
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
    // the data home (the store finds its directories by the same rule).
    const QString dataHome = dataHomeDirectory();
    BoostLogger::install(dataHome);
    // Now that there is a log to tell it in.
    if (!m_settingsFileProblem.isEmpty())
        qWarning().noquote() << m_settingsFileProblem;
    // The report client was made before the log: what disabled it has
    // reached standard error only.
    if (const Raven *client = raven(); client && !client->disabledReason().isEmpty())
        qWarning().noquote() << client->disabledReason();
    ensurePrivateFile(SettingsFile().fileName());
    Raven::restrictStoredReports();

    TerminationSignalWatcher terminationSignals;
    // Only the first signal ends the event loop. The watcher stays until
    // exec() returns, so that a further signal during the shutdown (a second
    // Ctrl-C while the error reports are waited for) neither kills the
    // process half-way nor quits anything again.
    connect(&terminationSignals, &TerminationSignalWatcher::terminationRequested, this,
            [shuttingDown = false](int signalNumber) mutable {
                if (shuttingDown) {
                    qInfo() << "Received termination signal" << signalNumber << "- already shutting down";
                    return;
                }
                shuttingDown = true;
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

    // However exec() ends (the early exits too: the busy RPC port reports),
    // the error-report client is deleted when it returns, while this thread
    // can still deliver: its destructor waits for the unanswered reports
    // (bounded) and stores what stays unanswered. Among the application's
    // children it would go after the event dispatcher and deliver nothing.
    struct ReportsRelease
    {
        KivodApplication *application;
        ~ReportsRelease()
        {
            // The client's wait runs this thread's events: no timer of the
            // daemon's may start work meanwhile (an update run, load
            // events), least of all after a start that failed.
            if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
                dispatcher->unregisterTimers(application);
                if (const auto handler = application->handler())
                    dispatcher->unregisterTimers(handler.get());
            }
            Raven *client = application->raven();
            application->setRaven(nullptr);
            delete client;
        }
    } reportsRelease{this};

    if (!QDir().mkpath(dataHome)) {
        const int error = errno;
        qCritical() << "Could not create data path" << dataHome << "-" << qt_error_string(error)
                    << "- the daemon ends";
        return ExitDataHomeFailed;
    }

    if (const int lockExitCode = lockDataHome(dataHome))
        return lockExitCode;

    // A failing card that the file system made read-only: the screen goes
    // on with what is stored. Told by what a write gets, whatever the mount
    // flags say.
    if (ReadOnlyStore::isOnReadOnlyFileSystem(dataHome)) {
        m_readOnlyDataHome = dataHome;
        struct stat card {};
        if (::stat(QFile::encodeName(dataHome).constData(), &card) == 0)
            m_readOnlyDataHomeDevice = card.st_dev;
        // What fails to be saved from now on stays with this process, and
        // is not saved once the card can be written again: nobody asked for
        // it then.
        FrozenSettings::freeze();
        qWarning().noquote() << "The data path" << dataHome
                             << "is on a read-only file system: what is stored is served as it is, every write"
                                " fails, and update runs fail until the card can be written again";
    }

    // Only the lock holder may: a second daemon must not touch the flag of
    // a run that is going on.
    clearUpdatingFlag();

    if (!openDatabase(dataHome))
        return ExitDatabaseFailed;

    // With the data home locked no run of this daemon or another is under
    // way: what a download or an unpacking left behind belongs to nobody.
    m_dataManager->removeDownloadLeftovers();

    const quint16 port = rpcPort();
    try {
        listen(QHostAddress(QHostAddress::LocalHost), port);
    } catch (const std::exception &e) {
        qCritical() << "WTF" << e.what() << "- the RPC service cannot listen on 127.0.0.1 port" << port
                    << "- the daemon ends";
        qapp_raven(Raven::Fatal, Raven::locationInfo(kSourceFile, "exec", __LINE__))
                << QStringLiteral("Port number %1 is busy").arg(port) << Raven::send;
        return ExitRpcUnavailable;
    }

    if (parser.isSet(updateOption))
        handler()->resetScheduledUpdateTime();

    qInfo() << applicationName() << applicationVersion() << "started";

    configureFileServer();

    versionBookkeeping();

    // On return the client waits for its unanswered reports (above).
    return QCoreApplication::exec();
}

void KivodApplication::clearUpdatingFlag()
{
    // No run outlives its process: a flag left by one that was killed (a
    // power loss) would otherwise hold off the next run and the "-u"
    // option, for as long as its wall-clock stamp looks fresh.
    SettingsFile settings;
    if (settings.value(SettingKeys::kIsUpdating))
        qWarning() << "The update run of an earlier start did not end; its flag is cleared";
    settings.save(SettingsChange().remove(SettingKeys::kIsUpdating).remove(SettingKeys::kUpdateRequestedAt),
                  SettingsFile::Keep);
}

int KivodApplication::lockDataHome(const QString &dataHome)
{
    m_instanceLock = std::make_unique<InstanceLock>(dataHome + QLatin1Char('/') + QLatin1String(kInstanceLockFileName));
    const InstanceLock::Result result = m_instanceLock->tryLock();
    if (result == InstanceLock::Result::Locked)
        return 0;

    int exitCode = ExitRpcUnavailable;
    if (result == InstanceLock::Result::HeldByAnother) {
        const qint64 holder = m_instanceLock->holderPid();
        if (holder > 0)
            qCritical() << "Another kivod is running on the data path" << dataHome << "with process id" << holder;
        else
            qCritical() << "Another kivod is running on the data path" << dataHome << "(its process id is not known)";
    } else {
        // Nobody else holds the data home: the lock file can be neither
        // opened nor created (no access, a read-only file system), and the
        // database beside it could not be used either.
        qCritical() << "Could not lock the data path" << dataHome << "-" << m_instanceLock->errorString();
        exitCode = ExitDatabaseFailed;
    }
    m_instanceLock.reset();
    return exitCode;
}

bool KivodApplication::openDatabase(const QString &dataHome)
{
    const QString path = QDir(dataHome).filePath(QLatin1String(kDatabaseFileName));
    QSqlDatabase database = QSqlDatabase::addDatabase(QLatin1String(kDatabaseDriver));
    if (!m_readOnlyDataHome.isEmpty())
        return openReadOnlyDatabase(database, path);
    database.setDatabaseName(path);
    // Another process that holds the file for a moment (a backup, a look
    // with the sqlite3 shell) is waited for; the store's thread connections
    // are cloned from this one and wait as long.
    database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kDatabaseBusyTimeoutMs));

    // Only a file that SQLite itself finds damaged is replaced. Any other
    // failure (locked, read-only, full disk) keeps every stored row: the file
    // is tried again as it is, and start-up ends when it stays unusable.
    bool migrated = false;
    QSqlError failure;
    for (int attempt = 1; attempt <= kDatabaseAttempts && !migrated; ++attempt) {
        // The rows hold the device's whole business; SQLite gives its
        // journals the mode of the database file.
        ensurePrivateFile(path);
        for (const char *suffix : kDatabaseFileSuffixes)
            tightenPrivateFile(path + QLatin1String(suffix));
        if (!database.open())
            qWarning() << "Cannot open the database" << path << database.lastError();
        failure = QSqlError();
        migrated = run_migrations(database, &failure);
        if (!migrated) {
            qWarning() << "Cannot run migrations on the database" << path
                       << qPrintable(QStringLiteral("(attempt %1 of %2):").arg(attempt).arg(kDatabaseAttempts))
                       << qPrintable(databaseFailureReason(failure)) << "-" << failure.text();
            database.close();
            if (isDamagedDatabase(failure) && !moveDamagedDatabaseAside(path))
                break;
        }
    }
    if (!migrated) {
        qCritical() << "The database" << path << "cannot be used:" << databaseFailureReason(failure) << failure;
        qCritical() << "Migrating and/or recreating database failed";
        return false;
    }
    if (!database.isOpen()) {
        qCritical() << "Database is closed" << "after its migrations:" << path << "- the daemon ends";
        return false;
    }
    return true;
}

bool KivodApplication::openReadOnlyDatabase(QSqlDatabase &database, const QString &path)
{
    // Nothing can be made, moved aside or migrated on a read-only file
    // system: the database is served as it is, or start-up ends. Trying
    // again would meet the same file.
    if (!QFileInfo(path).isFile()) {
        qCritical() << "The database" << path << "cannot be used: there is none, and the read-only file system"
                    << "cannot hold a new one";
        return false;
    }
    ReadOnlyStore::configure(database, path, QString());
    QSqlError failure;
    int version = 0;
    if (!database.open())
        failure = database.lastError();
    else if (ReadOnlyStore::setUp(database) && isSchemaCurrent(database, &failure, &version)) {
        qWarning() << "The database version cannot be recorded on a read-only file system; the database is used"
                   << "at version" << version;
        return true;
    }
    if (failure.isValid())
        qCritical() << "The database" << path << "cannot be used:" << databaseFailureReason(failure) << failure;
    else
        qCritical() << "The database" << path << "cannot be used: it is at version" << version
                    << "and cannot be migrated on a read-only file system";
    database.close();
    return false;
}

void KivodApplication::versionBookkeeping()
{
    SettingsFile settings;
    const QString running = applicationVersion();
    const QString stored = settings.value(SettingKeys::kVersion);
    if (stored == running)
        return;
    // Settings that could not be written stay with the process and may be
    // written at its end, once the card can be written again: the change
    // must not be taken as recorded by a start that could not record it.
    if (!m_readOnlyDataHome.isEmpty()) {
        qWarning() << "The change of version from" << stored << "is recorded at the first start that can write";
        return;
    }

    settings.save(SettingsChange()
                          .set(SettingKeys::kFirstRunAt, QDateTime::currentDateTime())
                          .set(SettingKeys::kVersion, running),
                  SettingsFile::Keep);
    if (!stored.isEmpty())
        m_dataManager->recordEvent(kivara::EventType::APP_VERSION_CHANGED, revisionNumber(running));
}

namespace {

std::atomic<int> batteryLogIntervalMs{KivodApplication::kBatteryLogIntervalMs};
std::atomic<int> loadLogIntervalMs{KivodApplication::kLoadLogIntervalMs};

// Above the upper threshold a warning, above the lower one an info line,
// else a debug line.
void logHardwareLoad(const QString &text, double value, double lowerThreshold, double upperThreshold)
{
    if (value > upperThreshold)
        qWarning().noquote() << text;
    else if (value > lowerThreshold)
        qInfo().noquote() << text;
    else
        qDebug().noquote() << text;
}

// Truncated toward zero; a value outside the integers (a broken probe) is
// clamped rather than converted with undefined result.
int eventValue(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

struct LoadProbe
{
    AbsHardwareLoadMonitor::ProbeResult (AbsHardwareLoadMonitor::*read)();
    const char *failure;
    const char *text;
    double lowerThreshold;
    double upperThreshold;
    kivara::EventType::type event;
    bool countsForOverheat;
};

const LoadProbe loadProbes[] = {
    {&AbsHardwareLoadMonitor::cpuLoad, "Failed to get CPU load: ", "CPU Load - %1 %", 25, 50,
     kivara::EventType::CPU_LOAD, true},
    {&AbsHardwareLoadMonitor::gpuTemperature, "Failed to get GPU Temperature: ", "GPU Temperature - %1C", 60, 75,
     kivara::EventType::GPU_TEMPERATURE, true},
    {&AbsHardwareLoadMonitor::gpuUtilization, "Failed to get GPU Utilization: ", "GPU Utilization - %1%", 30, 50,
     kivara::EventType::GPU_UTILIZATION, false},
};

bool isUsableHost(const QHostAddress &address)
{
    return !address.isNull() && address != QHostAddress(QHostAddress::Any)
        && address != QHostAddress(QHostAddress::AnyIPv4) && address != QHostAddress(QHostAddress::AnyIPv6);
}

} // namespace

void KivodApplication::setLogIntervalsForTesting(int batteryLogMs, int loadLogMs)
{
    batteryLogIntervalMs = batteryLogMs > 0 ? batteryLogMs : kBatteryLogIntervalMs;
    loadLogIntervalMs = loadLogMs > 0 ? loadLogMs : kLoadLogIntervalMs;
}

void KivodApplication::setHardwareMonitor(AbsHardwareLoadMonitor *monitor)
{
    delete m_hardwareMonitor;
    m_hardwareMonitor = monitor;
}

void KivodApplication::timerEvent(QTimerEvent *event)
{
    Q_UNUSED(event)

    // Nothing of the store's read-only connections may stay in use on a
    // card that can be written again (they take no locks), and writes and
    // update runs need connections that may write: the daemon ends, and
    // whatever supervises it starts it again on the writable card.
    // Only a positive answer counts: a data path that has gone or cannot be
    // looked at (the card unmounted, an input/output error) is no writable
    // card, and a daemon started there would not serve. Neither is one made
    // anew on another file system (a directory below the card's mount
    // point, where a log file that could not be written was tried again).
    if (!m_readOnlyDataHome.isEmpty()) {
        struct stat now {};
        const bool sameFileSystem = ::stat(QFile::encodeName(m_readOnlyDataHome).constData(), &now) == 0
                && now.st_dev == m_readOnlyDataHomeDevice;
        const ReadOnlyStore::WriteAccess access = sameFileSystem ? ReadOnlyStore::writeAccess(m_readOnlyDataHome)
                                                                 : ReadOnlyStore::WriteAccess::Unknown;
        if (access == ReadOnlyStore::WriteAccess::Writable || access == ReadOnlyStore::WriteAccess::Full) {
            qWarning() << "The data path" << m_readOnlyDataHome << "can be written again: ending the daemon, so that"
                       << "it starts again with a store it can write";
            m_readOnlyDataHome.clear();
            QCoreApplication::exit(ExitWritableAgain);
            return;
        }
        if (access == ReadOnlyStore::WriteAccess::Unknown && !m_readOnlyDataHomeUnknown)
            qWarning() << "The data path" << m_readOnlyDataHome << "cannot be looked at (gone, on another file"
                       << "system, no access or an input/output error): it is not taken for a card that can be"
                       << "written again";
        m_readOnlyDataHomeUnknown = access == ReadOnlyStore::WriteAccess::Unknown;
    }

    const bool programExists = QFileInfo::exists(applicationFilePath());
    qDebug() << "app" << programExists;
    if (!programExists)
        cleanup();

    const QDateTime now = Clock::now();

    if (m_nextBatteryLog.hasExpired()) {
        const SystemInfo systemInfo;
        qInfo() << "Battery status -" << systemInfo.batteryStatus();
        m_nextBatteryLog.setRemainingTime(batteryLogIntervalMs);
    }

    if (m_hardwareMonitor && m_hardwareMonitor->isAvailable() && m_nextLoadLog.hasExpired()) {
        bool overheat = false;
        for (const LoadProbe &probe : loadProbes) {
            const AbsHardwareLoadMonitor::ProbeResult result = (m_hardwareMonitor->*probe.read)();
            if (result.value == AbsHardwareLoadMonitor::ProbeResult::INVALID_VALUE) {
                qInfo() << probe.failure << result.error;
                continue;
            }
            logHardwareLoad(QString::fromLatin1(probe.text).arg(result.value, 0, 'g', 6), result.value,
                            probe.lowerThreshold, probe.upperThreshold);
            m_dataManager->recordEvent(probe.event, eventValue(result.value));
            if (probe.countsForOverheat && result.value > probe.upperThreshold)
                overheat = true;
        }
        if (overheat)
            m_dataManager->setErrors(kivara::Errors::POSSIBLE_OVERHEAT);
        else
            m_dataManager->removeErrors(kivara::Errors::POSSIBLE_OVERHEAT);
        m_nextLoadLog.setRemainingTime(loadLogIntervalMs);
    }

    SettingsFile settings;
    const bool firstRun = settings.value(SettingKeys::kIsFirstRun);
    if (firstRun) {
        qDebug() << "(kivod.timerEvent)isFirstRun==true";
        if (!settings.contains(SettingKeys::kFirstRunAt))
            settings.save(SettingsChange().set(SettingKeys::kFirstRunAt, now), SettingsFile::Keep);
    }

    if (m_screenSaver->state() != QProcess::NotRunning) {
        qDebug() << "(kivod.timerEvent)screen saver is running";
    } else if (m_clientSubscribed) {
        qDebug() << "(kivod.timerEvent)client subscribed";
    } else {
        const double idle = getIdleTime();
        qDebug() << "(kivod.timerEvent)idleTimer" << idle;
        if (idle < 0)
            return;
        int threshold = settings.value(SettingKeys::kIdleTime);
        if (threshold == 0)
            threshold = 10000;
        if (idle > threshold) {
            if (firstRun) {
                qInfo() << "User is idle, but no first update yet - not starting screensaver";
            } else {
                qInfo() << "User is idle, starting screen saver";
                startScreenSaver();
            }
        }
    }
}

void KivodApplication::configureFileServer()
{
    const bool mainComputer = m_dataManager->isMainComputer();
    if (mainComputer == m_fileServerActive) {
        // A main computer whose server is down (its start failed, or there
        // was no address) tries again with every settings change.
        if (mainComputer && !m_fileServer->isListening())
            serveOnLocalAddress(m_connectivityManager->localIpAddress());
        return;
    }

    if (mainComputer) {
        // The address of the signal, not the manager's current one: the
        // queued changes arrive in order, so the last one wins.
        m_localAddressConnection = connect(m_connectivityManager, &ConnectivityManager::localIpAddressChanged, this,
                [this](const QString &address) {
                    if (m_fileServerActive)
                        serveOnLocalAddress(QHostAddress(address));
                }, Qt::QueuedConnection);
    } else {
        disconnect(m_localAddressConnection);
        m_localAddressConnection = QMetaObject::Connection();
    }
    setFileServerActive(mainComputer);
}

void KivodApplication::setFileServerActive(bool active)
{
    if (!active) {
        m_fileServer->stop();
        m_fileServerActive = false;
        return;
    }
    m_fileServer->setContentDirectory(m_dataManager->contentDirectory());
    // Switched on even without an address: the server starts as soon as
    // one is known.
    m_fileServerActive = true;
    serveOnLocalAddress(m_connectivityManager->localIpAddress());
}

// The file server follows the local address: it listens on it while there
// is one, is moved when it changes, and is stopped while there is none (it
// never listens on all interfaces).
void KivodApplication::serveOnLocalAddress(const QHostAddress &address)
{
    if (!isUsableHost(address)) {
        qInfo() << "Local IP was not found. Cannot start file server.";
        m_fileServer->stop();
        return;
    }

    const QString host = address.toString();
    if (m_fileServer->host() != host) {
        // Stopped first, so that the start below is the only attempt.
        m_fileServer->stop();
        m_fileServer->setHost(host);
    }
    qDebug() << "FileServer settings: ";
    qDebug() << "\tDir: " << m_fileServer->contentDirectory();
    qDebug() << "\tHost: " << host;

    if (!m_fileServer->isListening()) {
        qDebug() << "Starting FILESERVER";
        if (!m_fileServer->start())
            qDebug() << "FILESERVER FAILED TO START";
    }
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
