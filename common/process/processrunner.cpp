/*
 * Runs a program found on PATH through SpawnedChild and turns how it ended into a ProcessResult. A
 * program that is not found or cannot start leaves every field at its default. One that outlives
 * timeoutMs is killed with its group and briefly reaped; the result then says started but not
 * finished, and holds no output.
 */
#include "common/process/processrunner.h"

#include "common/process/spawnedchild.h"

#include <QStandardPaths>

namespace ProcessRunner {

namespace {

// How long a killed program is given to be reaped.
constexpr int kReapTimeoutMs = 1000;

} // namespace

ProcessResult run(const QString &program, const QStringList &arguments, int timeoutMs, Output output,
                  int outputLimit)
{
    ProcessResult result;
    const QString executable = QStandardPaths::findExecutable(program);
    if (executable.isEmpty())
        return result;

    SpawnedChild child;
    child.setOutputLimit(outputLimit);
    if (!child.start(executable, arguments,
                     output == Output::Forwarded ? SpawnedChild::Output::Forwarded : SpawnedChild::Output::Captured))
        return result;
    result.started = true;

    if (!child.waitForExit(timeoutMs)) {
        child.kill();
        // Whether the reap succeeds is not looked at: the result is the same either way.
        child.waitForExit(kReapTimeoutMs);
        return result;
    }
    // Exactly one of finished and crashed is set; a crash leaves the signal's number in exitCode.
    result.finished = !child.crashed();
    result.crashed = child.crashed();
    result.exitCode = child.exitCode();
    result.standardOutput = child.takeOutput();
    result.outputTruncated = child.outputTruncated();
    return result;
}

} // namespace ProcessRunner
