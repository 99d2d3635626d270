// A program started without a shell: what it gets of this process (signal
// mask, standard streams), what a second start does to it, and that the
// process group it leads ends with it.
#include "tests/support/processstate.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "common/process/spawnedchild.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

class SpawnedChildTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bin.isValid());
        path.prependToPath(bin.path());
    }

    // A program on PATH with the script as its body.
    void addProgram(const char *name, const QByteArray &body)
    {
        ASSERT_TRUE(writeScript(bin.filePath(QLatin1String(name)), body));
    }
    QString file(const char *name) const { return bin.filePath(QLatin1String(name)); }

    QTemporaryDir bin;
    EnvironmentVariables path;
};

// The calling thread blocks the termination signals and this process
// ignores SIGPIPE while it lives, as the daemon does.
class DaemonSignalState
{
public:
    DaemonSignalState()
    {
        sigset_t termination;
        ::sigemptyset(&termination);
        ::sigaddset(&termination, SIGTERM);
        ::sigaddset(&termination, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &termination, &m_previousMask);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &m_previousPipe);
    }
    ~DaemonSignalState()
    {
        ::sigaction(SIGPIPE, &m_previousPipe, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
    }
    DaemonSignalState(const DaemonSignalState &) = delete;
    DaemonSignalState &operator=(const DaemonSignalState &) = delete;

private:
    sigset_t m_previousMask;
    struct sigaction m_previousPipe = {};
};

// A signal set of /proc/<pid>/status ("SigBlk", "SigIgn"); all ones when it
// cannot be read.
unsigned long long signalSet(pid_t pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return ~0ULL;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().toULongLong(nullptr, 16);
    }
    return ~0ULL;
}

unsigned long long signalBit(int signalNumber)
{
    return 1ULL << (signalNumber - 1);
}

// The program starts with nothing blocked and nothing ignored, whatever the
// spawning thread blocks: a SIGTERM ends it.
TEST_F(SpawnedChildTest, aChildIsStoppableWhateverTheSpawningThreadBlocks)
{
    SpawnedChild child;
    {
        DaemonSignalState daemon;
        ASSERT_TRUE(child.start(QStringLiteral("sleep"), {QStringLiteral("30")}, SpawnedChild::Output::Discarded))
                << child.error().toStdString();
    }
    EXPECT_EQ(signalSet(child.pid(), "SigBlk"), 0ULL);
    EXPECT_EQ(signalSet(child.pid(), "SigIgn") & signalBit(SIGPIPE), 0ULL);
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    ASSERT_TRUE(child.waitForExit(5000)) << "SIGTERM did not end the child";
    EXPECT_TRUE(child.crashed());
    EXPECT_EQ(child.exitCode(), SIGTERM);
}

// This process's standard output or error, sent to a file while it lives.
class OwnStreamInFile
{
public:
    OwnStreamInFile(int descriptor, const QString &path)
        : m_descriptor(descriptor)
    {
        std::fflush(nullptr);
        m_saved = ::dup(descriptor);
        const int target = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        m_redirected = m_saved >= 0 && target >= 0 && ::dup2(target, descriptor) == descriptor;
        if (target >= 0)
            ::close(target);
    }
    ~OwnStreamInFile()
    {
        std::fflush(nullptr);
        if (m_saved >= 0) {
            ::dup2(m_saved, m_descriptor);
            ::close(m_saved);
        }
    }
    OwnStreamInFile(const OwnStreamInFile &) = delete;
    OwnStreamInFile &operator=(const OwnStreamInFile &) = delete;

    bool redirected() const { return m_redirected; }

private:
    int m_descriptor;
    int m_saved = -1;
    bool m_redirected = false;
};

struct StreamCase
{
    const char *name;
    SpawnedChild::Output output;
    QByteArray captured;
    bool reachesOurOutput;
    bool reachesOurError;
};

