#include "common/process/spawnedchild.h"

#include "common/process/pipedrainer.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern char **environ;

namespace {

// What one read of the output takes at most, and what is read before the
// wait looks at its deadline again: one pipe's worth (64 KiB unless the
// program enlarged it), so that a program that never stops printing cannot
// hold the wait in its read loop.
constexpr int kReadChunk = 16384;
constexpr int kDefaultPipeCapacity = 65536;

// A descriptor of this process above standard input, output and error, so
// that the child's own 0, 1 and 2 can be set up without clobbering it.
int aboveStandardDescriptors(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

void closeDescriptors(int (&ends)[2])
{
    for (int &fd : ends) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

// A pipe from the child: both ends close-on-exec and above the standard
// descriptors, the read end not blocking. False with errno when it cannot be
// had (and nothing left open).
bool openChildPipe(int (&ends)[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ends[0] = ends[1] = -1;
        return false;
    }
    ends[0] = aboveStandardDescriptors(ends[0]);
    ends[1] = aboveStandardDescriptors(ends[1]);
    if (ends[0] < 0 || ends[1] < 0 || ::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
        const int error = errno;
        closeDescriptors(ends);
        errno = error;
        return false;
    }
    return true;
}

class SpawnActions
{
public:
    SpawnActions()
    {
        m_ready = ::posix_spawn_file_actions_init(&m_actions) == 0;
        if (!m_ready)
            return;
        m_attributesReady = ::posix_spawnattr_init(&m_attributes) == 0;
        m_ready = m_attributesReady;
    }
    ~SpawnActions()
    {
        ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributesReady)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;

    // The child's standard descriptors, and nothing else of this process:
    // the write ends of the pipes for its standard output and error.
    bool prepare(SpawnedChild::Output output, int outputWriteEnd, int errorWriteEnd)
    {
        if (!m_ready)
            return false;
        bool ok = ::posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0) == 0;
        switch (output) {
        case SpawnedChild::Output::Discarded:
            ok = ok && ::posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0) == 0
                    && ::posix_spawn_file_actions_adddup2(&m_actions, 1, 2) == 0;
            break;
        case SpawnedChild::Output::Captured:
            ok = ok && ::posix_spawn_file_actions_adddup2(&m_actions, outputWriteEnd, 1) == 0
                    && ::posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0) == 0;
            break;
        case SpawnedChild::Output::Forwarded:
            ok = ok && ::posix_spawn_file_actions_adddup2(&m_actions, outputWriteEnd, 1) == 0
                    && ::posix_spawn_file_actions_adddup2(&m_actions, errorWriteEnd, 2) == 0;
            break;
        }
        ok = ok && ::posix_spawn_file_actions_addclosefrom_np(&m_actions, 3) == 0;

        // The program starts with no signal blocked and every signal at its
        // default (this process ignores SIGPIPE, for one), as the leader of
        // a process group of its own, so that a kill reaches what it starts.
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        ok = ok && ::posix_spawnattr_setsigmask(&m_attributes, &none) == 0
                && ::posix_spawnattr_setsigdefault(&m_attributes, &all) == 0
                && ::posix_spawnattr_setpgroup(&m_attributes, 0) == 0
                && ::posix_spawnattr_setflags(&m_attributes,
                                              POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP)
                        == 0;
        return ok;
    }

    const posix_spawn_file_actions_t *actions() const { return &m_actions; }
    const posix_spawnattr_t *attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions {};
    posix_spawnattr_t m_attributes {};
    bool m_ready = false;
    bool m_attributesReady = false;
};

} // namespace

SpawnedChild::~SpawnedChild()
{
    if (isRunning()) {
        kill();
        waitForExit(5000);
    }
    releaseOutput();
    if (m_exitFd >= 0)
        ::close(m_exitFd);
}

