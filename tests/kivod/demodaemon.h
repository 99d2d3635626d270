#pragma once

// A real daemon that takes its content from the demo management server.

#include "tests/kivod/daemonrunner.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <gtest/gtest.h>

#include <exception>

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
