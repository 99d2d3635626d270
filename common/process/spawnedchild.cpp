#include "common/process/spawnedchild.h"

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

    // The child's standard descriptors, and nothing else of this process.
    bool prepare(SpawnedChild::Output output, int outputWriteEnd)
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
    closeOutput();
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
    closeOutput();
    m_output.clear();
    m_outputTruncated = false;
    m_program = program;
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

    int pipe[2] = {-1, -1};
    if (output == Output::Captured) {
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        pipe[0] = aboveStandardDescriptors(pipe[0]);
        pipe[1] = aboveStandardDescriptors(pipe[1]);
        if (pipe[0] < 0 || pipe[1] < 0 || ::fcntl(pipe[0], F_SETFL, O_NONBLOCK) != 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            for (const int fd : pipe) {
                if (fd >= 0)
                    ::close(fd);
            }
            return false;
        }
    }

    SpawnActions spawn;
    int error = spawn.prepare(output, pipe[1]) ? 0 : ENOMEM;
    pid_t pid = -1;
    if (error == 0)
        error = ::posix_spawn(&pid, texts.front().constData(), spawn.actions(), spawn.attributes(), argv.data(),
                              environ);
    if (pipe[1] >= 0)
        ::close(pipe[1]);
    if (error != 0) {
        if (pipe[0] >= 0)
            ::close(pipe[0]);
        m_error = QStringLiteral("%1: %2").arg(executable, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }

    m_pid = pid;
    m_outputFd = pipe[0];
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
        pollfd descriptors[2];
        nfds_t count = 0;
        if (m_exitFd >= 0)
            descriptors[count++] = pollfd {m_exitFd, POLLIN, 0};
        if (m_outputFd >= 0)
            descriptors[count++] = pollfd {m_outputFd, POLLIN, 0};
        int waitMs = deadline.isForever() ? 60000 : int(std::min<qint64>(deadline.remainingTime(), 60000));
        if (m_exitFd < 0)
            waitMs = std::min(waitMs, 10);
        // Interrupted or not, the loop looks again.
        (void)::poll(descriptors, count, waitMs);
        readOutput();
    }
    // What the child wrote before it ended: one read takes all that the
    // pipe holds. A process it left running with the pipe is not waited for.
    readOutput();
    closeOutput();
    return true;
}

void SpawnedChild::kill()
{
    if (!isRunning())
        return;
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

void SpawnedChild::readOutput()
{
    if (m_outputFd < 0)
        return;
    const int capacity = ::fcntl(m_outputFd, F_GETPIPE_SZ);
    int budget = capacity > 0 ? capacity : kDefaultPipeCapacity;
    while (m_outputFd >= 0 && budget > 0) {
        char buffer[kReadChunk];
        const ssize_t got = ::read(m_outputFd, buffer, std::size_t(std::min<int>(budget, sizeof buffer)));
        if (got > 0) {
            keepOutput(buffer, int(got));
            budget -= int(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // At its end, or broken: either way nothing more comes.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            closeOutput();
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

void SpawnedChild::closeOutput()
{
    if (m_outputFd >= 0) {
        ::close(m_outputFd);
        m_outputFd = -1;
    }
}