bool SpawnedChild::start(const QString &program, const QStringList &arguments, Output output)
{
    if (isRunning()) {
        m_error = QStringLiteral("already running");
        return false;
    }
    m_error.clear();
    releaseOutput();
    m_output.clear();
    m_outputTruncated = false;
    m_program = program;
    m_killedGroup = -1;
    m_crashed = false;
    m_exitCode = -1;

    const QString executable = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (executable.isEmpty()) {
        m_error = QStringLiteral("%1: not found").arg(program);
        return false;
    }

    // Everything the child is given is made before it exists.
    std::vector<QByteArray> texts;
    texts.reserve(std::size_t(arguments.size()) + 1);
    texts.push_back(QFile::encodeName(executable));
    for (const QString &argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    argv.reserve(texts.size() + 1);
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    // Forwarded streams go through pipes of their own too, so that what
    // reaches this process's output is bounded.
    int outputPipe[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    if ((output != Output::Discarded && !openChildPipe(outputPipe))
        || (output == Output::Forwarded && !openChildPipe(errorPipe))) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        closeDescriptors(outputPipe);
        return false;
    }

    SpawnActions spawn;
    int error = spawn.prepare(output, outputPipe[1], errorPipe[1]) ? 0 : ENOMEM;
    pid_t pid = -1;
    if (error == 0)
        error = ::posix_spawn(&pid, texts.front().constData(), spawn.actions(), spawn.attributes(), argv.data(),
                              environ);
    for (int *ends : {outputPipe, errorPipe}) {
        if (ends[1] >= 0)
            ::close(ends[1]);
    }
    if (error != 0) {
        for (int *ends : {outputPipe, errorPipe}) {
            if (ends[0] >= 0)
                ::close(ends[0]);
        }
        m_error = QStringLiteral("%1: %2").arg(executable, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }

    m_pid = pid;
    const bool forwarded = output == Output::Forwarded;
    m_streams[0].fd = outputPipe[0];
    m_streams[0].forward = forwarded ? std::make_unique<ForwardedOutput>(program, STDOUT_FILENO, "output") : nullptr;
    m_streams[1].fd = errorPipe[0];
    m_streams[1].forward = forwarded ? std::make_unique<ForwardedOutput>(program, STDERR_FILENO, "error") : nullptr;
    // A child that has already ended is a zombie until reaped here, so its
    // descriptor can still be had.
    m_exitFd = int(::syscall(SYS_pidfd_open, pid, 0));
    return true;
}

bool SpawnedChild::tryReap()
{
    if (!isRunning())
        return true;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(m_pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0)
        return false;
    if (reaped == m_pid && WIFEXITED(status)) {
        m_crashed = false;
        m_exitCode = WEXITSTATUS(status);
    } else {
        // Killed by a signal, or reaped by somebody else (nothing is known).
        m_crashed = true;
        m_exitCode = reaped == m_pid && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    m_pid = -1;
    if (m_exitFd >= 0) {
        ::close(m_exitFd);
        m_exitFd = -1;
    }
    return true;
}

bool SpawnedChild::waitForExit(int timeoutMs)
{
    const QDeadlineTimer deadline = timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs);
    while (!tryReap()) {
        if (deadline.hasExpired()) {
            readOutput();
            return false;
        }
        pollfd descriptors[3];
        nfds_t count = 0;
        if (m_exitFd >= 0)
            descriptors[count++] = pollfd {m_exitFd, POLLIN, 0};
        for (const Stream &stream : m_streams) {
            if (stream.fd >= 0)
                descriptors[count++] = pollfd {stream.fd, POLLIN, 0};
        }
        int waitMs = deadline.isForever() ? 60000 : int(std::min<qint64>(deadline.remainingTime(), 60000));
        if (m_exitFd < 0)
            waitMs = std::min(waitMs, 10);
        // Interrupted or not, the loop looks again.
        (void)::poll(descriptors, count, waitMs);
        readOutput();
    }
    // What the child wrote before it ended: one read takes all that a pipe
    // holds. A process it left running with a pipe is not waited for, but
    // after kill() its group is: every one there is dying (one with much
    // memory closes its descriptors last), so its pipes are read, within
    // the deadline, until they end or none of the group is left.
    readOutput();
    if (m_killedGroup > 0)
        readKilledGroupsOutput(deadline);
    releaseOutput();
    return true;
}

void SpawnedChild::kill()
{
    if (!isRunning())
        return;
    m_killedGroup = m_pid;
    ::kill(-m_pid, SIGKILL);
    // A child that joined another group of its session has left its own.
    ::kill(m_pid, SIGKILL);
}

QByteArray SpawnedChild::takeOutput()
{
    readOutput();
    QByteArray output;
    output.swap(m_output);
    return output;
}

void SpawnedChild::readKilledGroupsOutput(const QDeadlineTimer &deadline)
{
    const pid_t group = m_killedGroup;
    m_killedGroup = -1;
    for (;;) {
        readOutput();
        pollfd descriptors[2];
        nfds_t count = 0;
        for (const Stream &stream : m_streams) {
            if (stream.fd >= 0)
                descriptors[count++] = pollfd {stream.fd, POLLIN, 0};
        }
        if (count == 0)
            return;
        // No process of the group is left, not even one unreaped: none of
        // them holds a pipe any more, so what is in it now is all they
        // wrote, and whoever holds it still has left the group. (Should the
        // id name another group by then, signal 0 sends it nothing, and
        // the deadline ends the reading.)
        if (::kill(-group, 0) != 0 && errno == ESRCH) {
            readOutput();
            return;
        }
        if (deadline.hasExpired())
            return;
        // The pipes' ends wake the poll; the group's end does not, so it is
        // looked at again every few milliseconds.
        const int waitMs = deadline.isForever() ? 10 : int(std::min<qint64>(deadline.remainingTime(), 10));
        (void)::poll(descriptors, count, waitMs);
    }
}

void SpawnedChild::readOutput()
{
    for (Stream &stream : m_streams)
        readStream(stream);
}

void SpawnedChild::readStream(Stream &stream)
{
    if (stream.fd < 0)
        return;
    const int capacity = ::fcntl(stream.fd, F_GETPIPE_SZ);
    int budget = capacity > 0 ? capacity : kDefaultPipeCapacity;
    while (stream.fd >= 0 && budget > 0) {
        char buffer[kReadChunk];
        const ssize_t got = ::read(stream.fd, buffer, std::size_t(std::min<int>(budget, sizeof buffer)));
        if (got > 0) {
            if (stream.forward)
                stream.forward->pass(buffer, int(got));
            else
                keepOutput(buffer, int(got));
            budget -= int(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // At its end, or broken: either way nothing more comes.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            closeStream(stream);
        return;
    }
}

void SpawnedChild::keepOutput(const char *data, int size)
{
    const int room = m_outputLimit - m_output.size();
    if (room > 0)
        m_output.append(data, std::min(room, size));
    if (size > room && !m_outputTruncated) {
        m_outputTruncated = true;
        qWarning().noquote() << m_program << "printed more than" << m_outputLimit
                             << "bytes; the rest of its output is dropped";
    }
}

void SpawnedChild::releaseOutput()
{
    for (Stream &stream : m_streams) {
        readStream(stream);
        if (stream.fd < 0)
            continue;
        // Not at its end: what the child left running writes there still.
        if (stream.forward)
            stream.forward->endLine();
        PipeDrainer::drain(stream.fd, std::move(stream.forward));
        stream.fd = -1;
    }
}

void SpawnedChild::closeStream(Stream &stream)
{
    if (stream.fd < 0)
        return;
    ::close(stream.fd);
    stream.fd = -1;
    if (stream.forward) {
        stream.forward->finish();
        stream.forward.reset();
    }
}
