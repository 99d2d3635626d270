// A daemon started again after a crash: the real kivod runs one update
// against the demo management server, is killed, and the next one must
// serve what is stored at once, whatever the first left behind (children
// of its own) and however full the card is.
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/demodaemon.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/fillfilesystem.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

namespace {

constexpr int kRunTimeoutMs = 90000;

// Leaves a sleeping process behind, which keeps whatever descriptors it was
// given, notes its process id in $KIVOD_ROOT/<program>.pid and answers like
// the stubs of scripts/stubs.
const char kLingeringStub[] = R"(#!/bin/sh
program=$(basename "$0")
sleep 600 </dev/null >/dev/null 2>&1 &
printf '%s\n' "$!" >"$KIVOD_ROOT/$program.pid.part"
mv "$KIVOD_ROOT/$program.pid.part" "$KIVOD_ROOT/$program.pid"
if [ "$program" = xdg-user-dir ]; then
    printf '%s\n' "$HOME/Desktop"
fi
exit 0
)";

// Kills what the stubs left behind, however the test ends.
struct LeftBehind
{
    std::vector<pid_t> pids;
    ~LeftBehind()
    {
        for (const pid_t pid : pids)
            ::kill(pid, SIGKILL);
    }
};

// The targets of a process's open descriptors, by number.
QStringList openDescriptors(pid_t pid)
{
    const QString directory = QStringLiteral("/proc/%1/fd").arg(pid);
    QStringList descriptors;
    for (const QString &name : QDir(directory).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        descriptors << name + QStringLiteral(" -> ") + QFileInfo(directory + QLatin1Char('/') + name).symLinkTarget();
    return descriptors;
}

// Whether the process has become the sleep program (the stub's shell has
// forked it; until exec the shell's own descriptors are there too).
bool isSleeping(pid_t pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith(QLatin1String("/sleep"));
}

// A small file system of its own for the whole tree (data home, settings,
// HOME), which the test can fill up: a full card as the daemon meets it,
// out of blocks or out of inodes. Mounting needs the right to
// (CAP_SYS_ADMIN); without it the test is skipped.
class SmallFileSystem
{
public:
    enum class Room { Blocks, Inodes };

    SmallFileSystem(const QString &directory, Room room)
        : m_directory(QFile::encodeName(directory)),
          m_room(room)
    {
        // Enough inodes for what a run stores, few enough to take them all.
        const char *options = room == Room::Blocks ? "size=16m,mode=0700" : "size=16m,nr_inodes=2048,mode=0700";
        m_mounted = ::mount("tmpfs", m_directory.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(m_directory.constData(), MNT_DETACH);
    }
    bool isMounted() const { return m_mounted; }

    // Takes what the file system has of its room; whether it came to that.
    bool fill() const { return m_room == Room::Blocks ? fillBlocks() : fillInodes(); }

private:
    // Writes one file until nothing fits any more.
    bool fillBlocks() const
    {
        const QByteArray path = m_directory + "/filler";
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool full = fillWithData(fd);
        ::close(fd);
        return full;
    }

    // Creates empty files until no inode is left; blocks stay free.
    bool fillInodes() const { return fillWithEmptyFiles(m_directory + "/filler-"); }

    QByteArray m_directory;
    Room m_room;
    bool m_mounted = false;
};

} // namespace

TEST(DaemonRestart, childrenGetNoDescriptorAndAKilledDaemonsSuccessorServesAtOnce)
{
    DemoManagementServer demo;
    ASSERT_TRUE(demo.listen());
    DaemonRunner daemon;
    ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));

    // The programs an update run starts.
    const char *const programs[] = {"xdg-user-dir", "systemctl"};
    const QString stubs = daemon.path(QStringLiteral("stubs"));
    ASSERT_TRUE(QDir().mkpath(stubs));
    for (const char *program : programs) {
        QFile stub(stubs + QLatin1Char('/') + QLatin1String(program));
        ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
        stub.write(kLingeringStub);
        stub.close();
        ASSERT_TRUE(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    daemon.setEnvironment(QStringLiteral("PATH"), stubs + QLatin1Char(':') + qEnvironmentVariable("PATH"));

    LeftBehind leftBehind;
    QProcess *first = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(first)) << daemon.output(first).toStdString();

    for (const char *program : programs) {
        SCOPED_TRACE(program);
        const QString pidFile = daemon.systemRoot() + QLatin1Char('/') + QLatin1String(program) + QStringLiteral(".pid");
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(pidFile); }, kRunTimeoutMs))
                << "the update run never started " << program << "\n" << daemon.logText().toStdString();
        const pid_t pid = readTextFile(pidFile).trimmed().toInt();
        ASSERT_GT(pid, 0);
        leftBehind.pids.push_back(pid);
        ASSERT_TRUE(waitUntil([&] { return isSleeping(pid); }));
        // Standard input, output and error (/dev/null), nothing of the daemon's.
        const QStringList descriptors = openDescriptors(pid);
        EXPECT_EQ(descriptors,
                  QStringList({QStringLiteral("0 -> /dev/null"), QStringLiteral("1 -> /dev/null"),
                               QStringLiteral("2 -> /dev/null")}))
                << descriptors.join(QLatin1Char('\n')).toStdString();
    }

    // A crash: nothing of the daemon's own shutdown runs, its children stay.
    first->kill();
    ASSERT_TRUE(first->waitForFinished(10000));
    for (const pid_t pid : leftBehind.pids)
        ASSERT_TRUE(isSleeping(pid)) << "a child of the daemon has gone with it";

    QProcess *second = daemon.start();
    // Both daemons write to the same log directory.
    (void)waitUntil([&] {
        return daemon.logText().count(QStringLiteral("\" started")) >= 2 || second->state() == QProcess::NotRunning;
    }, DaemonRunner::kStartTimeoutMs);
    ASSERT_EQ(second->state(), QProcess::Running) << daemon.output(second).toStdString();
    ASSERT_EQ(daemon.logText().count(QStringLiteral("\" started")), 2);
    RpcConnection connection = daemon.connect();
    kivara::KivaraSettings settings;
    connection.client->getSettings(settings);
    EXPECT_EQ(settings.productCode, std::string(DemoManagementServer::kProductCode));
    connection.close();
    EXPECT_EQ(daemon.terminate(second), 0);
}

