#pragma once

#include "common/process/forwardedoutput.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <memory>

class QDeadlineTimer;

// A program started with posix_spawn(3), without a shell. Its standard input
// is /dev/null and it gets no other descriptor of this process than the
// standard output and error chosen here: libraries open files and sockets
// without close-on-exec (Thrift's sockets, the log files), and a child that
// outlives the daemon (a screen saver, a hung tool) would keep them, the RPC
// port, the log, the database and the instance lock among them.
//
// Unlike a fork, posix_spawn lets the child run on to exec on its own: the
// calling thread is suspended until then, and the child waits for nothing
// of the parent's. A fork whose child waits for a go-ahead from its parent
// (as QProcess's does when a subclass runs code in the child) leaves, when
// the parent is killed in between, a copy of the daemon that never execs
// and holds all of the daemon's descriptors for good.
//
// The child leads a process group of its own, and a kill ends the whole
// group: a script's own children (a `sleep` it waits for) would otherwise
// run on after the script. So does the owner's end while the child runs.
// What a child that ended by itself left running is its own (a program may
// start what is meant to outlive it), and once the child is reaped the
// group's id may come to name somebody else's. Such a process that still
// holds the child's output pipe keeps it: the pipe is read on to its end by
// PipeDrainer, so that a later write does not end it with SIGPIPE. The
// output of a group that kill() ended is read to its end by waitForExit()
// itself, since every process there is dying: what the group printed, and
// the line on what was left out of it, is passed on before the wait
// returns, not after its owner went on. Only a pipe held by one that left
// the group goes on to PipeDrainer.
class SpawnedChild
{
public:
    enum class Output {
        Discarded, // standard output and error to /dev/null
        Captured,  // standard output into takeOutput() up to the output limit,
                   // standard error dropped
        Forwarded, // both to this process's own standard output and error,
                   // in whole lines between the log's, at most
                   // kForwardLimit bytes of each (see ForwardedOutput)
    };

    // What a captured output keeps unless told otherwise.
    static constexpr int kDefaultOutputLimit = 1024 * 1024;
    // What a forwarded stream passes on per start. A program's output goes
    // wherever the daemon's goes (under a supervisor, its journal), and one
    // that prints without end must not fill it: the rest is read and
    // dropped, and one line there says how many bytes were left out.
    static constexpr int kForwardLimit = ForwardedOutput::kLimit;

    SpawnedChild() = default;
    SpawnedChild(const SpawnedChild &) = delete;
    SpawnedChild &operator=(const SpawnedChild &) = delete;
    // A child still running is killed and reaped.
    ~SpawnedChild();

    // Starts the program: a path, or a name looked up on PATH. The
    // arguments are passed as they are. False, with error(), when it is not
    // found or cannot be executed.
    bool start(const QString &program, const QStringList &arguments, Output output);
    QString error() const { return m_error; }

    // The most bytes of captured output kept; what comes beyond them is read
    // and dropped (so that the program is not blocked on a full pipe), with
    // one warning per start. Set before start().
    void setOutputLimit(int bytes) { m_outputLimit = bytes < 0 ? 0 : bytes; }
    int outputLimit() const { return m_outputLimit; }
    // Whether output beyond the limit was dropped since the start.
    bool outputTruncated() const { return m_outputTruncated; }

    bool isRunning() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Readable once the child has ended; -1 where the kernel has no process
    // descriptors (before Linux 5.3): then tryReap() must be polled.
    int exitDescriptor() const { return m_exitFd; }

    // Reaps the child if it has ended; whether it has.
    bool tryReap();
    // Waits at most timeoutMs (without end when negative) for the child to
    // end, collecting captured output and passing forwarded output on
    // meanwhile; whether it ended. Forwarded output is passed on only while
    // this or takeOutput() runs. After kill(), the pipes are read to their
    // end within the same time.
    bool waitForExit(int timeoutMs);
    // Kills the child's whole process group; reaping follows with tryReap()
    // or waitForExit().
    void kill();

    // How the child ended, once it has.
    bool crashed() const { return m_crashed; }
    int exitCode() const { return m_exitCode; }
    QByteArray takeOutput();

private:
    // One of the child's streams, read through a pipe: kept (a captured
    // standard output) or passed on to this process's own.
    struct Stream
    {
        int fd = -1; // the pipe's read end; -1 once closed or handed on
        std::unique_ptr<ForwardedOutput> forward; // null: kept
    };

    // After the child that kill() ended: reads the pipes until no process
    // of its group is left to write there, or the deadline.
    void readKilledGroupsOutput(const QDeadlineTimer &deadline);
    void readOutput();
    void readStream(Stream &stream);
    void keepOutput(const char *data, int size);
    // After the child ended: a pipe at its end is closed, one that somebody
    // still holds is handed to PipeDrainer.
    void releaseOutput();
    void closeStream(Stream &stream);

    pid_t m_pid = -1;
    // The group kill() ended, until its output was read; -1 when none.
    pid_t m_killedGroup = -1;
    int m_exitFd = -1;
    // Standard output, then standard error.
    Stream m_streams[2];
    bool m_crashed = false;
    int m_exitCode = -1;
    int m_outputLimit = kDefaultOutputLimit;
    bool m_outputTruncated = false;
    QByteArray m_output;
    QString m_program;
    QString m_error;
};
