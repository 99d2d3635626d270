#pragma once

#include "tests/kivod/eventrows.h"

// Runs the real kivod as a child process in a temporary tree of its own:
// data home, settings, fixed system paths and HOME, with the test
// connectivity back end.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <functional>
#include <utility>
#include <vector>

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

class DaemonRunner
{
public:
    static constexpr int kRpcPort = 27715;
    static constexpr int kStartTimeoutMs = 30000;

    DaemonRunner()
    {
        QDir().mkpath(dataHome());
        QDir().mkpath(configHome());
        QDir().mkpath(systemRoot());
        QDir().mkpath(home());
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
            delete process;
        }
    }

    QString root() const { return m_root.path(); }
    QString dataHome() const { return m_dataHome.isEmpty() ? root() + QStringLiteral("/data") : m_dataHome; }
    void setDataHome(const QString &path) { m_dataHome = path; }
    // An environment variable of the processes started from now on.
    void setEnvironment(const QString &name, const QString &value) { m_environment.insert(name, value); }
    // Runs in the child of the processes started from now on, before the
    // daemon's program replaces it (to lower a limit, drop a privilege); it
    // may call only what is safe after fork.
    void setChildSetup(std::function<void()> setup) { m_childSetup = std::move(setup); }
    QString configHome() const { return root() + QStringLiteral("/config"); }
    QString systemRoot() const { return root() + QStringLiteral("/fs"); }
    QString home() const { return root() + QStringLiteral("/home"); }
    QString databasePath() const { return dataHome() + QStringLiteral("/data.sqlite"); }
    QString settingsPath() const { return configHome() + QStringLiteral("/Halvorn Lab/Kivara Service.conf"); }

    void setSetting(const QString &key, const QVariant &value)
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(key, value);
        settings.sync();
    }
    void removeSetting(const QString &key)
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.remove(key);
        settings.sync();
    }
    // Read afresh from the file the daemon wrote.
    QVariant setting(const QString &key) const
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        return settings.value(key);
    }
    bool hasSetting(const QString &key) const
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        return settings.contains(key);
    }

    // Starts one more daemon in the tree; the first is process 0.
    QProcess *start(const QStringList &arguments = {})
    {
        auto *process = new DaemonProcess(m_childSetup);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
        environment.insert(QStringLiteral("KIVOD_ROOT"), systemRoot());
        environment.insert(QStringLiteral("HOME"), home());
        environment.insert(QStringLiteral("KIVOD_CONNECTIVITY"), QStringLiteral("test"));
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

    // Waits until the process's output holds the fragment or it has ended.
    bool waitForOutput(QProcess *process, const QString &fragment, int timeoutMs = kStartTimeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!output(process).contains(fragment)) {
            if (process->state() == QProcess::NotRunning || timer.elapsed() > timeoutMs)
                return output(process).contains(fragment);
            process->waitForReadyRead(100);
        }
        return true;
    }

    // The log file is written line by line (standard output is buffered
    // until the process ends): waits for the start line in it.
    bool waitForStarted(QProcess *process, int timeoutMs = kStartTimeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        const QString startLine = QStringLiteral("\" started");
        while (!logText().contains(startLine)) {
            if (process->state() == QProcess::NotRunning || timer.elapsed() > timeoutMs)
                return logText().contains(startLine);
            process->waitForFinished(20);
        }
        return true;
    }

    // Waits until the log file holds the fragment (lines written on other
    // threads, such as the accept loop's "serving", may follow the start line).
    bool waitForLog(QProcess *process, const QString &fragment, int timeoutMs = kStartTimeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!logText().contains(fragment)) {
            if (process->state() == QProcess::NotRunning || timer.elapsed() > timeoutMs)
                return logText().contains(fragment);
            process->waitForFinished(20);
        }
        return true;
    }

    // Exit code of a process that ends by itself; -1 when it does not end
    // in time or crashes.
    int waitForExit(QProcess *process, int timeoutMs = 60000)
    {
        if (!process->waitForFinished(timeoutMs))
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
        for (const QString &name : logFiles()) {
            QFile file(QDir(dataHome()).filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromLocal8Bit(file.readAll());
        }
        return text;
    }

    // Rows of the events table as (type, value).
    std::vector<std::pair<int, int>> events() const { return eventRows(databasePath()); }
    int countEvents(int type) const { return countEventRows(databasePath(), type); }

private:
    QTemporaryDir m_root;
    QString m_dataHome;
    QHash<QString, QString> m_environment;
    std::function<void()> m_childSetup;
    std::vector<QProcess *> m_processes;
    QHash<QProcess *, QString> m_output;
};
