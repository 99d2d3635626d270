// The data home's instance lock, in this process: every InstanceLock opens
// the file on its own, so that two of them contend as two daemons do.
#include "kivod/instancelock.h"

#include "tests/support/qstringprinters.h"
#include "tests/support/scratchmount.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <functional>
#include <memory>
#include <utility>

namespace {

// Runs once, right before the next flock() of this process: what happens on
// disk between a lock file's opening and its locking.
std::function<void()> g_beforeNextLock;

} // namespace

extern "C" int flock(int fd, int operation)
{
    using Flock = int (*)(int, int);
    static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    if (g_beforeNextLock) {
        const std::function<void()> meanwhile = std::move(g_beforeNextLock);
        g_beforeNextLock = nullptr;
        meanwhile();
    }
    return real(fd, operation);
}

void PrintTo(InstanceLock::Result result, std::ostream *out)
{
    switch (result) {
    case InstanceLock::Result::Locked:
        *out << "Locked";
        return;
    case InstanceLock::Result::HeldByAnother:
        *out << "HeldByAnother";
        return;
    case InstanceLock::Result::Failed:
        *out << "Failed";
        return;
    }
    *out << "Result(" << int(result) << ')';
}

namespace {

class InstanceLockTest : public ::testing::Test
{
protected:
    QString path() const { return directory.filePath(QStringLiteral("kivod.lock")); }

    // Whether anybody holds the file that is on disk now.
    bool fileOnDiskIsHeld() const { return InstanceLock(path()).tryLock() == InstanceLock::Result::HeldByAnother; }

