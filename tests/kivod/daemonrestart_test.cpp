// A daemon started again after a crash: the real kivod runs one update
// against the demo management server, is killed, and the next one must
// serve what is stored at once, whatever the first left behind (children
// of its own) and however the card broke meanwhile (full, or read-only).
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/demodaemon.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/fillfilesystem.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/scratchmount.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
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
// HOME), which the test breaks as a card breaks: filled up, out of blocks
// or out of inodes, or remounted read-only, as ext4 does after an error on
// a failing card. Mounting needs the right to (CAP_SYS_ADMIN); without it
// the test is skipped.
class SmallFileSystem
{
public:
    enum class Fault { NoBlock, NoInode, ReadOnly };

    SmallFileSystem(const QString &directory, Fault fault)
        // Enough inodes for what a run stores, few enough to take them all.
        : m_mount(directory, fault == Fault::NoInode ? "size=16m,nr_inodes=2048,mode=0700" : "size=16m,mode=0700"),
          m_directory(QFile::encodeName(directory)),
          m_fault(fault)
    {
    }
    bool isMounted() const { return m_mount.isMounted(); }
    QString error() const { return m_mount.error(); }

    // Brings the fault about; whether it came to that.
    bool breakDown() const
    {
        switch (m_fault) {
        case Fault::NoBlock:
            return fillBlocks();
        case Fault::NoInode:
            return fillInodes();
        case Fault::ReadOnly:
            return m_mount.remount(true);
        }
        return false;
    }

    // A card gone read-only made writable again (remounted by hand).
    bool repair() const { return m_mount.remount(false); }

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

    ScratchMount m_mount;
    QByteArray m_directory;
    Fault m_fault;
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
        // sleep opens the C library's locale files for a moment as it
        // starts, so the list is taken once it has settled; one of the
        // daemon's would stay.
        const QStringList expected = {QStringLiteral("0 -> /dev/null"), QStringLiteral("1 -> /dev/null"),
                                      QStringLiteral("2 -> /dev/null")};
        QStringList descriptors;
        (void)waitUntil([&] {
            descriptors = openDescriptors(pid);
            return descriptors == expected;
        }, 3000);
        EXPECT_EQ(descriptors, expected) << descriptors.join(QLatin1Char('\n')).toStdString();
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

namespace {

// Answers like the stubs of scripts/stubs, a few seconds late, so that it
// is still there to be seen when the daemon is killed.
const char kSlowStub[] = R"stub(sleep 3
if [ "$(basename "$0")" = xdg-user-dir ]; then
    printf '%s\n' "$HOME/Desktop"
fi
)stub";

// The children of a process, from the lists of all its threads; read with
// plain calls, so that one look takes microseconds.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
    DIR *tasks = ::opendir(path);
    if (!tasks)
        return children;
    while (const dirent *task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        char file[128];
        std::snprintf(file, sizeof file, "/proc/%d/task/%s/children", int(pid), task->d_name);
        const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[512];
        const ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (got <= 0)
            continue;
        text[got] = '\0';
        for (char *next = text; *next;) {
            char *end = nullptr;
            const long child = std::strtol(next, &end, 10);
            if (end == next)
                break;
            children.push_back(pid_t(child));
            next = end;
        }
    }
    ::closedir(tasks);
    return children;
}

qint64 parentOf(qint64 pid)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("\nPPid:");
    return at < 0 ? -1 : status.mid(at + 6, status.indexOf('\n', at + 1) - at - 6).trimmed().toLongLong();
}

// Processes other than `daemon` and its children (which have its
// descriptors until they exec) with a descriptor on a file under the
// directory (the lock, the database, its journals, the log), as
// "<pid>: <target>".
QStringList holdersOf(const QString &directory, qint64 daemon)
{
    QStringList holders;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = name.toLongLong(&isPid);
        if (!isPid || pid == daemon || parentOf(pid) == daemon)
            continue;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
        for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFileInfo(fds + QLatin1Char('/') + fd).symLinkTarget();
            if (target.startsWith(directory + QLatin1Char('/')))
                holders << QStringLiteral("%1: %2").arg(pid).arg(target);
        }
    }
    return holders;
}

} // namespace

