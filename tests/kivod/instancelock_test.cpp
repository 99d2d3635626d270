// The data home's instance lock, in this process: every InstanceLock opens
// the file on its own, so that two of them contend as two daemons do.
#include "kivod/instancelock.h"

#include "tests/support/scratchmount.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    // With Failed: the reason given.
    int error;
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
            EXPECT_EQ(first->errorString(), QString::fromLocal8Bit(std::strerror(card.error)));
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

} // namespace
