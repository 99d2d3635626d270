#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratchcard.h"
#include "tests/support/testfiles.h"

#include "store/datamanager.h"
#include "store/replacefile.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

kivara::Content contentItem(int id, kivara::ContentType::type type, std::vector<std::string> links = {})
{
    kivara::Content item;
    item.id = id;
    item.type = type;
    item.links = std::move(links);
    return item;
}

kivara::Logo logo(const std::string &url)
{
    kivara::Logo result;
    result.source = url;
    return result;
}

class FilesTest : public ::testing::Test
{
protected:
    QString content(const QString &name) const { return env.dataHome() + QStringLiteral("/Content/") + name; }

    TestEnvironment env;
};

TEST_F(FilesTest, directoriesLieInTheDataHome)
{
    DataManager store;
    EXPECT_EQ(store.contentDirectory(), env.dataHome() + QStringLiteral("/Content"));
    EXPECT_TRUE(QFileInfo(env.dataHome() + QStringLiteral("/Content")).isDir());

    // Without XDG_DATA_HOME the data home is ~/.local/share.
    env.unsetEnv("XDG_DATA_HOME");
    EXPECT_EQ(store.contentDirectory(), env.root() + QStringLiteral("/home/.local/share/Content"));
    EXPECT_TRUE(QFileInfo(env.root() + QStringLiteral("/home/.local/share/Content")).isDir());
}

TEST_F(FilesTest, contentFileNamesByType)
{
    DataManager store;
    LogCapture log;
    struct Case
    {
        const char *name;
        kivara::Content item;
        QString expected;
    };
    const Case cases[] = {
        {"video", contentItem(12, kivara::ContentType::VIDEO), content("12.m4v")},
        {"updateTakesLastLinkAndLastDot",
         contentItem(12, kivara::ContentType::UPDATE, {"http://a.test/first.zip", "http://b.test/dl/pkg.v2.deb"}),
         content("12.deb")},
        {"updateLinkWithoutDot", contentItem(12, kivara::ContentType::UPDATE, {"http://b.test/dl/installer"}),
         content("12.installer")},
        {"updateLinkEndingInSlash", contentItem(12, kivara::ContentType::UPDATE, {"http://b.test/dl/"}),
         content("12.")},
        {"updateWithoutLinks", contentItem(12, kivara::ContentType::UPDATE), content("12")},
        {"template", contentItem(7, kivara::ContentType::TEMPLATE), content("template_7")},
        {"invalidType", contentItem(3, kivara::ContentType::INVALID), QString()},
        {"unknownType", contentItem(3, static_cast<kivara::ContentType::type>(3)), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.generateContentFileName(c.item), c.expected);
    }
    EXPECT_EQ(log.count(QtWarningMsg, {"generateContentFileName() - passed update content without links at all"}), 1);
}

TEST_F(FilesTest, logoAndIconNamesFromUrls)
{
    DataManager store;
    const QString logos = env.dataHome() + QStringLiteral("/Logos/");
    const QString icons = env.dataHome() + QStringLiteral("/Icons/");
    struct Case
    {
        const char *url;
        QString logoName; // empty: refused
    };
    const Case cases[] = {
        {"http://cdn.test/img/logo.png", QStringLiteral("logo.png")},
        {"http://cdn.test/img/Logo%20One.png?size=2#top", QStringLiteral("Logo One.png")},
        {"http://cdn.test/i/%D0%B8%D0%BA.png", QString::fromUtf8("\xd0\xb8\xd0\xba.png")},
        // An encoded "/" is decoded first, so the name is the part after it.
        {"http://cdn.test/a/..%2F..%2Fetc%2Fpasswd", QStringLiteral("passwd")},
        {"http://cdn.test/img/", QString()},
        {"http://cdn.test/img/.", QString()},
        {"http://cdn.test/img/..", QString()},
        {"http://cdn.test/img/%2E%2E", QString()},
        {"", QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const QString url = QString::fromUtf8(c.url);
        EXPECT_EQ(store.generateLogoFileName(logo(c.url)), c.logoName.isEmpty() ? QString() : logos + c.logoName);
        EXPECT_EQ(store.generateIconFileName(url), c.logoName.isEmpty() ? QString() : icons + c.logoName);
        EXPECT_FALSE(store.hasIcon(url));
    }
    // Two URLs ending in the same name share one file.
    EXPECT_EQ(store.generateLogoFileName(logo("http://a.test/x/brand.png")),
              store.generateLogoFileName(logo("https://b.test/y/brand.png?v=3")));

    ASSERT_TRUE(writeFile(icons + QStringLiteral("battery.svg"), "<svg/>"));
    EXPECT_TRUE(store.hasIcon(QStringLiteral("http://cdn.test/icons/battery.svg")));
}

TEST_F(FilesTest, replaceFileMovesTheDownloadIntoPlace)
{
    DataManager store;
    const QString target = content(QStringLiteral("5.m4v"));
    store.contentDirectory();

    for (bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists);
        if (targetExists)
            ASSERT_TRUE(writeFile(target, "old video"));
        else
            QFile::remove(target);
        QFile download(target + QStringLiteral(".part"));
        ASSERT_TRUE(download.open(QIODevice::ReadWrite | QIODevice::Truncate));
        download.write("new video"); // still buffered: replaceFile must flush it
        EXPECT_TRUE(replaceFile(&download, target));
        EXPECT_EQ(readTextFile(target), QStringLiteral("new video"));
        EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));
    }
}

