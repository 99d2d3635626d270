// WholeFileWatch: a file found whole stays known only while nothing on its
// way changes; every change the player could be handed a wrong file after
// makes it looked at again.
#include "kivod/wholefilewatch.h"
#include "tests/support/testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include <sys/xattr.h>
#include <unistd.h>

namespace {

class WholeFileWatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temporary.isValid());
        // The watch remembers only files on a canonical way.
        m_root = QDir(m_temporary.path()).canonicalPath();
        ASSERT_TRUE(QDir().mkpath(m_root + QStringLiteral("/data/videos")));
        ASSERT_TRUE(writeFile(video(), QByteArray(3000, 'v')));
    }

    QString root() const { return m_root; }
    QString videos() const { return m_root + QStringLiteral("/data/videos"); }
    QString video() const { return videos() + QStringLiteral("/1.m4v"); }
    static std::string bytesOf(const QString &path) { return QFile::encodeName(path).toStdString(); }

    // Looked at as an answer looks at a file it does not know.
    bool lookAt(const QString &path)
    {
        const std::string name = bytesOf(path);
        const quint64 mark = m_watch.watch(name);
        if (!WholeFileWatch::isPlainFile(name))
            return false;
        m_watch.remember(name, mark);
        return mark != 0;
    }
    bool known(const QString &path) { return m_watch.isKnownWhole(bytesOf(path)); }

    WholeFileWatch m_watch;

private:
    QTemporaryDir m_temporary;
    QString m_root;
};

struct Change
{
    const char *name;
    // What is done to the tree once the video is known; false when it
    // could not be done.
    std::function<bool(const QString &root)> make;
    bool forgotten;
};

void PrintTo(const Change &change, std::ostream *out) { *out << change.name; }

class WholeFileWatchChange : public WholeFileWatchTest, public ::testing::WithParamInterface<Change>
{
};

bool appendTo(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write("x", 1) == 1;
}

TEST_P(WholeFileWatchChange, forgetsTheFileOnlyWhenItsWayChanges)
{
    ASSERT_TRUE(lookAt(video()));
    ASSERT_TRUE(known(video()));
    ASSERT_TRUE(GetParam().make(root()));
    EXPECT_EQ(known(video()), !GetParam().forgotten);
    // Once forgotten it is looked at, and remembered, anew (where its way
    // still has no link).
    if (QFileInfo(video()).canonicalFilePath() == video() && GetParam().forgotten) {
        EXPECT_TRUE(lookAt(video()));
        EXPECT_TRUE(known(video()));
    }
}

const QString kVideo = QStringLiteral("/data/videos/1.m4v");