struct FullDiskCase
{
    const char *name;
    // How the first daemon ends: killed, or stopped in order (SIGTERM, as
    // the daily stop does).
    bool killed;
    SmallFileSystem::Room room;
    // Whether the lock file is removed before the fill (an older daemon
    // removed it at its orderly end).
    bool lockFileRemoved;
};

// Restarted on a full card the daemon still starts and answers with what it
// holds, however the daemon before it ended: the guard against a second
// daemon needs no free space, and what the database needs to be read was
// left in place. The log of the first daemon is gone (a new day's file is
// needed, and cannot be made when no inode is left).
TEST(DaemonRestart, onAFullDiskServesWhatIsStored)
{
    using Room = SmallFileSystem::Room;
    const FullDiskCase cases[] = {
        {"killed, no room for a block", true, Room::Blocks, false},
        {"killed, no room for a block, no lock file", true, Room::Blocks, true},
        {"killed, no inode left", true, Room::Inodes, false},
        {"stopped in order, no room for a block", false, Room::Blocks, false},
        {"stopped in order, no inode left", false, Room::Inodes, false},
    };
    for (const FullDiskCase &fullDisk : cases) {
        SCOPED_TRACE(fullDisk.name);
        DemoManagementServer demo;
        ASSERT_TRUE(demo.listen());
        DaemonRunner daemon;
        const SmallFileSystem card(daemon.root(), fullDisk.room);
        if (!card.isMounted())
            GTEST_SKIP() << "no right to mount a file system: " << std::strerror(errno);
        for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
            ASSERT_TRUE(QDir().mkpath(directory));
        daemon.setSetting(QStringLiteral("isDebug"), true);
        ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));
        QProcess *first = nullptr;
        ASSERT_NO_FATAL_FAILURE(startAndTakeTheDemo(daemon, &first, kRunTimeoutMs));
        if (fullDisk.killed) {
            first->kill();
            ASSERT_TRUE(first->waitForFinished(10000));
        } else {
            ASSERT_EQ(daemon.terminate(first), 0) << daemon.output(first).toStdString();
        }
        const QString lockFile = daemon.dataHome() + QStringLiteral("/kivod.lock");
        // An orderly end keeps it: no inode may be left for a new one.
        EXPECT_TRUE(QFileInfo::exists(lockFile));
        if (fullDisk.lockFileRemoved)
            ASSERT_TRUE(QFile::remove(lockFile));
        for (const QString &log : daemon.logFiles())
            ASSERT_TRUE(QFile::remove(daemon.dataHome() + QLatin1Char('/') + log));
        ASSERT_TRUE(card.fill());

        QProcess *second = daemon.start();
        // Its log cannot grow either: the RPC service shows that it is up.
        ASSERT_TRUE(waitUntil([&] {
            return second->state() == QProcess::NotRunning || answers(daemon.rpcPort());
        }, DaemonRunner::kStartTimeoutMs));
        ASSERT_EQ(second->state(), QProcess::Running) << daemon.output(second).toStdString();
        RpcConnection connection = daemon.connect();
        EXPECT_TRUE(connection.client->hasProductInfo());
        kivara::ProductInfo info;
        connection.client->getInfo(info);
        EXPECT_EQ(info.productCode, std::string(DemoManagementServer::kProductCode));
        EXPECT_FALSE(info.name.empty());

        // A second daemon is still kept off, full disk or not.
        QProcess *third = daemon.start();
        EXPECT_EQ(daemon.waitForExit(third), 1);
        EXPECT_TRUE(daemon.output(third).contains(QStringLiteral("Another kivod is running on the data path")))
                << daemon.output(third).toStdString();

        // A run on the full card fails without harm: what is stored stays
        // and is served.
        const QString screen = QStringLiteral("/screen/") + QLatin1String(DemoManagementServer::kScreenCode);
        const int screenRequests = demo.server().apiRequests(screen).size();
        connection.client->resetScheduledUpdateTime();
        EXPECT_TRUE(waitUntil([&] {
            return second->state() != QProcess::Running
                    || (demo.server().apiRequests(screen).size() > screenRequests && !connection.client->isUpdating());
        }, kRunTimeoutMs)) << "the run on the full card did not end";
        ASSERT_EQ(second->state(), QProcess::Running) << daemon.output(second).toStdString();
        EXPECT_TRUE(connection.client->hasProductInfo());
        connection.client->getInfo(info);
        EXPECT_EQ(info.productCode, std::string(DemoManagementServer::kProductCode));
        connection.close();
        EXPECT_EQ(daemon.terminate(second), 0) << daemon.output(second).toStdString();
    }
}
