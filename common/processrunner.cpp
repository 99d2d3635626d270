#include "common/processrunner.h"

#include <QStandardPaths>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

void ChildProcess::setupChildProcess()
{
    // Marked rather than closed: QProcess's own pipe that reports a failed
    // exec to the parent is close-on-exec already and must work until then.
    // Only calls that are safe after fork in a threaded process.
    if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11: every descriptor up to the limit.
    rlimit limit {};
    int highest = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1048576)
        highest = int(limit.rlim_cur);
    for (int fd = 3; fd < highest; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

namespace ProcessRunner {

ProcessResult run(const QString &program, const QStringList &arguments, int timeoutMs, Output output)
{
    ProcessResult result;
    const QString executable = QStandardPaths::findExecutable(program);
    if (executable.isEmpty())
        return result;

    ChildProcess process;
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
