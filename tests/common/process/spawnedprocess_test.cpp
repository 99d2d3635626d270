// The daemon's long-running programs: started without a shell from PATH,
// with nothing of the daemon's but /dev/null for standard input, output and
// error, and watched from the event loop with QProcess's signals.
#include "tests/support/processstate.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "common/process/spawnedprocess.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Each test gets a fresh temporary directory, which the path member puts first on PATH, so scripts
// written there by addProgram are found by their bare name.
class SpawnedProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // QSignalSpy can record the enum arguments of finished and errorOccurred only once their
        // types are registered; the tests read them back with value<>().
        qRegisterMetaType<QProcess::ExitStatus>();
        qRegisterMetaType<QProcess::ProcessError>();
        ASSERT_TRUE(bin.isValid());
        path.prependToPath(bin.path());
    }

    // A program on PATH with the script as its body.
    void addProgram(const char *name, const QByteArray &body)
    {
        ASSERT_TRUE(writeScript(bin.filePath(QLatin1String(name)), body));
    }

    QTemporaryDir bin;
    EnvironmentVariables path;
};

// One way for the program to end: the script body, the exit code and status that finished must
// carry, and whether errorOccurred must report Crashed.
struct EndCase
{
    const char *name;
    QByteArray body;
    int exitCode;
    QProcess::ExitStatus status;
    bool crashReported;
};

TEST_F(SpawnedProcessTest, reportsHowTheProgramEnded)
{
    // In the killed case the shell sends itself SIGKILL, and the test expects the signal number as
    // the exit code, together with CrashExit.
    const EndCase cases[] = {
        {"exits", "exit 3\n", 3, QProcess::NormalExit, false},
        {"succeeds", "exit 0\n", 0, QProcess::NormalExit, false},
        {"killed", "kill -9 $$\n", SIGKILL, QProcess::CrashExit, true},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        addProgram(c.name, c.body);
        // A new object and new spies for each case, so the counts cover only this program's run.
        SpawnedProcess process;
        QSignalSpy started(&process, &SpawnedProcess::started);
        QSignalSpy errors(&process, &SpawnedProcess::errorOccurred);
        QSignalSpy finished(&process, &SpawnedProcess::finished);
        process.start(QLatin1String(c.name), {});
        // This is checked straight after start returns, with no wait, so started must be emitted
        // during start itself.
        EXPECT_EQ(started.count(), 1);
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 10000));
        EXPECT_EQ(process.state(), QProcess::NotRunning);
        EXPECT_EQ(finished.at(0).at(0).toInt(), c.exitCode);
        EXPECT_EQ(finished.at(0).at(1).value<QProcess::ExitStatus>(), c.status);
        // ASSERT rather than EXPECT, because the next line reads errors.at(0).
        ASSERT_EQ(errors.count(), c.crashReported ? 1 : 0);
        if (c.crashReported)
            EXPECT_EQ(errors.at(0).at(0).value<QProcess::ProcessError>(), QProcess::Crashed);
    }
}

TEST_F(SpawnedProcessTest, aMissingProgramFailsToStart)
{
    SpawnedProcess process;
    QSignalSpy started(&process, &SpawnedProcess::started);
    QSignalSpy errors(&process, &SpawnedProcess::errorOccurred);
    // No PATH entry holds this name. The failure is checked without waiting, so FailedToStart and
    // the error text must be reported during start, and started is never emitted.
    process.start(QStringLiteral("no-such-program-kivod"), {});
    EXPECT_EQ(started.count(), 0);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).value<QProcess::ProcessError>(), QProcess::FailedToStart);
    EXPECT_FALSE(process.errorString().isEmpty());
    EXPECT_EQ(process.state(), QProcess::NotRunning);
}

