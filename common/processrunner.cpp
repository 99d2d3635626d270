#include "common/processrunner.h"

#include <QProcess>
#include <QStandardPaths>

namespace ProcessRunner {

ProcessResult run(const QString &program, const QStringList &arguments, int timeoutMs, Output output)
{
    ProcessResult result;
    const QString executable = QStandardPaths::findExecutable(program);
    if (executable.isEmpty())
        return result;

    QProcess process;
    process.setProcessChannelMode(output == Output::Forwarded ? QProcess::ForwardedChannels
                                                              : QProcess::SeparateChannels);
    process.start(executable, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(timeoutMs))
        return result;
    result.started = true;
    process.closeWriteChannel();

    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    return result;
}

} // namespace ProcessRunner