// A card that takes no write any more once the download is synced: the
// rename still happens (in what the kernel holds), the directory's sync
// fails. A download that replaced a stored file stays under its name, as
// the stored one went with the rename; a download with no file before it
// takes its temporary name back, so that no row names it.
TEST(ReplaceFileOnAFailingCard, aFileReplacedBeforeTheDirectorySyncFailsIsNotLost)
{
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "over a stored file" : "into a free name");
        QTemporaryDir directory;
        const QString mount = directory.filePath(QStringLiteral("card"));
        ASSERT_TRUE(QDir().mkpath(mount));
        ScratchCard card(mount, {QStringLiteral("-O"), QStringLiteral("^has_journal"), QStringLiteral("-e"),
                                 QStringLiteral("continue")},
                         QStringLiteral("noatime"));
        if (!card.isMounted())
            GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
        const QString target = mount + QStringLiteral("/5.m4v");
        if (stored) {
            QFile first(target + QStringLiteral(".part"));
            ASSERT_TRUE(first.open(QIODevice::WriteOnly) && first.write("old video") == 9);
            ASSERT_TRUE(replaceFile(&first, target));
        }
        QFile download(target + QStringLiteral(".part"));
        ASSERT_TRUE(download.open(QIODevice::WriteOnly) && download.write("new video") == 9);
        ASSERT_TRUE(syncDownload(&download));
        ASSERT_TRUE(card.failEveryWrite()) << card.whyNot().toStdString();

        LogCapture log;
        EXPECT_EQ(replaceFile(&download, target, Synced::Already), stored);
        ASSERT_TRUE(log.contains(QtWarningMsg, {"cannot be synced"})) << log.texts().join('\n').toStdString();
        if (stored) {
            EXPECT_EQ(readTextFile(target), QStringLiteral("new video"));
            EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));
        } else {
            EXPECT_FALSE(QFile::exists(target));
            EXPECT_EQ(readTextFile(target + QStringLiteral(".part")), QStringLiteral("new video"));
        }
    }
}

TEST_F(FilesTest, replaceFileKeepsBothFilesWhenTheTargetStays)
{
    DataManager store;
    // A non-empty directory in the target's place cannot be removed.
    const QString target = content(QStringLiteral("6.m4v"));
    QDir().mkpath(target);
    ASSERT_TRUE(writeFile(target + QStringLiteral("/inside"), "kept"));
    const QString temporary = target + QStringLiteral(".part");
    ASSERT_TRUE(writeFile(temporary, "download"));

    LogCapture log;
    QFile download(temporary);
    ASSERT_TRUE(download.open(QIODevice::ReadWrite));
    EXPECT_FALSE(replaceFile(&download, target));
    EXPECT_TRUE(log.contains(QtWarningMsg, {"Couldn't delete file", target}));
    EXPECT_EQ(readTextFile(temporary), QStringLiteral("download"));
    EXPECT_EQ(readTextFile(target + QStringLiteral("/inside")), QStringLiteral("kept"));

    // A target whose directory is missing: the move fails, the download stays.
    QFile again(temporary);
    const QString unreachable = env.root() + QStringLiteral("/missing/dir/6.m4v");
    EXPECT_FALSE(replaceFile(&again, unreachable));
    EXPECT_EQ(readTextFile(temporary), QStringLiteral("download"));
    // The line names both files and says the download stays.
    EXPECT_TRUE(log.contains(QtWarningMsg, {"Cannot move", temporary, unreachable, "the download stays"}))
            << log.texts().join('\n').toStdString();
}

} // namespace