// Where the program's standard output and error go: captured output is the
// owner's alone, and standard error reaches this process's own only when
// forwarded.
TEST_F(SpawnedChildTest, theProgramsStreamsGoWhereTheOutputModeSays)
{
    addProgram("speaks", "echo to-output\necho to-error >&2\n");
    const StreamCase cases[] = {
        {"captured", SpawnedChild::Output::Captured, "to-output\n", false, false},
        {"discarded", SpawnedChild::Output::Discarded, "", false, false},
        {"forwarded", SpawnedChild::Output::Forwarded, "", true, true},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString ourOutput = file("our-output");
        const QString ourError = file("our-error");
        bool started = false;
        bool ended = false;
        bool redirected = false;
        QByteArray captured;
        SpawnedChild child;
        {
            OwnStreamInFile output(STDOUT_FILENO, ourOutput);
            OwnStreamInFile error(STDERR_FILENO, ourError);
            redirected = output.redirected() && error.redirected();
            started = child.start(QStringLiteral("speaks"), {}, c.output);
            ended = started && child.waitForExit(10000);
            captured = child.takeOutput();
        }
        ASSERT_TRUE(redirected);
        ASSERT_TRUE(started) << child.error().toStdString();
        ASSERT_TRUE(ended);
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_EQ(captured, c.captured);
        EXPECT_EQ(readFile(ourOutput).contains("to-output"), c.reachesOurOutput) << readFile(ourOutput).toStdString();
        EXPECT_EQ(readFile(ourError).contains("to-error"), c.reachesOurError) << readFile(ourError).toStdString();
        EXPECT_FALSE(captured.contains("to-error"));
    }
}

struct ForwardCase
{
    const char *name;
    QByteArray body;
    int descriptor;  // this process's stream the program prints to
    QByteArray stream; // its name in the line that tells what was left out
    qint64 printed;  // -1: without end
};

// What a forwarded program prints reaches this process's own output and
// error bounded: the first kForwardLimit bytes of each, then one line that
// says how many bytes were left out. The rest is read and dropped, so that
// the program is never held up by a full pipe: one printing without end
// ends at its limit, with the same bound. A little passes whole.
TEST_F(SpawnedChildTest, forwardedStreamsReachOurOwnBounded)
{
    constexpr qint64 kFlood = 3 * 1024 * 1024;
    const QByteArray flood = "head -c " + QByteArray::number(kFlood) + " /dev/zero | tr '\\0' e";
    const ForwardCase cases[] = {
        {"a little on standard error", "printf 'restart failed\\n' >&2\n", STDERR_FILENO, "error", 15},
        // A last line without its newline gets one: the next line there
        // begins a line of its own.
        {"a last line without its newline", "printf 'restart failed' >&2\n", STDERR_FILENO, "error", 14},
        {"3 MiB on standard error", flood + " >&2\n", STDERR_FILENO, "error", kFlood},
        {"3 MiB on standard output", flood + "\n", STDOUT_FILENO, "output", kFlood},
        {"standard error without end", "tr '\\0' e </dev/zero >&2\n", STDERR_FILENO, "error", -1},
    };
    for (const ForwardCase &c : cases) {
        SCOPED_TRACE(c.name);
        addProgram("prints", c.body);
        const QString ours[] = {file("our-output"), file("our-error")};
        bool redirected = false;
        bool started = false;
        bool ended = false;
        SpawnedChild child;
        {
            OwnStreamInFile output(STDOUT_FILENO, ours[0]);
            OwnStreamInFile error(STDERR_FILENO, ours[1]);
            redirected = output.redirected() && error.redirected();
            started = child.start(QStringLiteral("prints"), {}, SpawnedChild::Output::Forwarded);
            ended = started && child.waitForExit(c.printed < 0 ? 1000 : 20000);
            if (started && !ended) {
                child.kill();
                EXPECT_TRUE(child.waitForExit(5000));
            }
        }
        ASSERT_TRUE(redirected);
        ASSERT_TRUE(started) << child.error().toStdString();
        EXPECT_EQ(ended, c.printed >= 0) << "the program did not get to print all of it and end";

        const QByteArray reached = readFile(ours[c.descriptor == STDOUT_FILENO ? 0 : 1]);
        EXPECT_TRUE(readFile(ours[c.descriptor == STDOUT_FILENO ? 1 : 0]).isEmpty());
        if (c.printed >= 0 && c.printed <= SpawnedChild::kForwardLimit) {
            EXPECT_EQ(reached, QByteArray("restart failed\n"));
            continue;
        }
        // The first bytes, then the line on a line of its own.
        const QByteArray passed(SpawnedChild::kForwardLimit, 'e');
        if (!reached.startsWith(passed + '\n')) {
            ADD_FAILURE() << reached.size() << " bytes came through: " << reached.left(100).toStdString();
            continue;
        }
        const QByteArray line = reached.mid(passed.size() + 1);
        EXPECT_TRUE(line.endsWith('\n'));
        EXPECT_EQ(line.count('\n'), 1) << line.left(200).toStdString();
        EXPECT_TRUE(line.contains("prints printed ")) << line.toStdString();
        const QByteArray leftOut = c.printed >= 0 ? QByteArray::number(c.printed - SpawnedChild::kForwardLimit)
                                                  : QByteArray();
        EXPECT_TRUE(line.contains(" bytes to its standard " + c.stream + ": " + leftOut)) << line.toStdString();
        EXPECT_TRUE(line.endsWith(" bytes left out\n")) << line.toStdString();
    }
}

