#pragma once

#include "schema/KivoService.h"
#include "kivod/kivoserviceasynchandler.h"
#include "common/report/ravenholder.h"
#include "kivod/thriftservermixin.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

#include <memory>

class AbsHardwareLoadMonitor;
class ConnectivityManager;
class DataManager;
class MainComputerService;
class QHostAddress;
class QSqlDatabase;
class InstanceLock;
class QTimerEvent;
class SpawnedProcess;

using KivoServiceProcessor = kivara::KivoServiceProcessor;

// The daemon's process: the Qt core application, the host of the RPC server
// and the holder of the error-report client. exec() brings the daemon up in
// a fixed order and returns the process's exit code.
class KivodApplication : public QCoreApplication,
                         public ThriftServerMixin<KivoServiceAsyncHandler, KivoServiceProcessor>,
                         public RavenHolder
{
    Q_OBJECT
    Q_INTERFACES(RavenHolder)

public:
    // The RPC service's port, unless the environment variable
    // KIVOD_RPC_PORT names another (tests run daemons side by side).
    static constexpr quint16 kRpcPort = 27715;
    static constexpr int kDatabaseAttempts = 3;
    // How long one statement waits for a database that another process holds.
    static constexpr int kDatabaseBusyTimeoutMs = 5000;
    static constexpr int kCrashRestartPauseSeconds = 5;
    static constexpr int kTimerIntervalMs = 1000;
    static constexpr int kBatteryLogIntervalMs = 300000;
    static constexpr int kLoadLogIntervalMs = 15000;

    // Exit codes of the early ends of start-up, and of a daemon that ends
    // itself to be started again.
    enum ExitCode {
        ExitRpcUnavailable = 1, // the RPC port, or the data home, is another instance's
        ExitDatabaseFailed = 2, // the database, or the data home it is in, cannot be used
        ExitDataHomeFailed = 3, // the data home cannot be created
        ExitWritableAgain = 4,  // the store was served read-only, and its card can be written again
    };

    KivodApplication(int &argc, char ***argv);
    ~KivodApplication() override;

    // Hides QCoreApplication::exec(): start-up, the event loop, and the
    // exit code.
    int exec();

    // The revision number recorded with APP_VERSION_CHANGED: the leading
    // digits of the version's last part, 0 when there are none or the part
    // is digits only.
    static int revisionNumber(const QString &version);

    // The port the RPC service listens on: KIVOD_RPC_PORT when it is a port
    // number (1 to 65535, decimal), otherwise kRpcPort.
    static quint16 rpcPort();

    // Platform hook for a program file that has gone; nothing on this board.
    void cleanup();

    // Tests shorten the intervals of the battery and load logs; 0 or less
    // restores the built-in one.
    static void setLogIntervalsForTesting(int batteryLogMs, int loadLogMs);

    // Replaces the load monitor; the application owns the new one.
    void setHardwareMonitor(AbsHardwareLoadMonitor *monitor);

public slots:
    void screenSaverFinished(int exitCode, QProcess::ExitStatus status);
    void screenSaverStarted();
    void screenSaverError(QProcess::ProcessError error);
    void configureFileServer();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    // 0 when the lock is held, else the exit code: 1 when another instance
    // holds it, 2 when the lock file can be neither opened nor created.
    int lockDataHome(const QString &dataHome);
    // Removes "isUpdating" and "updateRequestedAt" before anything reads
    // them.
    void clearUpdatingFlag();
    bool openDatabase(const QString &dataHome);
    bool openReadOnlyDatabase(QSqlDatabase &database, const QString &path);
    void versionBookkeeping();
    void startScreenSaver();
    void setFileServerActive(bool active);
    void serveOnLocalAddress(const QHostAddress &address);

    SpawnedProcess *m_screenSaver = nullptr;
    DataManager *m_dataManager = nullptr;
    ConnectivityManager *m_connectivityManager = nullptr;
    bool m_clientSubscribed = false;
    MainComputerService *m_fileServer = nullptr;
    bool m_fileServerActive = false;
    // Connects the local address to the file server while it is switched on.
    QMetaObject::Connection m_localAddressConnection;
    // Monotonic, so that a corrected wall clock neither stops nor floods the
    // logs; both start expired, so the first tick logs at once.
    QDeadlineTimer m_nextBatteryLog;
    QDeadlineTimer m_nextLoadLog;
    AbsHardwareLoadMonitor *m_hardwareMonitor = nullptr;
    // Held from before the database is opened until the process ends, so
    // that a second daemon on the same data home cannot touch the database.
    std::unique_ptr<InstanceLock> m_instanceLock;
    // The data home while its file system is read-only and the store is
    // served read-only; empty otherwise.
    QString m_readOnlyDataHome;
    // The file system it was on at the start (st_dev).
    quint64 m_readOnlyDataHomeDevice = 0;
    // Whether the last look at it could not tell (logged once for each spell).
    bool m_readOnlyDataHomeUnknown = false;
    // What the start found wrong with the settings file before anything
    // wrote it, to be logged once the log is set up; empty when nothing.
    QString m_settingsFileProblem;
};
