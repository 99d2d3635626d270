// The data home's instance lock, in this process: every InstanceLock opens
// the file on its own, so that two of them contend as two daemons do.
#include "kivod/instancelock.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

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

} // namespace
