// CardFile: a stored file and its name reach the card before anything
// names them, and a file found later of another size than it was stored
// with is told from a whole one.
#include "common/cardfile.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <stdio.h>
#include <sys/xattr.h>

namespace {

// A file written and synced as the store syncs a download, its size
// recorded; whether that went through.
bool storeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QString why;
    const bool stored = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
            && CardFile::sync(file, &why, CardFile::Size::Recorded);
    EXPECT_TRUE(stored) << why.toStdString() << file.errorString().toStdString();
    return stored;
}

// The name a rename gave is on the card once CardFile::rename returns:
// the card stopped as a power cut stops it right after the rename, with
// nothing else synced since, still has the file under its new name.
TEST(CardFile, aRenamedFileKeepsItsNameThroughAPowerCut)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    LoopFileSystem card(directory.path(), 8 * 1024 * 1024, 1024);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    const QString folder = directory.filePath(QStringLiteral("Content"));
    ASSERT_TRUE(QDir().mkdir(folder));
    QString why;
    ASSERT_TRUE(CardFile::syncDirectory(directory.path(), &why)) << why.toStdString();
    const QByteArray bytes = QByteArray(20000, 'v');
    const QString part = folder + QStringLiteral("/1.m4v.part");
    const QString target = folder + QStringLiteral("/1.m4v");
    ASSERT_TRUE(storeFile(part, bytes));

    ASSERT_TRUE(CardFile::rename(part, target, &why)) << why.toStdString();
    ASSERT_TRUE(card.cutPower()) << card.whyNot().toStdString();

    ASSERT_TRUE(card.mend()) << card.whyNot().toStdString();
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_TRUE(readFile(target) == bytes) << "the file under its new name: " << QFileInfo(target).size() << " bytes";
    EXPECT_EQ(CardFile::recordedSize(target), bytes.size());
}

// A card made with 128-byte inodes keeps a file's extended attributes in a
// block of their own: on a full card there is none for the size record of a
// download written whole before the card filled up. The file is stored
// unrecorded, synced all the same, instead of failing its store step (and
// being downloaded again and again into a card that stays full).
TEST(CardFile, aFileWithoutRoomForItsRecordIsStoredUnrecorded)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const LoopFileSystem card(directory.path(), 8 * 1024 * 1024, 1024, QString(),
                              {QStringLiteral("-I"), QStringLiteral("128")});
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    const QString part = directory.filePath(QStringLiteral("1.m4v.part"));
    const QByteArray bytes(20000, 'v');
    QFile file(part);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush());
    ASSERT_TRUE(card.fill());
    ASSERT_EQ(::fsetxattr(file.handle(), "user.kivod.probe", "1", 1, 0), -1) << "the card still took an attribute";
    ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);

    QString why;
    EXPECT_TRUE(CardFile::sync(file, &why, CardFile::Size::Recorded)) << why.toStdString();
    file.close();
    EXPECT_EQ(CardFile::recordedSize(part), -1);
    EXPECT_TRUE(CardFile::isWhole(part));
    EXPECT_TRUE(readFile(part) == bytes);
}

TEST(CardFile, aFileIsWholeOnlyAtTheSizeItWasStoredWith)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    struct Case
    {
        const char *name;
        std::function<bool(const QString &)> make;
        bool whole;
    };
    const auto stored = [](const QString &path) { return storeFile(path, "video bytes"); };
    const auto resizedTo = [stored](qint64 size) {
        return [stored, size](const QString &path) { return stored(path) && QFile::resize(path, size); };
    };
    const Case cases[] = {
        {"as stored", stored, true},
        {"cut short", resizedTo(4), false},
        {"emptied", resizedTo(0), false},
        {"grown", resizedTo(40), false},
        {"stored empty", [](const QString &path) { return storeFile(path, QByteArray()); }, true},
        {"without a record", [](const QString &path) { return writeFile(path, "old video"); }, true},
        {"empty without a record", [](const QString &path) { return writeFile(path, QByteArray()); }, false},
        {"missing", [](const QString &) { return true; }, false},
        {"a directory", [](const QString &path) { return QDir().mkpath(path); }, false},
        {"a link to a stored file",
         [stored](const QString &path) { return stored(path + QStringLiteral(".real"))
                                                && QFile::link(path + QStringLiteral(".real"), path); },
         true},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = directory.filePath(QStringLiteral("file%1").arg(++number));
        ASSERT_TRUE(c.make(path));
        EXPECT_EQ(CardFile::isWhole(path), c.whole);
    }
}

// A file is looked at again and again as the player goes round its list;
// every look tells what the file is now, whatever the look before found:
// cut short, stored again under its name, its record changed in place.
TEST(CardFile, aFileLookedAtAgainIsToldAsItIsNow)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("1.m4v"));
    const std::string bytesPath = path.toStdString();
    const QString part = path + QStringLiteral(".part");
    const QByteArray video(3000, 'v');
    struct Step
    {
        const char *name;
        std::function<bool()> make;
        bool whole;
    };
    const Step steps[] = {
        {"as stored", [&] { return storeFile(path, video); }, true},
        {"looked at again", [] { return true; }, true},
        {"cut short", [&] { return QFile::resize(path, 100); }, false},
        {"at its size again", [&] { return QFile::resize(path, video.size()); }, true},
        {"stored again, shorter", [&] { return storeFile(part, video.left(10)) && QFile::remove(path)
                                                      && QFile::rename(part, path); }, true},
        {"its record changed in place",
         [&] {
             // The inode's time of change moves with the kernel's coarse
             // clock: a tick apart from the store before.
             QThread::msleep(20);
             return ::setxattr(bytesPath.c_str(), "user.kivod.size", "11", 2, 0) == 0;
         },
         false},
        {"replaced by one without a record", [&] { return writeFile(part, "x") && ::rename(part.toLocal8Bit().constData(),
                                                                                     bytesPath.c_str()) == 0; }, true},
        {"gone", [&] { return QFile::remove(path); }, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.make());
        EXPECT_EQ(CardFile::isWhole(path), step.whole);
        EXPECT_EQ(CardFile::isWhole(bytesPath), step.whole);
    }
}

TEST(CardFile, aStepThatFailsSaysWhyAndKeepsTheFile)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QString why;
    const QString missing = directory.filePath(QStringLiteral("missing"));
    EXPECT_FALSE(CardFile::syncDirectory(missing, &why));
    EXPECT_TRUE(why.contains(missing)) << why.toStdString();

    const QString part = directory.filePath(QStringLiteral("1.m4v.part"));
    ASSERT_TRUE(storeFile(part, "video"));
    why.clear();
    EXPECT_FALSE(CardFile::rename(part, missing + QStringLiteral("/1.m4v"), &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(readFile(part), QByteArray("video"));

    QFile closed(part);
    why.clear();
    EXPECT_FALSE(CardFile::sync(closed, &why));
    EXPECT_FALSE(why.isEmpty());
}

} // namespace
