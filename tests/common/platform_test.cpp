#include "tests/support/logcapture.h"
#include "tests/support/processmemory.h"
#include "tests/support/processstate.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "common/platformpaths.h"
#include "common/process/processrunner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

TEST(PlatformPaths, PrefixesWithRootOnlyWhenSet)
{
    EnvironmentVariables env("KIVOD_ROOT", QStringLiteral("/tmp/fixture"));
    EXPECT_EQ(PlatformPaths::resolve("/etc/fstab"), "/tmp/fixture/etc/fstab");
    env.unset("KIVOD_ROOT");
    EXPECT_EQ(PlatformPaths::resolve("/etc/fstab"), "/etc/fstab");
}

class ProcessRunnerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bin.isValid());
        path.prependToPath(bin.path());
    }
    QTemporaryDir bin;
    EnvironmentVariables path;
};

TEST_F(ProcessRunnerTest, PassesArgumentsVerbatimWithoutShell)
{
    ASSERT_TRUE(writeScript(bin.filePath("echoargs"), "for a in \"$@\"; do printf '[%s]' \"$a\"; done\nexit 3\n"));
    const auto result = ProcessRunner::run("echoargs", {"a b", "$(touch x)", ";ls"});
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "[a b][$(touch x)][;ls]");
}

TEST_F(ProcessRunnerTest, MissingProgramIsNotStarted)
{
    const auto result = ProcessRunner::run("no-such-program-kivod", {});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.succeeded());
}

TEST_F(ProcessRunnerTest, HangingProgramIsKilledAfterTimeout)
{
    ASSERT_TRUE(writeScript(bin.filePath("hang"), "exec sleep 30\n"));
    const auto result = ProcessRunner::run("hang", {}, 200);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.finished);
}

// At the limit the program's whole process group is killed: a script that
// waits for its own child leaves nothing running. The limit is long enough
// for the script to start its child and note its id on a loaded machine.
TEST_F(ProcessRunnerTest, HangingScriptsOwnChildIsKilledWithIt)
{
    ASSERT_TRUE(writeScript(bin.filePath("waits"),
                            "sleep 30 &\necho $! >\"$1.part\"\nmv \"$1.part\" \"$1\"\nwait\n"));
    const QString noted = bin.filePath("sleeper");
    const auto result = ProcessRunner::run("waits", {noted}, 2000);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.finished);
    const pid_t sleeper = processIdIn(noted);
    ASSERT_GT(sleeper, 0) << "the script did not get to start its child within the limit";
    EXPECT_TRUE(waitUntil([&] { return !processRuns(sleeper); }, 5000)) << "the script's sleep runs on";
    if (processRuns(sleeper))
        ::kill(sleeper, SIGKILL);
}

struct EndCase
{
    const char *name;
    QByteArray body;
    bool finished;
    bool crashed;
    int exitCode;
};

// A program killed by a signal has not finished, whatever number the
// signal has: only an exit of its own is an exit code.
TEST_F(ProcessRunnerTest, ReportsHowTheProgramEnded)
{
    const EndCase cases[] = {
        {"succeeds", "exit 0\n", true, false, 0},
        {"fails", "exit 3\n", true, false, 3},
        {"killed", "kill -KILL $$\n", false, true, SIGKILL},
        {"terminated", "kill -TERM $$\n", false, true, SIGTERM},
        {"aborts", "kill -ABRT $$\n", false, true, SIGABRT},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeScript(bin.filePath(c.name), c.body));
        const auto result = ProcessRunner::run(c.name, {}, 10000);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.finished, c.finished);
        EXPECT_EQ(result.crashed, c.crashed);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.succeeded(), c.finished && c.exitCode == 0);
    }
}

struct FloodCase
{
    const char *name;
    QByteArray body;
    int limit;
    int timeoutMs;
    bool finished;
};