    QTemporaryDir directory;
};

TEST_F(InstanceLockTest, secondLockIsRefusedWithTheHoldersPidAndTheFileOutlivesTheLock)
{
    auto first = std::make_unique<InstanceLock>(path());
    ASSERT_EQ(first->tryLock(), InstanceLock::Result::Locked);

    InstanceLock second(path());
    EXPECT_EQ(second.tryLock(), InstanceLock::Result::HeldByAnother);
    EXPECT_EQ(second.holderPid(), QCoreApplication::applicationPid());

    // A card without a free inode takes no new lock file at the next start.
    first.reset();
    EXPECT_TRUE(QFileInfo::exists(path()));
    InstanceLock third(path());
    EXPECT_EQ(third.tryLock(), InstanceLock::Result::Locked);
}

// The file changes between its opening and its locking: whoever locked a
// file that is gone from disk must not count as its holder, or two daemons
// run, each with a lock of its own.
TEST_F(InstanceLockTest, aFileReplacedBeforeItIsLockedIsTriedAgain)
{
    struct ReplacedCase
    {
        const char *name;
        // Whether another daemon locks the new file first.
        bool newHolder;
    };
    const ReplacedCase cases[] = {{"removed as its holder left", false}, {"replaced by a new holder's", true}};
    for (const ReplacedCase &replaced : cases) {
        SCOPED_TRACE(replaced.name);
        auto first = std::make_unique<InstanceLock>(path());
        ASSERT_EQ(first->tryLock(), InstanceLock::Result::Locked);

        std::unique_ptr<InstanceLock> other;
        InstanceLock::Result otherResult = InstanceLock::Result::Failed;
        g_beforeNextLock = [&] {
            // An older daemon's shutdown, or a removal by hand.
            first.reset();
            ASSERT_EQ(::unlink(QFile::encodeName(path()).constData()), 0);
            if (replaced.newHolder) {
                other = std::make_unique<InstanceLock>(path());
                otherResult = other->tryLock();
            }
        };
        InstanceLock second(path());
        const InstanceLock::Result result = second.tryLock();
        ASSERT_FALSE(g_beforeNextLock) << "the lock was never taken";
        ASSERT_FALSE(first);

        if (replaced.newHolder) {
            ASSERT_EQ(otherResult, InstanceLock::Result::Locked);
            EXPECT_EQ(result, InstanceLock::Result::HeldByAnother);
            EXPECT_EQ(second.holderPid(), QCoreApplication::applicationPid());
        } else {
            EXPECT_EQ(result, InstanceLock::Result::Locked);
        }
        // Exactly one holder, of the file that is on disk.
        EXPECT_TRUE(fileOnDiskIsHeld());
    }
}

struct ReadOnlyCardCase
{
    const char *name;
    // What stands at the lock file's place before the card goes read-only.
    std::function<void(const QString &path)> prepare;
    InstanceLock::Result result;
    // With Failed: the reason given, the text of `error` unless `message`.
    int error;
    const char *message = nullptr;
};

// A card gone read-only: a lock file that is there still locks (opened for
// reading), and whatever else is in its place is refused as on a card that
// can be written.
TEST_F(InstanceLockTest, onAReadOnlyCardAnExistingLockFileStillLocks)
{
    const ReadOnlyCardCase cases[] = {
        // It names the process that held it before the card went read-only.
        {"lock file", [](const QString &path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("4242\n");
         }, InstanceLock::Result::Locked, 0},
        {"no lock file", [](const QString &) {}, InstanceLock::Result::Failed, EROFS},
        {"directory", [](const QString &path) { ASSERT_TRUE(QDir().mkpath(path)); }, InstanceLock::Result::Failed,
         EISDIR},
        {"symbolic link to a lock file", [](const QString &path) {
             QFile file(path + QStringLiteral(".target"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.close();
             ASSERT_TRUE(QFile::link(file.fileName(), path));
         }, InstanceLock::Result::Failed, ELOOP},
        // A FIFO can be opened for writing on a read-only card.
        {"FIFO", [](const QString &path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); },
         InstanceLock::Result::Failed, 0, "Not a regular file but a FIFO"},
    };
    for (const ReadOnlyCardCase &card : cases) {
        SCOPED_TRACE(card.name);
        const QString directory = this->directory.filePath(QLatin1String(card.name));
        ASSERT_TRUE(QDir().mkpath(directory));
        const ScratchMount mount(directory);
        if (!mount.isMounted())
            GTEST_SKIP() << "no right to mount a file system: " << mount.error().toStdString();
        const QString path = directory + QStringLiteral("/kivod.lock");
        card.prepare(path);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(mount.remount(true)) << std::strerror(errno);

        auto first = std::make_unique<InstanceLock>(path);
        ASSERT_EQ(first->tryLock(), card.result) << first->errorString().toStdString();
        if (card.result == InstanceLock::Result::Failed) {
            EXPECT_EQ(first->errorString(), card.message ? QString::fromLatin1(card.message)
                                                         : QString::fromLocal8Bit(std::strerror(card.error)));
            continue;
        }
        EXPECT_TRUE(first->isReadOnly());
        // A second daemon is kept off; the process id in the file is not
        // the holder's.
        InstanceLock second(path);
        EXPECT_EQ(second.tryLock(), InstanceLock::Result::HeldByAnother);
        EXPECT_EQ(second.holderPid(), 0);
        first.reset();
        InstanceLock third(path);
        EXPECT_EQ(third.tryLock(), InstanceLock::Result::Locked);
    }
}

// What a lock taken in a child process came to.
struct ChildLock
{
    // Why the child could not run as asked; the test skips then.
    std::string skipped;
    // How the child ended, when not with its answer: it hung, or crashed.
    std::string failure;
    InstanceLock::Result result = InstanceLock::Result::Failed;
    bool readOnly = false;
    qint64 holderPid = -1;
    QString error;
};

// The time a child has for its lock; opening something that waits for a
// peer (a FIFO read without a writer) would take for ever.
constexpr unsigned kChildSeconds = 10;

// Takes the lock on `path` in a child process, as a daemon of its own:
// with `unprivileged` as the user "nobody" (no root's powers over files).
// The child is ended by an alarm when the lock hangs.
ChildLock lockInChild(const QString &path, bool unprivileged)
{
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0)
        return {{}, std::string("no pipe: ") + std::strerror(errno)};
    const QByteArray native = QFile::encodeName(path);
    const QByteArray directory = QFile::encodeName(QFileInfo(path).absolutePath());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer[0]);
        ::alarm(kChildSeconds);
        QByteArray text;
        const uid_t nobody = 65534;
        if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            text = "skip cannot run as user and group 65534: " + QByteArray(std::strerror(errno));
        } else if (unprivileged && ::access(directory.constData(), X_OK) != 0) {
            text = "skip the temporary directory cannot be reached by user 65534: " + QByteArray(std::strerror(errno));
        } else {
            InstanceLock lock(path);
            const InstanceLock::Result result = lock.tryLock();
            text = "lock " + QByteArray::number(int(result)) + ' ' + QByteArray::number(int(lock.isReadOnly())) + ' '
                    + QByteArray::number(lock.holderPid()) + ' ' + lock.errorString().toLocal8Bit();
        }
        const bool written = ::write(answer[1], text.constData(), size_t(text.size())) == text.size();
        ::_exit(written ? 0 : 1);
    }
    ::close(answer[1]);
    ChildLock lock;
    if (pid < 0) {
        ::close(answer[0]);
        lock.skipped = std::string("no child process: ") + std::strerror(errno);
        return lock;
    }
    // The alarm bounds the child, and with it the wait and the read.
    QByteArray text;
    char buffer[512];
    ssize_t length = 0;
    while ((length = ::read(answer[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, int(length));
    ::close(answer[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        lock.failure = "the child was lost";
    } else if (WIFSIGNALED(status)) {
        lock.failure = WTERMSIG(status) == SIGALRM
                ? "the lock did not come back within " + std::to_string(kChildSeconds) + " s"
                : std::string("the child was killed by ") + strsignal(WTERMSIG(status));
    } else if (text.startsWith("skip ")) {
        lock.skipped = text.mid(5).toStdString();
    } else if (!text.startsWith("lock ")) {
        lock.failure = "the child gave no answer: " + text.toStdString();
    } else {
        const QList<QByteArray> fields = text.mid(5).split(' ');
        lock.result = InstanceLock::Result(fields.value(0).toInt());
        lock.readOnly = fields.value(1) == "1";
        lock.holderPid = fields.value(2).toLongLong();
        lock.error = QString::fromLocal8Bit(text.mid(5 + fields.value(0).size() + fields.value(1).size()
                                                    + fields.value(2).size() + 3));
    }
    return lock;
}

struct UnprivilegedCase
{
    const char *name;
    // What root leaves at the lock file's place; a directory the user may
    // read but not write holds it.
    std::function<void(const QString &path)> prepare;
    // Whether a daemon of root's holds the lock meanwhile.
    bool heldByRoot;
    InstanceLock::Result result;
    // With Failed: the reason given.
    QString error;
};

// A daemon that runs as a user of its own meets a lock file it may not
// write (made by root, mode 0644): it locks it opened for reading, as on a
// read-only card. Needs root, to make files that are somebody else's.
TEST_F(InstanceLockTest, aLockFileTheUserMayNotWriteIsLockedOpenedForReading)
{
    const auto ownedByRoot = [](mode_t mode) {
        return [mode](const QString &path) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("4242\n");
            file.close();
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        };
    };
    const UnprivilegedCase cases[] = {
        {"lock file of mode 0644", ownedByRoot(0644), false, InstanceLock::Result::Locked, {}},
        {"lock file of mode 0644 held by a daemon of root's", ownedByRoot(0644), true,
         InstanceLock::Result::HeldByAnother, {}},
        {"lock file of mode 0600", ownedByRoot(0600), false, InstanceLock::Result::Failed,
         QString::fromLocal8Bit(std::strerror(EACCES))},
        {"no lock file", [](const QString &) {}, false, InstanceLock::Result::Failed,
         QString::fromLocal8Bit(std::strerror(EACCES))},
        // Opened for reading without O_NONBLOCK it would wait for a writer.
        {"FIFO of mode 0644", [](const QString &path) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
             ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
         }, false, InstanceLock::Result::Failed, QStringLiteral("Not a regular file but a FIFO")},
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to leave files that another user may not write";
    for (const UnprivilegedCase &test : cases) {
        SCOPED_TRACE(test.name);
        const QString home = directory.filePath(QLatin1String(test.name));
        ASSERT_TRUE(QDir().mkpath(home));
        for (const QString &reachable : {directory.path(), home})
            ASSERT_EQ(::chmod(QFile::encodeName(reachable).constData(), 0755), 0) << std::strerror(errno);
        const QString path = home + QStringLiteral("/kivod.lock");
        test.prepare(path);
        if (HasFatalFailure())
            return;
        std::unique_ptr<InstanceLock> root;
        if (test.heldByRoot) {
            root = std::make_unique<InstanceLock>(path);
            ASSERT_EQ(root->tryLock(), InstanceLock::Result::Locked);
        }

        const ChildLock child = lockInChild(path, true);
        if (!child.skipped.empty())
            GTEST_SKIP() << child.skipped;
        ASSERT_EQ(child.failure, std::string());
        EXPECT_EQ(child.result, test.result) << child.error.toStdString();
        EXPECT_EQ(child.error, test.error);
        if (test.result != InstanceLock::Result::Failed) {
            // Not the user's to write: the content is no holder's word.
            EXPECT_EQ(child.holderPid, 0);
        }
        if (test.result == InstanceLock::Result::Locked) {
            EXPECT_TRUE(child.readOnly);
            // The lock went with the child; root's daemon may start.
            EXPECT_EQ(InstanceLock(path).tryLock(), InstanceLock::Result::Locked);
        }
    }
}

// A FIFO at the lock file's place, one that nobody writes: it is refused
// at once, as a directory is, rather than waited on.
TEST_F(InstanceLockTest, aFifoInTheLockFilesPlaceIsRefusedWithoutWaiting)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0) << std::strerror(errno);
    const ChildLock child = lockInChild(path(), false);
    ASSERT_EQ(child.failure, std::string());
    EXPECT_EQ(child.result, InstanceLock::Result::Failed);
    EXPECT_EQ(child.error, QStringLiteral("Not a regular file but a FIFO"));
    EXPECT_TRUE(QFileInfo(path()).exists());
}

} // namespace