INSTANTIATE_TEST_SUITE_P(
        Changes, WholeFileWatchChange,
        ::testing::Values(
                Change{"cutShort", [](const QString &r) { return QFile::resize(r + kVideo, 1000); }, true},
                Change{"emptied", [](const QString &r) { return QFile::resize(r + kVideo, 0); }, true},
                Change{"written", [](const QString &r) { return appendTo(r + kVideo); }, true},
                Change{"modeChanged",
                       [](const QString &r) {
                           return QFile::setPermissions(r + kVideo, QFile::ReadOwner | QFile::WriteOwner);
                       },
                       true},
                Change{"recordedSizeChanged",
                       [](const QString &r) {
                           return ::setxattr(QFile::encodeName(r + kVideo).constData(), "user.kivod.size", "1", 1, 0)
                                   == 0;
                       },
                       true},
                Change{"removed", [](const QString &r) { return QFile::remove(r + kVideo); }, true},
                Change{"renamedOver",
                       [](const QString &r) {
                           return writeFile(r + kVideo + QStringLiteral(".part"), "short")
                                   && ::rename(QFile::encodeName(r + kVideo + QStringLiteral(".part")).constData(),
                                               QFile::encodeName(r + kVideo).constData())
                                   == 0;
                       },
                       true},
                // The same name again, in another directory of that name.
                Change{"directoryReplaced",
                       [](const QString &r) {
                           return QDir(r + QStringLiteral("/data")).rename(QStringLiteral("videos"), QStringLiteral("old"))
                                   && QDir().mkpath(r + QStringLiteral("/data/videos"))
                                   && writeFile(r + kVideo, "short");
                       },
                       true},
                Change{"parentReplacedByALink",
                       [](const QString &r) {
                           return QDir(r).rename(QStringLiteral("data"), QStringLiteral("elsewhere"))
                                   && QDir().mkpath(r + QStringLiteral("/other/videos"))
                                   && writeFile(r + QStringLiteral("/other/videos/1.m4v"), "short")
                                   && QFile::link(r + QStringLiteral("/other"), r + QStringLiteral("/data"));
                       },
                       true},
                // What goes on beside the video, as a download does.
                Change{"partBesideWrittenAndRenamed",
                       [](const QString &r) {
                           return writeFile(r + QStringLiteral("/data/videos/2.m4v.part"), "new")
                                   && appendTo(r + QStringLiteral("/data/videos/2.m4v.part"))
                                   && QFile::rename(r + QStringLiteral("/data/videos/2.m4v.part"),
                                                    r + QStringLiteral("/data/videos/2.m4v"));
                       },
                       false},
                Change{"fileMadeBesideTheDirectory",
                       [](const QString &r) {
                           return writeFile(r + QStringLiteral("/data/other.db"), "rows")
                                   && QDir(r).mkdir(QStringLiteral("logs"));
                       },
                       false},
                // More writes than the kernel queues events of, two files
                // in turn as the store's database and its log: the events
                // of a directory on the way would overflow the queue.
                Change{"filesBesideTheDirectoryWrittenOften",
                       [](const QString &r) {
                           int queued = 16384;
                           std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
                           QFile database(r + QStringLiteral("/data/store.sqlite"));
                           QFile log(r + QStringLiteral("/data/store.sqlite-wal"));
                           if (!database.open(QIODevice::WriteOnly) || !log.open(QIODevice::WriteOnly))
                               return false;
                           for (int write = 0; write < queued + 100; ++write) {
                               QFile &file = write % 2 ? log : database;
                               if (file.write("x", 1) != 1 || !file.flush())
                                   return false;
                           }
                           return true;
                       },
                       false},
                Change{"read", [](const QString &r) { return readFile(r + kVideo).size() == 3000; }, false}),
        [](const ::testing::TestParamInfo<Change> &info) { return std::string(info.param.name); });

// A change while the file is looked at (after watch(), before remember())
// keeps it from being remembered: what was found may already be old.
TEST_F(WholeFileWatchTest, aChangeWhileTheFileIsLookedAtKeepsItUnknown)
{
    const std::string name = bytesOf(video());
    const quint64 mark = m_watch.watch(name);
    ASSERT_NE(mark, 0u);
    ASSERT_TRUE(QFile::resize(video(), 10));
    m_watch.remember(name, mark);
    EXPECT_FALSE(known(video()));
}

// Only files whose way is the one the kernel's watches follow are
// remembered: no link on the way, nor the file itself a link.
TEST_F(WholeFileWatchTest, aFileReachedThroughALinkIsNeverRemembered)
{
    ASSERT_TRUE(QFile::link(videos(), root() + QStringLiteral("/linked")));
    ASSERT_TRUE(QFile::link(video(), videos() + QStringLiteral("/2.m4v")));
    const QString throughLink = root() + QStringLiteral("/linked/1.m4v");
    const QString doubledSlash = root() + QStringLiteral("/data//videos/1.m4v");
    const QString linkedFile = videos() + QStringLiteral("/2.m4v");
    for (const QString &path : {throughLink, doubledSlash, linkedFile}) {
        EXPECT_FALSE(lookAt(path)) << path.toStdString();
        EXPECT_FALSE(known(path)) << path.toStdString();
    }
    EXPECT_EQ(m_watch.watch("relative/1.m4v"), 0u);
    EXPECT_TRUE(lookAt(video()));
}

// Files of several directories are known side by side; a change of one
// forgets them all, and each is remembered again once looked at.
TEST_F(WholeFileWatchTest, filesOfTwoDirectoriesAreKnownUntilEitherChanges)
{
    const QString special = root() + QStringLiteral("/data/special/7.m4v");
    ASSERT_TRUE(QDir().mkpath(root() + QStringLiteral("/data/special")));
    ASSERT_TRUE(writeFile(special, QByteArray(100, 's')));
    ASSERT_TRUE(lookAt(video()));
    ASSERT_TRUE(lookAt(special));
    EXPECT_TRUE(known(video()));
    EXPECT_TRUE(known(special));
    EXPECT_FALSE(known(videos() + QStringLiteral("/3.m4v")));

    ASSERT_TRUE(QFile::resize(special, 1));
    EXPECT_FALSE(known(special));
    EXPECT_FALSE(known(video()));
    ASSERT_TRUE(lookAt(video()));
    EXPECT_TRUE(known(video()));
}

} // namespace