// Runs as long as it is let; a second start meanwhile starts nothing and
// signals nothing, and the object's end kills it.
TEST_F(SpawnedProcessTest, runsUntilItIsKilled)
{
    const QString starts = bin.filePath(QStringLiteral("starts"));
    // Each run appends one line to the file named by $1. exec then replaces the shell with sleep,
    // so the process id stays the same.
    addProgram("lingers", "echo started >>\"$1\"\nexec sleep 30\n");
    qint64 pid = 0;
    {
        SpawnedProcess process;
        QSignalSpy started(&process, &SpawnedProcess::started);
        QSignalSpy errors(&process, &SpawnedProcess::errorOccurred);
        QSignalSpy finished(&process, &SpawnedProcess::finished);
        process.start(QStringLiteral("lingers"), {starts});
        ASSERT_EQ(process.state(), QProcess::Running);
        pid = process.processId();
        ASSERT_GT(pid, 0);
        // The second start is tried only after the first program has really run.
        ASSERT_TRUE(waitUntil([&] { return readFile(starts) == "started\n"; }, 10000));
        process.start(QStringLiteral("lingers"), {starts});
        EXPECT_EQ(process.processId(), pid);
        // This gives a second program 300 ms to add a line. The wait must time out, which means
        // the file still holds exactly one line.
        EXPECT_FALSE(waitUntil([&] { return readFile(starts) != "started\n"; }, 300));
        EXPECT_EQ(started.count(), 1);
        EXPECT_EQ(errors.count(), 0);
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(process.state(), QProcess::Running);
    }
    // Reaped, so the process id names nothing any more.
    EXPECT_NE(::kill(pid_t(pid), 0), 0);
}

// What the program starts in its process group ends with it, killed or
// with the object.
TEST_F(SpawnedProcessTest, itsOwnChildrenEndWithIt)
{
    // The background sleep's pid is written to a .part file and then renamed, so the test never
    // reads a half-written number. wait keeps the shell alive.
    addProgram("keeps", "sleep 30 &\necho $! >\"$1.part\"\nmv \"$1.part\" \"$1\"\nwait\n");
    // With true, kill() comes before destruction; with false, destroying the object alone must end
    // the running program.
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "destroyed");
        const QString noted = bin.filePath(QStringLiteral("sleeper"));
        // The note left by the previous iteration is removed, so the wait sees only this run's
        // note.
        QFile::remove(noted);
        pid_t sleeper = 0;
        {
            SpawnedProcess process;
            QSignalSpy finished(&process, &SpawnedProcess::finished);
            process.start(QStringLiteral("keeps"), {noted});
            ASSERT_EQ(process.state(), QProcess::Running);
            ASSERT_TRUE(waitUntil([&] { return QFile::exists(noted); }));
            sleeper = processIdIn(noted);
            ASSERT_GT(sleeper, 0);
            if (killed) {
                process.kill();
                ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
                EXPECT_EQ(finished.at(0).at(1).value<QProcess::ExitStatus>(), QProcess::CrashExit);
            }
        }
        EXPECT_TRUE(waitUntil([&] { return !processRuns(sleeper); }, 5000)) << "the script's sleep runs on";
        // Clean up, so a failed case leaves no 30-second sleep behind.
        if (processRuns(sleeper))
            ::kill(sleeper, SIGKILL);
    }
}

// Standard input, output and error are /dev/null; a descriptor this process
// opened without close-on-exec does not reach the program.
TEST_F(SpawnedProcessTest, theProgramGetsNothingButDevNull)
{
    const QString listing = bin.filePath(QStringLiteral("descriptors"));
    // The script lists its own descriptors as lines of "number target", for example "0 /dev/null".
    addProgram("lists", "for fd in /proc/$$/fd/*; do printf '%s %s\\n' \"${fd##*/}\" \"$(readlink \"$fd\")\"; done "
                        ">\"$1.part\"\nmv \"$1.part\" \"$1\"\n");
    const QByteArray held = QFile::encodeName(bin.filePath(QStringLiteral("held")));
    // The descriptor is opened without O_CLOEXEC, so it would be inherited unless the spawner
    // closes it. 0 to 2 are already taken, so it must be 3 or higher.
    const int descriptor = ::open(held.constData(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(descriptor, 3);
    SpawnedProcess process;
    QSignalSpy finished(&process, &SpawnedProcess::finished);
    process.start(QStringLiteral("lists"), {listing});
    const bool ended = waitUntil([&] { return finished.count() == 1; }, 10000);
    ::close(descriptor);
    ASSERT_TRUE(ended);
    const QString text = QString::fromLocal8Bit(readFile(listing));
    // Descriptor 1 is not checked, because the loop's output is redirected to the listing file
    // while it runs.
    EXPECT_TRUE(text.contains(QLatin1String("0 /dev/null\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("2 /dev/null\n"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("held"))) << text.toStdString();
}

} // namespace
