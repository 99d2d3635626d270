#pragma once

// A real daemon that takes its content from the demo management server.

#include "tests/kivod/daemonrunner.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <string>

// Points the daemon's settings at the demo and lays out the paths its update
// run writes to.
inline void prepareForTheDemo(DaemonRunner &daemon, const DemoManagementServer &demo)
{
    for (const auto &setting : demo.daemonSettings())
        daemon.setSetting(setting.first, setting.second);
    ASSERT_TRUE(QDir().mkpath(daemon.systemRoot() + QStringLiteral("/storage/.cache")));
    ASSERT_TRUE(QDir().mkpath(daemon.home() + QStringLiteral("/Desktop")));
}

// Starts a daemon that asks for an update at once (`*started`), and waits
// until it has stored the demo's product and its run has ended.
inline void startAndTakeTheDemo(DaemonRunner &daemon, QProcess **started, int timeoutMs)
{
    QProcess *process = daemon.start({QStringLiteral("-u")});
    *started = process;
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    RpcConnection connection = daemon.connect();
    ASSERT_TRUE(waitUntil([&] { return connection.client->hasProductInfo(); }, timeoutMs))
            << daemon.logText().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !connection.client->isUpdating(); }, timeoutMs));
    connection.close();
}

// Whether a daemon on the port answers a call now: on a full card its log
// cannot grow, and the RPC service shows that it is up.
inline bool answers(int port)
{
    try {
        RpcConnection connection(port);
        (void)connection.client->getAllErrors();
        connection.close();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// How the daemon's process ended, for a test's message.
inline std::string howItEnded(QProcess *process)
{
    if (process->state() != QProcess::NotRunning)
        return "running";
    if (process->exitStatus() == QProcess::CrashExit)
        return "killed by signal " + std::to_string(process->exitCode()) + " (" + strsignal(process->exitCode()) + ")";
    return "exit code " + std::to_string(process->exitCode());
}

// Waits until the daemon answers over RPC (its log may not grow on a full
// card) or has ended; whether it still runs.
inline bool startsServing(DaemonRunner &daemon, QProcess *process)
{
    (void)waitUntil([&] { return process->state() == QProcess::NotRunning || answers(daemon.rpcPort()); },
                    DaemonRunner::kStartTimeoutMs);
    return process->state() == QProcess::Running;
}

// A run asked for and waited for through the RPC service: the time it was
// asked for has been replaced by the next slot.
inline bool runEnds(kivara::KivoServiceClient &client, QProcess *process, int timeoutMs)
{
    client.resetScheduledUpdateTime();
    std::string asked;
    client.getScheduledUpdateTime(asked);
    return waitUntil([&] {
        std::string scheduled;
        client.getScheduledUpdateTime(scheduled);
        return process->state() != QProcess::Running || (scheduled != asked && !client.isUpdating());
    }, timeoutMs);
}