// What is kept of a program's output is bounded, however much it prints
// and whether it ever stops: the first bytes up to the limit are the
// result's, the rest is read and dropped with one warning, and this
// process's memory does not grow with it.
TEST_F(ProcessRunnerTest, CapturedOutputIsBounded)
{
    const FloodCase cases[] = {
        {"200 MiB, a directory name's limit", "printf start\nhead -c 209715200 /dev/zero\n", 4096, 30000, true},
        {"200 MiB, the default limit", "printf start\nhead -c 209715200 /dev/zero\n",
         ProcessRunner::kDefaultOutputLimit, 30000, true},
        {"without end", "printf start\nexec cat /dev/zero\n", 4096, 1000, false},
    };
    for (const FloodCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeScript(bin.filePath("floods"), c.body));
        LogCapture log;
        AnonymousMemoryPeak memory;
        const auto result = ProcessRunner::run("floods", {}, c.timeoutMs, ProcessRunner::Output::Captured, c.limit);
        const long grownKb = memory.stop();
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.finished, c.finished);
        if (c.finished) {
            EXPECT_TRUE(result.succeeded());
            EXPECT_TRUE(result.outputTruncated);
            EXPECT_EQ(result.standardOutput.size(), c.limit);
            EXPECT_TRUE(result.standardOutput.startsWith("start"));
        }
        EXPECT_EQ(log.count(QtWarningMsg, {"floods", "the rest of its output is dropped"}), 1) << log.texts().join('\n').toStdString();
        if (kAnonymousMemoryTellsHoldings)
            EXPECT_LT(grownKb, 16 * 1024) << "RssAnon grew by " << grownKb << " KiB";
    }
}

struct LimitCase
{
    const char *name;
    int printed; // bytes, against a limit of kLimit
    bool cut;
};

// Output that fills the limit exactly is whole: only a byte beyond it makes
// the output cut (an answer of exactly the limit would otherwise be refused
// as cut off).
TEST_F(ProcessRunnerTest, OutputOfExactlyTheLimitIsNotCut)
{
    constexpr int kLimit = 4096;
    const LimitCase cases[] = {
        {"one byte below the limit", kLimit - 1, false},
        {"the limit", kLimit, false},
        {"one byte beyond the limit", kLimit + 1, true},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeScript(bin.filePath("prints"), QByteArray("head -c ") + QByteArray::number(c.printed)
                                                            + " /dev/zero | tr '\\0' x\n"));
        LogCapture log;
        const auto result = ProcessRunner::run("prints", {}, 10000, ProcessRunner::Output::Captured, kLimit);
        EXPECT_TRUE(result.succeeded());
        EXPECT_EQ(result.outputTruncated, c.cut);
        EXPECT_EQ(result.standardOutput, QByteArray(std::min(c.printed, kLimit), 'x'));
        EXPECT_EQ(log.count(QtWarningMsg, {"prints", "the rest of its output is dropped"}), c.cut ? 1 : 0);
    }
}

// The program gets standard input, output and error alone, whether its
// output is captured or forwarded: not a descriptor this process opened
// without close-on-exec.
TEST_F(ProcessRunnerTest, ProgramGetsNoOtherDescriptor)
{
    ASSERT_TRUE(writeScript(bin.filePath("lists"),
                            "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done >\"$1.part\"\n"
                            "mv \"$1.part\" \"$1\"\n"));
    const QByteArray held = QFile::encodeName(bin.filePath("held"));
    const int descriptor = ::open(held.constData(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(descriptor, 3);
    const ProcessRunner::Output outputs[] = {ProcessRunner::Output::Captured, ProcessRunner::Output::Forwarded};
    for (const ProcessRunner::Output output : outputs) {
        SCOPED_TRACE(int(output));
        const QString listing = bin.filePath(QStringLiteral("descriptors-%1").arg(int(output)));
        const auto result = ProcessRunner::run("lists", {listing}, 10000, output);
        EXPECT_TRUE(result.succeeded());
        const QByteArray targets = readFile(listing);
        EXPECT_TRUE(targets.startsWith("/dev/null\n")) << targets.toStdString();
        EXPECT_FALSE(targets.contains(held + "\n")) << targets.toStdString();
    }
    ::close(descriptor);
}

// Standard input is at its end at once; what the program prints is the
// result's, however much it is within the limit (many pipes' worth here).
TEST_F(ProcessRunnerTest, CapturesLargeOutputWithEmptyInput)
{
    ASSERT_TRUE(writeScript(bin.filePath("big"), "cat >/dev/null\nhead -c 300000 /dev/zero\necho err >&2\n"));
    const auto result = ProcessRunner::run("big", {}, 10000);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, QByteArray(300000, '\0'));
    EXPECT_FALSE(result.outputTruncated);
}