// The resident size of a process, 0 when it cannot be read.
qint64 residentBytes(pid_t pid)
{
    QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * ::sysconf(_SC_PAGESIZE) : 0;
}

// The threads of this process.
int ourThreads()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).count());
}

// What this process starts while it lives has no transparent huge pages, as
// on a machine that gives them only to programs that ask: its memory is
// freed page by page when it ends, not in a few large pieces at once.
class NoHugePages
{
public:
    NoHugePages()
        : m_previous(::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0))
    {
        ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    }
    ~NoHugePages() { ::prctl(PR_SET_THP_DISABLE, m_previous > 0 ? 1 : 0, 0, 0, 0); }
    NoHugePages(const NoHugePages &) = delete;
    NoHugePages &operator=(const NoHugePages &) = delete;

private:
    int m_previous;
};

// The wait for a program runs out and its group is killed while a member
// of the group holds the program's standard error. The leader is reaped at
// once; the member, dying, gives up its memory before its descriptors, so
// with 256 MiB of it the pipe stays open for tens of milliseconds more. The
// group's output is all passed on before the wait returns, the line that
// says what the bound left out included, and nothing of it comes later.
TEST_F(SpawnedChildTest, aKilledGroupsOutputIsPassedOnBeforeTheWaitReturns)
{
    // Past the bound, without a newline; then a member that keeps a 256 MiB
    // buffer written to until it is killed.
    addProgram("holds", "head -c 10000 /dev/zero | tr '\\0' e >&2\n"
                        "dd if=/dev/zero of=/dev/null bs=256M status=none &\n"
                        "echo $! >\"$1.part\"\nmv \"$1.part\" \"$1\"\nwait\n");
    const QByteArray expected = QByteArray(SpawnedChild::kForwardLimit, 'e') + '\n'
            + "holds printed 10000 bytes to its standard error: 5904 bytes left out\n";
    const QString noted = file("holder");
    const QString ours[] = {file("our-output"), file("our-error")};
    const int threads = ourThreads();
    bool redirected = false;
    bool started = false;
    pid_t holder = 0;
    bool holding = false;
    bool ended = false;
    QByteArray atTheEnd;
    bool holderGone = false;
    bool threadsGone = false;
    QByteArray afterwards;
    SpawnedChild child;
    {
        OwnStreamInFile output(STDOUT_FILENO, ours[0]);
        OwnStreamInFile error(STDERR_FILENO, ours[1]);
        redirected = output.redirected() && error.redirected();
        {
            NoHugePages noHugePages;
            started = child.start(QStringLiteral("holds"), {noted}, SpawnedChild::Output::Forwarded);
        }
        holder = started && waitUntil([&] { return QFile::exists(noted); }) ? processIdIn(noted) : 0;
        holding = holder > 0 && waitUntil([&] { return residentBytes(holder) >= 200 * 1024 * 1024; });
        if (holding) {
            EXPECT_FALSE(child.waitForExit(0));
            child.kill();
            ended = child.waitForExit(5000);
            atTheEnd = readFile(ours[1]);
        }
        // The next line there: the log's, as a rule.
        const QByteArray next = "next\n";
        EXPECT_EQ(::write(STDERR_FILENO, next.constData(), std::size_t(next.size())), next.size());
        // Whatever still reads the program's pipes has met their end once
        // the holder is gone, and then ends too.
        holderGone = holder > 0 && waitUntil([&] { return !processRuns(holder); });
        threadsGone = holderGone && waitUntil([&] { return ourThreads() <= threads; });
        afterwards = readFile(ours[1]).mid(atTheEnd.size());
    }
    ASSERT_TRUE(redirected);
    ASSERT_TRUE(started) << child.error().toStdString();
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(holding) << residentBytes(holder) << " bytes resident";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(child.crashed());
    EXPECT_TRUE(atTheEnd == expected) << "at the wait's end " << atTheEnd.size() << " bytes, ending "
                                      << atTheEnd.right(100).toStdString();
    EXPECT_TRUE(holderGone) << "the killed group's member runs on";
    EXPECT_TRUE(threadsGone) << ourThreads() << " threads, " << threads << " before";
    EXPECT_EQ(afterwards.toStdString(), "next\n");
    EXPECT_TRUE(readFile(ours[0]).isEmpty());
}

struct LeftRunningCase
{
    const char *name;
    SpawnedChild::Output output;
    bool reachesOurOutput; // what it prints later
};

