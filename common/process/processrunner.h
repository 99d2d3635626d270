#pragma once

#include "common/process/spawnedchild.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs an external program found on PATH, without a shell, and waits for
// it at most timeoutMs; one that takes longer is killed, with its whole
// process group (a script's own children too). The program's arguments are
// passed as they are. It is started as SpawnedChild starts it: with no
// descriptor of this process but its standard input (/dev/null), output and
// error, and without a moment in which a kill of this process could leave a
// copy of it behind. A captured output is kept up to outputLimit bytes; the
// rest is read and dropped.
struct ProcessResult
{
    bool started = false;   // found and started
    bool finished = false;  // ended by itself within the time-out, not by a signal
    bool crashed = false;   // ended by a signal: exitCode is the signal's number
    int exitCode = -1;
    QByteArray standardOutput; // empty when the output was forwarded
    bool outputTruncated = false; // standardOutput holds only the first outputLimit bytes

    bool succeeded() const { return started && finished && exitCode == 0; }
};

namespace ProcessRunner {

constexpr int kDefaultTimeoutMs = 30000;
constexpr int kDefaultOutputLimit = SpawnedChild::kDefaultOutputLimit;

enum class Output {
    Captured,  // standard output into the result, standard error dropped
    Forwarded, // both go to this process's own standard output and error,
               // in whole lines between the log's, at most
               // SpawnedChild::kForwardLimit bytes of each
};

ProcessResult run(const QString &program, const QStringList &arguments,
                  int timeoutMs = kDefaultTimeoutMs, Output output = Output::Captured,
                  int outputLimit = kDefaultOutputLimit);

} // namespace ProcessRunner
