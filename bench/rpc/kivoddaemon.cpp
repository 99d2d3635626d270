/*
 * Runs kivod as a child process whose data home, settings, system root and home all lie under one
 * root directory, with the test connectivity back end. start passes the wanted port through the
 * environment. It then polls the ports the child listens on until it serves either that port or
 * the default one, or until it exits or times out. outputTail gathers the last lines of the
 * daemon's logs and captured output for failure messages. stop terminates the child and returns
 * its exit code.
 */
#include "bench/rpc/kivoddaemon.h"

#include "bench/support/loopback.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// A daemon that knows no KIVOD_RPC_PORT ends with exit code 1 when another
// program holds its default port.
std::string busyPortHint(int exitCode)
{
    // The hint applies only to exit code 1 when something else holds the default port. Every other
    // case gets an empty suffix.
    if (exitCode != 1 || !bench::loopbackPortInUse(KivodDaemon::kDefaultRpcPort))
        return std::string();
    return " (port " + std::to_string(KivodDaemon::kDefaultRpcPort)
           + " is in use: a kivod that does not read KIVOD_RPC_PORT cannot start beside it)";
}

} // namespace

KivodDaemon::KivodDaemon(QString program, QString root) : m_program(std::move(program)), m_root(std::move(root))
{
    // mkpath also creates the root, and succeeds for directories that already exist.
    for (const char *directory : {"data", "config", "fs", "home"})
        QDir(m_root).mkpath(QLatin1String(directory));
}

bool KivodDaemon::start(int rpcPort)
{
    const std::map<std::string, std::string> environment = {
        {"XDG_DATA_HOME", dataHome().toStdString()},
        {"XDG_CONFIG_HOME", configHome().toStdString()},
        {"KIVOD_ROOT", (m_root + QStringLiteral("/fs")).toStdString()},
        {"HOME", (m_root + QStringLiteral("/home")).toStdString()},
        {"KIVOD_CONNECTIVITY", "test"},
        {"KIVOD_RPC_PORT", std::to_string(rpcPort)},
    };
    // The child's output goes to kivod.out, which outputTail reads back.
    if (!m_process.start(m_program.toStdString(), {}, environment, (m_root + QStringLiteral("/kivod.out")).toStdString())) {
        std::fprintf(stderr, "rpc: cannot start %s\n", qPrintable(m_program));
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // A child that exits while starting fails at once with its exit code instead of waiting
        // out the deadline.
        if (!m_process.running()) {
            std::fprintf(stderr, "rpc: kivod ended at start with exit code %d%s\n%s\n", m_process.exitCode(),
                         busyPortHint(m_process.exitCode()).c_str(), qPrintable(outputTail()));
            return false;
        }
        const std::set<int> ports = bench::listeningPorts(m_process.pid());
        // The requested port is checked first, so the default port is taken only when the daemon
        // did not listen on the requested one.
        for (int candidate : {rpcPort, int(kDefaultRpcPort)}) {
            if (ports.count(candidate)) {
                m_port = candidate;
                return true;
            }
        }
        // Polls every 20 ms, so up to 30000 / 20 = 1500 checks happen before the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "rpc: kivod did not listen within %d ms\n%s\n", kStartTimeoutMs, qPrintable(outputTail()));
    // A daemon that is still running but never listened is stopped, so it does not outlive the
    // failed start.
    m_process.stop();
    return false;
}

int KivodDaemon::stop()
{
    // An already exited child returns its recorded exit code without another stop.
    if (!m_process.running())
        return m_process.exitCode();
    m_process.stop(20000);
    return m_process.exitCode();
}

QString KivodDaemon::outputTail() const
{
    QStringList lines;
    QDir data(dataHome());
    // Log files are read in name order, with kivod.out appended last.
    for (const QString &name : data.entryList({QStringLiteral("kivod__*.log")}, QDir::Files, QDir::Name)) {
        QFile file(data.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            lines += QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
    }
    QFile output(m_root + QStringLiteral("/kivod.out"));
    if (output.open(QIODevice::ReadOnly))
        lines += QString::fromLocal8Bit(output.readAll()).split(QLatin1Char('\n'));
    return lines.mid(qMax(0, lines.size() - 20)).join(QLatin1Char('\n'));
}
