#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// A QProcess whose program gets no descriptor of this process but its
// standard input, output and error. Libraries open files and sockets
// without close-on-exec (Thrift's sockets, the log files), and a child that
// outlives the daemon (a screen saver, a hung tool) would keep them: the RPC
// port, the log, the database. Every child of the daemon is started through
// it.
class ChildProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    // Runs in the child between fork and exec.
    void setupChildProcess() override;
};

// Runs an external program found on PATH, without a shell, and waits for
// it at most timeoutMs. The program's arguments are passed as they are.
struct ProcessResult
{
    bool started = false;   // found and started
    bool finished = false;  // ended by itself within the time-out
    int exitCode = -1;
    QByteArray standardOutput; // empty when the output was forwarded

    bool succeeded() const { return started && finished && exitCode == 0; }
};

namespace ProcessRunner {

constexpr int kDefaultTimeoutMs = 30000;

enum class Output {
    Captured,  // standard output into the result, standard error dropped
    Forwarded, // both go to this process's own standard output and error
};

ProcessResult run(const QString &program, const QStringList &arguments,
                  int timeoutMs = kDefaultTimeoutMs, Output output = Output::Captured);

} // namespace ProcessRunner
