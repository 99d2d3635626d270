#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "common/platformpaths.h"
#include "common/processrunner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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
