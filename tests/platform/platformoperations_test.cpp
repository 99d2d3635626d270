/*
 * Tests the platform layer's fallbacks: the hardware load monitor here reports every probe
 * unavailable, and a monitor counts as available when either its CPU or its GPU group is. Stubbed
 * platform operations return 0 and log either nothing or exactly one fixed warning. The removeDir
 * tests treat a missing path as already removed and expect whole trees, hidden entries and
 * dangling links included, to go. They also expect a linked directory's target outside the tree to
 * survive, and removal to stop at the first entry that cannot be removed. LockedDirectory supplies
 * that entry through permissions, or through the immutable flag when permissions do not stop the
 * current user.
 */
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"
#include "platform/abshardwareloadmonitor.h"
#include "platform/platformoperations.h"
#include "common/process/processrunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

TEST(HardwareLoadMonitor, PlatformProbesUnavailable)
{
    // getHWMonitor hands over ownership, so the unique_ptr deletes the monitor at the end of the
    // test.
    std::unique_ptr<AbsHardwareLoadMonitor> monitor(AbsHardwareLoadMonitor::getHWMonitor());
    ASSERT_NE(monitor, nullptr);
    EXPECT_FALSE(monitor->isAvailable());
    EXPECT_FALSE(monitor->isCpuLoadAvailable());
    EXPECT_FALSE(monitor->isGpuAvailable());
    using Probe = AbsHardwareLoadMonitor::ProbeResult (AbsHardwareLoadMonitor::*)();
    for (Probe probe : {&AbsHardwareLoadMonitor::cpuLoad, &AbsHardwareLoadMonitor::gpuTemperature,
                        &AbsHardwareLoadMonitor::gpuUtilization}) {
        // Calls each probe through a member-function pointer; every one must give the invalid
        // value, pinned here to -1000.0, with the error text NOT_AVAILABLE.
        const auto result = ((*monitor).*probe)();
        EXPECT_EQ(result.value, AbsHardwareLoadMonitor::ProbeResult::INVALID_VALUE);
        EXPECT_EQ(result.value, -1000.0);
        EXPECT_EQ(result.error, QStringLiteral("NOT_AVAILABLE"));
    }
}

TEST(HardwareLoadMonitor, AvailableWhenEitherProbeGroupIs)
{
    // Only the two group checks vary; isAvailable is the base class's own, so the three cases show
    // it is false only when both groups are off.
    struct Fake : AbsHardwareLoadMonitor
    {
        Fake(bool cpu, bool gpu) : cpu(cpu), gpu(gpu) {}
        ProbeResult cpuLoad() override { return {}; }
        ProbeResult gpuTemperature() override { return {}; }
        ProbeResult gpuUtilization() override { return {}; }
        bool isCpuLoadAvailable() const override { return cpu; }
        bool isGpuAvailable() const override { return gpu; }
        bool cpu, gpu;
    };
    EXPECT_FALSE(Fake(false, false).isAvailable());
    EXPECT_TRUE(Fake(true, false).isAvailable());
    EXPECT_TRUE(Fake(false, true).isAvailable());
}

TEST(PlatformOperations, StubsDoNothingButSayWhyTheyDoNothing)
{
    // The test requires only a value below zero from the idle-time stub.
    EXPECT_LT(getIdleTime(), 0.0);

    struct Stub
    {
        const char *name;
        std::function<int()> call;
        const char *warning; // null: silent
    };
    const Stub stubs[] = {
        {"runKVAutoupdate", [] { return runKVAutoupdate(QStringLiteral("/tmp/installer.deb")); }, nullptr},
        {"runTimeCorrectionTask", runTimeCorrectionTask, "runScheduledTask in not supported for this platform yet"},
        {"runInstallerDeletion", runInstallerDeletion, "runScheduledTask in not supported for this platform yet"},
        {"removeScheduledShutdown", removeScheduledShutdown, "Schedule shutdown in not supported for this platform yet"},
    };
    for (const Stub &stub : stubs) {
        SCOPED_TRACE(stub.name);
        LogCapture capture;
        // The capture holds only what the call logs: no line at all when no warning is expected,
        // otherwise one warning with exactly that text.
        EXPECT_EQ(stub.call(), 0);
        const auto messages = capture.lines();
        if (!stub.warning) {
            EXPECT_TRUE(messages.isEmpty());
            continue;
        }
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0].type, QtWarningMsg);
        EXPECT_EQ(messages[0].text, QLatin1String(stub.warning));
    }
}

class RemoveDirTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    QString path(const QString &relative) const { return m_tmp.filePath(relative); }
    QTemporaryDir m_tmp;
};

TEST_F(RemoveDirTest, MissingPathIsAlreadyRemoved)
{
    // A path that does not exist counts as success, so callers can remove a directory twice.
    EXPECT_TRUE(removeDir(path(QStringLiteral("does/not/exist"))));
}

TEST_F(RemoveDirTest, EmptyDirectoryIsRemoved)
{
    const QString dir = path(QStringLiteral("empty"));
    ASSERT_TRUE(QDir().mkpath(dir));
    EXPECT_TRUE(removeDir(dir));
    EXPECT_FALSE(QFileInfo::exists(dir));
}

TEST_F(RemoveDirTest, TreeWithHiddenEntriesIsRemovedWhole)
{
    const QString tree = path(QStringLiteral("template_42"));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/index.html")));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/.hidden")));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/.cache/.state")));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/assets/img/logo.png")));
    ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/assets/empty")));
    // The link's target does not exist, so the link itself must be deleted rather than followed.
    ASSERT_TRUE(QFile::link(tree + QStringLiteral("/missing-target"), tree + QStringLiteral("/dangling")));

    EXPECT_TRUE(removeDir(tree));
    EXPECT_FALSE(QFileInfo::exists(tree));
    // Only the tree goes; the temporary directory holding it stays.
    EXPECT_TRUE(QDir(m_tmp.path()).exists());
}

TEST_F(RemoveDirTest, LinkedDirectoryOutsideTheTreeIsLeftAlone)
{
    const QString outside = path(QStringLiteral("keep"));
    ASSERT_TRUE(writeFile(outside + QStringLiteral("/precious.txt")));
    const QString tree = path(QStringLiteral("tree"));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/file")));
    // Removing the tree must drop this link, not empty the directory it points to.
    ASSERT_TRUE(QFile::link(outside, tree + QStringLiteral("/link")));

    EXPECT_TRUE(removeDir(tree));
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/precious.txt")));
}

// Makes a directory's entries impossible to remove, for the super-user too
// (read-only permissions do not stop root; the immutable flag does).
class LockedDirectory
{
public:
    explicit LockedDirectory(const QString &path) : m_path(path)
    {
        // Owner read and search without write blocks creating or removing entries, but not for
        // root.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        if (!isLocked())
            m_immutable = ProcessRunner::run(QStringLiteral("chattr"), {QStringLiteral("+i"), path}, 5000).succeeded();
    }
    ~LockedDirectory()
    {
        // The flag is cleared first, since an immutable directory's permissions cannot be changed
        // either.
        if (m_immutable)
            ProcessRunner::run(QStringLiteral("chattr"), {QStringLiteral("-i"), m_path}, 5000);
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    bool isLocked() const
    {
        // Creating a file is the test: if it opens, the directory is still writable and the probe
        // is removed again.
        QFile probe(m_path + QStringLiteral("/probe"));
        if (!probe.open(QIODevice::WriteOnly))
            return true;
        probe.remove();
        return false;
    }

private:
    QString m_path;
    bool m_immutable = false;
};

TEST_F(RemoveDirTest, StopsAtTheFirstEntryThatCannotBeRemoved)
{
    const QString tree = path(QStringLiteral("tree"));
    const QString locked = tree + QStringLiteral("/b-locked");
    // Names sort a-first, b-locked, z-file; the expectations below show a-first removed before the
    // failure at b-locked, with z-file kept because directories are handled before files.
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/a-first/.hidden")));
    ASSERT_TRUE(writeFile(locked + QStringLiteral("/file")));
    ASSERT_TRUE(writeFile(tree + QStringLiteral("/z-file")));
    LockedDirectory lock(locked);
    if (!lock.isLocked())
        GTEST_SKIP() << "no way to make a directory's entries unremovable here";

    EXPECT_FALSE(removeDir(tree));
    EXPECT_FALSE(QFileInfo::exists(tree + QStringLiteral("/a-first"))) << "removed before the failure";
    EXPECT_TRUE(QFileInfo::exists(locked + QStringLiteral("/file")));
    EXPECT_TRUE(QFileInfo::exists(tree + QStringLiteral("/z-file"))) << "files come after directories";
}
