#pragma once

// Runs the real kivod as a child process in a temporary tree of its own:
// data home, settings, fixed system paths and HOME, with the test
// connectivity back end and an RPC port of its own, so that daemon tests run
// side by side and beside a daemon that serves the usual port.

#include "tests/kivod/eventrows.h"
#include "tests/support/freeport.h"
#include "tests/support/rpcconnection.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QHash>
#include <QProcess>
#include <QStringList>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

// The libraries to preload into a daemon. A sanitized daemon refuses to run
// unless AddressSanitizer's runtime is the first library of the process, so
// in a sanitized build the runtime this test runs with goes first.
inline QString preloadList(const QString &libraries)
{
#if defined(__SANITIZE_ADDRESS__)
    Dl_info runtime {};
    const void *init = dlsym(RTLD_DEFAULT, "__asan_init");
    if (init && dladdr(init, &runtime) && runtime.dli_fname
        && QString::fromLocal8Bit(runtime.dli_fname).contains(QLatin1String("asan")))
        return QString::fromLocal8Bit(runtime.dli_fname) + QLatin1Char(':') + libraries;
#endif
    return libraries;
}

// A QProcess that runs a function in the child between fork and exec.
class DaemonProcess : public QProcess
{
public:
    explicit DaemonProcess(std::function<void()> childSetup)
        : m_childSetup(std::move(childSetup))
    {
    }

protected:
    void setupChildProcess() override
    {
        if (m_childSetup)
            m_childSetup();
    }

private:
    std::function<void()> m_childSetup;
};

class DaemonRunner : public TestTree
{
public:
    static constexpr int kStartTimeoutMs = 30000;
    static constexpr int kConnectTimeoutMs = 10000;

    DaemonRunner()
    {
        // Debug lines show the orderly shutdown.
        setSetting(QStringLiteral("isDebug"), true);
    }

    ~DaemonRunner()
    {
        for (QProcess *process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
            // A sanitizer's report fails the test, whether or not the test
            // looked at how the daemon ended.
            const QString text = output(process);
            const char *const markers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "};
            if (std::any_of(std::begin(markers), std::end(markers),
                            [&](const char *marker) { return text.contains(QLatin1String(marker)); }))
                ADD_FAILURE() << "sanitizer report of a daemon:\n" << text.toStdString();
            delete process;
        }
    }

    // The port every daemon of this tree serves on (KIVOD_RPC_PORT).
    int rpcPort() const { return m_rpcPort; }

    // An environment variable of the processes started from now on
    // (LD_PRELOAD: the libraries to preload, see preloadList()).
    void setEnvironment(const QString &name, const QString &value)
    {
        m_environment.insert(name, name == QLatin1String("LD_PRELOAD") ? preloadList(value) : value);
    }
    // Runs in the child of the processes started from now on, before the
    // daemon's program replaces it (to lower a limit, drop a privilege); it
    // may call only what is safe after fork.
    void setChildSetup(std::function<void()> setup) { m_childSetup = std::move(setup); }

    // Starts one more daemon in the tree; the first is process 0.
    QProcess *start(const QStringList &arguments = {})
    {
        auto *process = new DaemonProcess(m_childSetup);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto &variable : daemonVariables())
            environment.insert(QLatin1String(variable.first), variable.second);
        environment.insert(QStringLiteral("KIVOD_RPC_PORT"), QString::number(m_rpcPort));
        for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it)
            environment.insert(it.key(), it.value());
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(root());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral(KIVOD_PATH), arguments);
        process->waitForStarted(10000);
        m_processes.push_back(process);
        return process;
    }

    // Everything the process wrote to standard output and error so far.
    QString output(QProcess *process)
    {
        process->waitForReadyRead(0);
        m_output[process] += QString::fromLocal8Bit(process->readAll());
        return m_output[process];
    }

    // The log file is written line by line (standard output is buffered
    // until the process ends): waits for the start line in it.
    bool waitForStarted(QProcess *process, int timeoutMs = kStartTimeoutMs)
    {
        return waitForLog(process, QStringLiteral("\" started"), timeoutMs);
    }

    // Waits until the log file holds the fragment or the process has ended
    // (lines written on other threads, such as the accept loop's "serving",
    // may follow the start line).
    bool waitForLog(QProcess *process, const QString &fragment, int timeoutMs = kStartTimeoutMs)
    {
        (void)waitUntil([&] { return logText().contains(fragment) || process->state() == QProcess::NotRunning; },
                        timeoutMs);
        return logText().contains(fragment);
    }

    // A client of the daemon's RPC service; the accept loop may still be
    // on its way to listening.
    RpcConnection connect() const { return RpcConnection(rpcPort(), kConnectTimeoutMs); }

    // Exit code of a process that ends by itself; -1 when it does not end
    // in time or crashes.
    // It serves this thread's event loop meanwhile, so that HTTP servers of
    // the test's own go on answering the daemon.
    int waitForExit(QProcess *process, int timeoutMs = 60000)
    {
        if (!waitUntil([process] { return process->state() == QProcess::NotRunning; }, timeoutMs))
            return -1;
        output(process);
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }

    // SIGTERM, then the exit code.
    int terminate(QProcess *process)
    {
        process->terminate();
        return waitForExit(process);
    }

    QStringList logFiles() const
    {
        return QDir(dataHome()).entryList({QStringLiteral("kivod__*.log")}, QDir::Files, QDir::Name);
    }

    QString logText() const
    {
        QString text;
        for (const QString &name : logFiles())
            text += QString::fromLocal8Bit(readFile(QDir(dataHome()).filePath(name)));
        return text;
    }

    // Rows of the events table as (type, value).
    std::vector<std::pair<int, int>> events() const { return eventRows(*this); }
    int countEvents(kivara::EventType::type type) const { return countEventRows(*this, type); }

private:
    const int m_rpcPort = unusedLoopbackPort();
    QHash<QString, QString> m_environment;
    std::function<void()> m_childSetup;
    std::vector<QProcess *> m_processes;
    QHash<QProcess *, QString> m_output;
};