// A daemon killed while it starts a program: the kill lands the moment the
// daemon has a child, and a fork is followed by a pause in the daemon (the
// preload), so that a forked child that waits for its parent to let it go
// on to the program is caught waiting. Each daemon asks for an update at
// once, its run starts `systemctl` for the time zone and looks up the
// desktop with `xdg-user-dir`, and its successor, started at once, must
// serve: no copy of a daemon may be left holding the instance lock, the RPC
// port or the files.
TEST(DaemonRestart, aDaemonKilledWhileItStartsAProgramLeavesNothingBehind)
{
    constexpr int kTries = 3;
    DemoManagementServer demo;
    ASSERT_TRUE(demo.listen());
    DaemonRunner daemon;
    ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));
    const QString stubs = daemon.path(QStringLiteral("stubs"));
    ASSERT_TRUE(QDir().mkpath(stubs));
    // The programs an update run starts.
    for (const char *program : {"xdg-user-dir", "systemctl"})
        ASSERT_TRUE(writeScript(stubs + QLatin1Char('/') + QLatin1String(program), kSlowStub));
    daemon.setEnvironment(QStringLiteral("PATH"), stubs + QLatin1Char(':') + qEnvironmentVariable("PATH"));
    daemon.setEnvironment(QStringLiteral("LD_PRELOAD"), QStringLiteral(SLOW_FORK_PRELOAD));

    LeftBehind leftBehind;
    QProcess *victim = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(victim)) << daemon.output(victim).toStdString();
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        SCOPED_TRACE(attempt);
        const pid_t pid = pid_t(victim->processId());
        std::vector<pid_t> children;
        // The test's own demo server answers the run meanwhile.
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::processEvents();
            for (int look = 0; look < 1000 && children.empty(); ++look)
                children = childrenOf(pid);
            return !children.empty();
        }, kRunTimeoutMs)) << "the update run started no program\n" << daemon.logText().toStdString();
        ::kill(pid, SIGKILL);
        leftBehind.pids.insert(leftBehind.pids.end(), children.begin(), children.end());
        ASSERT_TRUE(victim->waitForFinished(10000));

        QProcess *successor = daemon.start({QStringLiteral("-u")});
        (void)waitUntil([&] {
            return daemon.logText().count(QStringLiteral("\" started")) > attempt
                    || successor->state() == QProcess::NotRunning;
        }, DaemonRunner::kStartTimeoutMs);
        QStringList descriptors;
        for (const pid_t child : children)
            descriptors << QStringLiteral("child %1:").arg(child) << openDescriptors(child);
        ASSERT_EQ(successor->state(), QProcess::Running)
                << daemon.output(successor).toStdString() << descriptors.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(waitUntil([&] { return answers(daemon.rpcPort()); }));
        EXPECT_EQ(holdersOf(daemon.dataHome(), successor->processId()), QStringList());
        for (const pid_t child : children) {
            for (const QString &descriptor : openDescriptors(child))
                EXPECT_FALSE(descriptor.contains(QLatin1String("socket:"))) << descriptor.toStdString();
        }
        victim = successor;
    }
    EXPECT_EQ(daemon.terminate(victim), 0);
}