// What a program leaves running is its own, also when it holds the
// program's output: it prints after the program ended and was reaped, and
// lives on to write its marker. A closed pipe would end it with SIGPIPE at
// its first write. What it prints to a forwarded stream is passed on.
TEST_F(SpawnedChildTest, whatAProgramLeftRunningMayPrintAfterItEnded)
{
    addProgram("leaves", "(sleep 0.3; echo late; echo late-error >&2; echo done >\"$1\") &\necho early\n");
    const LeftRunningCase cases[] = {
        {"captured", SpawnedChild::Output::Captured, false},
        {"forwarded", SpawnedChild::Output::Forwarded, true},
    };
    for (const LeftRunningCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString marker = file("marker");
        QFile::remove(marker);
        const QString ours[] = {file("our-output"), file("our-error")};
        bool redirected = false;
        bool started = false;
        bool ended = false;
        bool markerWritten = false;
        bool latePassedOn = false;
        SpawnedChild child;
        {
            OwnStreamInFile output(STDOUT_FILENO, ours[0]);
            OwnStreamInFile error(STDERR_FILENO, ours[1]);
            redirected = output.redirected() && error.redirected();
            started = child.start(QStringLiteral("leaves"), {marker}, c.output);
            ended = started && child.waitForExit(10000);
            markerWritten = ended && waitUntil([&] { return QFile::exists(marker); }, 5000);
            if (c.reachesOurOutput) {
                latePassedOn = markerWritten && waitUntil([&] {
                    return readFile(ours[0]).contains("late\n") && readFile(ours[1]).contains("late-error\n");
                }, 5000);
            }
        }
        ASSERT_TRUE(redirected);
        ASSERT_TRUE(started) << child.error().toStdString();
        ASSERT_TRUE(ended);
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_TRUE(markerWritten) << "what the program left running did not live to write its marker";
        if (c.reachesOurOutput) {
            EXPECT_TRUE(latePassedOn) << readFile(ours[0]).toStdString() << readFile(ours[1]).toStdString();
            EXPECT_EQ(readFile(ours[0]), QByteArray("early\nlate\n"));
        } else {
            EXPECT_EQ(child.takeOutput(), QByteArray("early\n"));
        }
    }
}

struct HeldPipeCase
{
    const char *name;
    bool killed;        // its wait ran out, and its group was killed
    QByteArray late;    // what the process it left prints once let go
    QByteArray reached; // what that passes on after the test's own line
};

// A program leaves a process behind that holds its standard error, ended by
// itself or killed when its wait ran out (then the process is in a session
// of its own, and outlives the kill). The program's last line, unfinished,
// is passed on with its newline before the wait returns, so that nothing
// later runs into it; and what the process prints afterwards is passed on
// to its end: its own unfinished last line, and the line that says what the
// bound left out of the program's stream.
TEST_F(SpawnedChildTest, whatAProgramLeftRunningIsPassedOnToItsEnd)
{
    const QByteArray pastTheBound = "head -c 10000 /dev/zero | tr '\\0' e >&2\n";
    const QByteArray cut = QByteArray(SpawnedChild::kForwardLimit - 5, 'e') + '\n';
    const QByteArray leftOut = "leaves printed 10005 bytes to its standard error: 5909 bytes left out\n";
    const HeldPipeCase cases[] = {
        {"ended, then a line without its newline", false, "printf late >&2\n", "late\n"},
        {"ended, then past the bound", false, pastTheBound, cut + leftOut},
        {"killed, then a line without its newline", true, "printf late >&2\n", "late\n"},
        {"killed, then past the bound", true, pastTheBound, cut + leftOut},
    };
    for (const HeldPipeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // It notes that it runs (in its own session where it is one), waits
        // for the test's go-ahead, prints and ends.
        addProgram("late", ": >\"$1.ready\"\nwhile [ ! -e \"$1.go\" ]; do sleep 0.02; done\n" + c.late);
        addProgram("leaves", QByteArray("printf early >&2\n") + (c.killed ? "setsid late \"$1\" &\nwait\n"
                                                                             : "late \"$1\" &\n"));
        const QString base = file("held");
        QFile::remove(base + QStringLiteral(".ready"));
        QFile::remove(base + QStringLiteral(".go"));
        const QString ours[] = {file("our-output"), file("our-error")};
        bool redirected = false;
        bool started = false;
        bool ready = false;
        bool ended = false;
        QByteArray atTheEnd;
        QByteArray expected;
        bool allReached = false;
        SpawnedChild child;
        {
            OwnStreamInFile output(STDOUT_FILENO, ours[0]);
            OwnStreamInFile error(STDERR_FILENO, ours[1]);
            redirected = output.redirected() && error.redirected();
            started = child.start(QStringLiteral("leaves"), {base}, SpawnedChild::Output::Forwarded);
            ready = started && waitUntil([&] { return QFile::exists(base + QStringLiteral(".ready")); }, 5000);
            if (ready && c.killed) {
                EXPECT_FALSE(child.waitForExit(0));
                child.kill();
            }
            ended = ready && child.waitForExit(5000);
            atTheEnd = readFile(ours[1]);
            // The next line there: the log's, as a rule.
            const QByteArray next = "next\n";
            EXPECT_EQ(::write(STDERR_FILENO, next.constData(), std::size_t(next.size())), next.size());
            expected = atTheEnd + next + c.reached;
            // Let go in every case, so that it does not wait on for good.
            const bool letGo = ready && writeFile(base + QStringLiteral(".go"));
            allReached = ended && letGo && waitUntil([&] { return readFile(ours[1]) == expected; }, 5000);
        }
        ASSERT_TRUE(redirected);
        ASSERT_TRUE(started) << child.error().toStdString();
        ASSERT_TRUE(ready);
        ASSERT_TRUE(ended);
        EXPECT_EQ(child.crashed(), c.killed);
        EXPECT_EQ(atTheEnd, QByteArray("early\n"));
        EXPECT_TRUE(allReached) << readFile(ours[1]).toStdString();
        EXPECT_TRUE(readFile(ours[0]).isEmpty());
    }
}

