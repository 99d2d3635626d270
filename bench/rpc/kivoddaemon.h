#pragma once

#include "bench/support/childprocess.h"

#include <QString>

// The real kivod as a child process on a data home, settings and system
// root of the benchmark's own, with the test connectivity back end.
class KivodDaemon
{
public:
    // The port the daemon uses when it takes none from its environment.
    static constexpr int kDefaultRpcPort = 27715;
    static constexpr int kStartTimeoutMs = 30000;

    KivodDaemon(QString program, QString root);

    // Starts the daemon, asking for rpcPort through KIVOD_RPC_PORT, and
    // waits until it listens. A daemon that does not read the variable
    // listens on its default port; port() tells which one it took. False,
    // with the reason and the end of its output on standard error, when it
    // ended or did not listen in time.
    bool start(int rpcPort);
    // SIGTERM and the exit code (-1 for a kill or a crash).
    int stop();

    int port() const { return m_port; }
    long rssAnonKb() const { return m_process.statusKb("RssAnon"); }
    double cpuSeconds() const { return m_process.cpuSeconds(); }

    QString dataHome() const { return m_root + QStringLiteral("/data"); }
    QString configHome() const { return m_root + QStringLiteral("/config"); }

private:
    QString outputTail() const;

    QString m_program;
    QString m_root;
    ChildProcess m_process;
    int m_port = 0;
};