namespace {

struct CardFaultCase
{
    const char *name;
    // How the first daemon ends: killed, or stopped in order (SIGTERM, as
    // the daily stop does).
    bool killed;
    SmallFileSystem::Fault fault;
    // Whether the lock file is removed before the fault (an older daemon
    // removed it at its orderly end).
    bool lockFileRemoved;
    // The database's files removed before the fault: the write-ahead log's
    // index of a card that went read-only before it existed, or the log and
    // its index of a database copied in alone.
    QStringList removedJournals;
};

void PrintTo(const CardFaultCase &c, std::ostream *os) { *os << c.name; }

class BrokenCardRestart : public ::testing::TestWithParam<CardFaultCase>
{
};

// A file URL or a path as a path.
QString localPath(const std::string &source)
{
    const QString text = QString::fromStdString(source);
    return text.startsWith(QLatin1String("file:")) ? QUrl(text).toLocalFile() : text;
}

// What the daemon serves of the demo: the product with its vendor logo, the
// playlist and the next video of it, their files there to be shown.
void expectServesTheDemo(kivara::KivoServiceClient &client)
{
    EXPECT_TRUE(client.hasProductInfo());
    kivara::ProductInfo info;
    client.getInfo(info);
    EXPECT_EQ(info.productCode, std::string(DemoManagementServer::kProductCode));
    EXPECT_FALSE(info.name.empty());
    ASSERT_EQ(info.vendorLogos.size(), 1u);
    EXPECT_TRUE(QFileInfo(localPath(info.vendorLogos[0].source)).isFile()) << info.vendorLogos[0].source;
    std::vector<kivara::Content> playlist;
    client.activeContent(playlist);
    EXPECT_EQ(playlist.size(), 3u);
    kivara::Content next;
    client.nextVideo(next);
    EXPECT_TRUE(std::any_of(playlist.cbegin(), playlist.cend(),
                            [&](const kivara::Content &item) { return item.id == next.id; }))
            << next.id;
    EXPECT_TRUE(QFileInfo(localPath(next.source)).isFile()) << next.source;
}

// Restarted on a broken card the daemon still starts and answers with what
// it holds, however the daemon before it ended: the guard against a second
// daemon needs no free space and no write, and what the database needs to
// be read was left in place (on a read-only card SQLite reads the log
// without its index, and the database without its log). The log of the
// first daemon is gone (a new day's file is needed, and cannot be made when
// no inode is left). On a full card a run fails at the server's answer; on
// a read-only one it fails before it asks, every write fails as a call, and
// once the card can be written again the daemon ends to be started anew.
TEST_P(BrokenCardRestart, servesWhatIsStored)
{
    const CardFaultCase &fault = GetParam();
    const bool readOnly = fault.fault == SmallFileSystem::Fault::ReadOnly;
    DemoManagementServer demo;
    ASSERT_TRUE(demo.listen());
    DaemonRunner daemon;
    const SmallFileSystem card(daemon.root(), fault.fault);
    if (!card.isMounted())
        GTEST_SKIP() << "no right to mount a file system: " << card.error().toStdString();
    for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
        ASSERT_TRUE(QDir().mkpath(directory));
    daemon.setSetting(QStringLiteral("isDebug"), true);
    ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));
    QProcess *first = nullptr;
    ASSERT_NO_FATAL_FAILURE(startAndTakeTheDemo(daemon, &first, kRunTimeoutMs));
    {
        RpcConnection connection = daemon.connect();
        ASSERT_NO_FATAL_FAILURE(expectServesTheDemo(*connection.client));
        connection.close();
    }
    if (fault.killed) {
        first->kill();
        ASSERT_TRUE(first->waitForFinished(10000));
    } else {
        ASSERT_EQ(daemon.terminate(first), 0) << daemon.output(first).toStdString();
    }
    // What the killed daemon committed last is in the write-ahead log.
    if (fault.killed)
        EXPECT_GT(QFileInfo(daemon.databasePath() + QStringLiteral("-wal")).size(), 0);
    const QString lockFile = daemon.dataHome() + QStringLiteral("/kivod.lock");
    // An orderly end keeps it: no inode may be left for a new one.
    EXPECT_TRUE(QFileInfo::exists(lockFile));
    if (fault.lockFileRemoved)
        ASSERT_TRUE(QFile::remove(lockFile));
    for (const QString &log : daemon.logFiles())
        ASSERT_TRUE(QFile::remove(daemon.dataHome() + QLatin1Char('/') + log));
    for (const QString &suffix : fault.removedJournals)
        ASSERT_TRUE(QFile::remove(daemon.databasePath() + suffix)) << suffix.toStdString();
    // A daemon of another version ran last: the start records the change
    // where it can.
    daemon.setSetting(QStringLiteral("version"), QStringLiteral("1.0.1800.01.1000AB"));
    // What a download cut short leaves: start-up removes it where it can.
    const QString leftover = daemon.contentDirectory() + QStringLiteral("/leftover.part");
    ASSERT_TRUE(writeFile(leftover));
    // The settings file as the read-only daemon finds it.
    const QByteArray settingsBefore = readFile(daemon.settingsPath());
    struct stat settingsFileBefore {};
    ASSERT_EQ(::stat(QFile::encodeName(daemon.settingsPath()).constData(), &settingsFileBefore), 0);
    ASSERT_TRUE(card.breakDown()) << std::strerror(errno);

    QProcess *second = daemon.start();
    // Its log cannot grow either: the RPC service shows that it is up.
    ASSERT_TRUE(waitUntil([&] {
        return second->state() == QProcess::NotRunning || answers(daemon.rpcPort());
    }, DaemonRunner::kStartTimeoutMs));
    ASSERT_EQ(second->state(), QProcess::Running) << daemon.output(second).toStdString();
    RpcConnection connection = daemon.connect();
    ASSERT_NO_FATAL_FAILURE(expectServesTheDemo(*connection.client));
    EXPECT_EQ(QFileInfo::exists(leftover), readOnly);

    // A second daemon is still kept off, full disk or not.
    QProcess *third = daemon.start();
    EXPECT_EQ(daemon.waitForExit(third), 1);
    EXPECT_TRUE(daemon.output(third).contains(QStringLiteral("Another kivod is running on the data path")))
            << daemon.output(third).toStdString();

    if (readOnly) {
        // Writes fail as calls, and the daemon goes on with what it had.
        EXPECT_THROW(connection.client->recordEvent(kivara::EventType::PLAY, 101),
                     apache::thrift::TApplicationException);
        kivara::KivaraSettings settings;
        connection.client->getSettings(settings);
        kivara::KivaraSettings changed = settings;
        changed.productCode = "4712";
        EXPECT_THROW(connection.client->updateSettings(changed), apache::thrift::TApplicationException);
        connection.client->getSettings(settings);
        EXPECT_EQ(settings.productCode, std::string(DemoManagementServer::kProductCode));
    }

    // A run on the broken card fails without harm: what is stored stays
    // and is served. On a read-only card it fails before it asks the
    // server, and the next attempt is scheduled as after a failed run.
    const QString screen = QStringLiteral("/screen/") + QLatin1String(DemoManagementServer::kScreenCode);
    const int screenRequests = demo.server().apiRequests(screen).size();
    connection.client->resetScheduledUpdateTime();
    if (readOnly) {
        std::string asked;
        connection.client->getScheduledUpdateTime(asked);
        EXPECT_TRUE(waitUntil([&] {
            std::string scheduled;
            connection.client->getScheduledUpdateTime(scheduled);
            return second->state() != QProcess::Running || scheduled != asked;
        }, kRunTimeoutMs)) << "the run on the read-only card did not end";
        EXPECT_EQ(demo.server().apiRequests(screen).size(), screenRequests);
        EXPECT_FALSE(connection.client->isUpdating());
    } else {
        EXPECT_TRUE(waitUntil([&] {
            return second->state() != QProcess::Running
                    || (demo.server().apiRequests(screen).size() > screenRequests && !connection.client->isUpdating());
        }, kRunTimeoutMs)) << "the run on the full card did not end";
    }
    ASSERT_EQ(second->state(), QProcess::Running) << daemon.output(second).toStdString();
    ASSERT_NO_FATAL_FAILURE(expectServesTheDemo(*connection.client));
    connection.close();
    if (!readOnly) {
        EXPECT_EQ(daemon.terminate(second), 0) << daemon.output(second).toStdString();
        return;
    }

    // The card can be written again (remounted by hand): the daemon ends,
    // and the one started after it writes. A call that opens a settings
    // handle (the offer of an application update reads the first run's
    // time) comes before the daemon's next look at the card, unless the
    // daemon has ended already.
    RpcConnection beforeTheEnd = daemon.connect();
    ASSERT_TRUE(card.repair()) << std::strerror(errno);
    try {
        kivara::AppUpdate offer;
        beforeTheEnd.client->appUpdate(offer);
        beforeTheEnd.close();
    } catch (const std::exception &) {
    }
    EXPECT_EQ(daemon.waitForExit(second, 20000), 4);
    const QString output = daemon.output(second);
    // Nothing that failed while the card was read-only (the run's next
    // slot, the calls' settings, the flag's clearing) is written once it is
    // writable again, before the daemon ends: the file is as it was.
    struct stat settingsFileAfter {};
    ASSERT_EQ(::stat(QFile::encodeName(daemon.settingsPath()).constData(), &settingsFileAfter), 0);
    EXPECT_EQ(readFile(daemon.settingsPath()), settingsBefore);
    EXPECT_EQ(settingsFileAfter.st_ino, settingsFileBefore.st_ino);
    EXPECT_EQ(settingsFileAfter.st_mtim.tv_sec, settingsFileBefore.st_mtim.tv_sec);
    EXPECT_EQ(settingsFileAfter.st_mtim.tv_nsec, settingsFileBefore.st_mtim.tv_nsec);
    for (const char *line : {"is on a read-only file system", "The database version cannot be recorded",
                             "is recorded at the first start that can write",
                             "Update run failed: the store is read-only", "Cannot remove the unfinished download",
                             "can be written again: ending the daemon"})
        EXPECT_EQ(output.count(QLatin1String(line)), 1) << line << "\n" << output.toStdString();
    const auto isVersionChange = [](const std::pair<int, int> &event) {
        return event.first == kivara::EventType::APP_VERSION_CHANGED;
    };
    const auto before = daemon.events();
    QProcess *fourth = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(fourth)) << daemon.output(fourth).toStdString();
    {
        RpcConnection writable = daemon.connect();
        EXPECT_NO_THROW(writable.client->recordEvent(kivara::EventType::PLAY, 101));
        ASSERT_NO_FATAL_FAILURE(expectServesTheDemo(*writable.client));
        writable.close();
    }
    EXPECT_EQ(daemon.terminate(fourth), 0) << daemon.output(fourth).toStdString();
    EXPECT_FALSE(daemon.output(fourth).contains(QLatin1String("read-only file system")));
    // The read-only daemon stored neither the event nor the change of
    // version; the next one stored both.
    const auto events = daemon.events();
    EXPECT_EQ(std::count(events.cbegin(), events.cend(), std::make_pair(int(kivara::EventType::PLAY), 101)), 1);
    EXPECT_EQ(std::count_if(events.cbegin(), events.cend(), isVersionChange)
                      - std::count_if(before.cbegin(), before.cend(), isVersionChange),
              1);
}

using Fault = SmallFileSystem::Fault;
INSTANTIATE_TEST_SUITE_P(
        Card, BrokenCardRestart,
        ::testing::Values(CardFaultCase{"killedNoBlock", true, Fault::NoBlock, false, {}},
                          CardFaultCase{"killedNoBlockNoLockFile", true, Fault::NoBlock, true, {}},
                          CardFaultCase{"killedNoInode", true, Fault::NoInode, false, {}},
                          CardFaultCase{"stoppedNoBlock", false, Fault::NoBlock, false, {}},
                          CardFaultCase{"stoppedNoInode", false, Fault::NoInode, false, {}},
                          CardFaultCase{"killedReadOnly", true, Fault::ReadOnly, false, {}},
                          CardFaultCase{"stoppedReadOnly", false, Fault::ReadOnly, false, {}},
                          CardFaultCase{"killedReadOnlyWithoutTheLogsIndex", true, Fault::ReadOnly, false,
                                        {QStringLiteral("-shm")}},
                          CardFaultCase{"stoppedReadOnlyWithoutTheLog", false, Fault::ReadOnly, false,
                                        {QStringLiteral("-wal"), QStringLiteral("-shm")}}),
        [](const auto &info) { return std::string(info.param.name); });

} // namespace