// A start while the child runs is refused and leaves the running child and
// what it printed, before and after, to its owner.
TEST_F(SpawnedChildTest, aSecondStartLeavesTheRunningChildAlone)
{
    addProgram("talks", "printf before\n: >\"$1.said\"\n"
                        "while [ ! -e \"$1.go\" ]; do sleep 0.02; done\nprintf after\n");
    const QString first = file("first");
    const QString second = file("second");
    SpawnedChild child;
    ASSERT_TRUE(child.start(QStringLiteral("talks"), {first}, SpawnedChild::Output::Captured))
            << child.error().toStdString();
    const pid_t pid = child.pid();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(first + QStringLiteral(".said")); }));
    // Collects what came so far.
    EXPECT_FALSE(child.waitForExit(0));

    EXPECT_FALSE(child.start(QStringLiteral("talks"), {second}, SpawnedChild::Output::Captured));
    EXPECT_FALSE(child.error().isEmpty());
    EXPECT_TRUE(child.isRunning());
    EXPECT_EQ(child.pid(), pid);

    ASSERT_TRUE(writeFile(first + QStringLiteral(".go")));
    ASSERT_TRUE(child.waitForExit(10000));
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_EQ(child.takeOutput(), QByteArray("beforeafter"));
    EXPECT_FALSE(QFile::exists(second + QStringLiteral(".said")));
}

enum class Ending {
    Killed,   // kill(), then reaped
    OwnerGoes // the object is destroyed while the child runs
};

struct GroupCase
{
    const char *name;
    Ending ending;
};

// Whichever way a running child is ended, the processes it started in its
// group go with it: a script's `sleep` does not run on.
TEST_F(SpawnedChildTest, theChildsProcessGroupEndsWithIt)
{
    // The script's own child, its id noted where the test finds it.
    addProgram("keeps", "sleep 30 &\necho $! >\"$1.part\"\nmv \"$1.part\" \"$1\"\nwait\n");
    const GroupCase cases[] = {
        {"killed", Ending::Killed},
        {"owner goes", Ending::OwnerGoes},
    };
    for (const GroupCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString noted = file("sleeper");
        QFile::remove(noted);
        auto child = std::make_unique<SpawnedChild>();
        ASSERT_TRUE(child->start(QStringLiteral("keeps"), {noted}, SpawnedChild::Output::Captured))
                << child->error().toStdString();
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(noted); }));
        const pid_t sleeper = processIdIn(noted);
        ASSERT_GT(sleeper, 0);

        switch (c.ending) {
        case Ending::Killed:
            child->kill();
            EXPECT_TRUE(child->waitForExit(5000));
            EXPECT_TRUE(child->crashed());
            break;
        case Ending::OwnerGoes:
            child.reset();
            break;
        }
        EXPECT_TRUE(waitUntil([&] { return !processRuns(sleeper); }, 5000)) << "the script's sleep runs on";
        if (processRuns(sleeper))
            ::kill(sleeper, SIGKILL);
    }
}

} // namespace
