/*
 * Exercises extractTemplate and its helpers against real zip archives written by the test. The
 * cases cover a fresh unpack into missing parents, entries whose names or links would escape,
 * replacing an existing template, damaged and unreadable archives, and an archive still open for
 * writing. The fixture points TMPDIR at its own tmp directory, so expectNoLeftovers can check that
 * no scratch copy and no sibling of template_7 remains after a call. Free-standing tests pin down
 * the name rules of confinedEntryPath and the stop-at-first-failure order of removeFiles.
 */
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "syncmodel/templateextractor.h"

#include "tests/support/logcapture.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/ziparchivewriter.h"

#include <quazip/unzip.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Every path below `root`, relative to it, sorted; directories end with "/".
QStringList tree(const QString &root)
{
    QStringList result;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString relative = QDir(root).relativeFilePath(path);
        // A symlink to a directory is listed without the slash, so a link entry that got through
        // shows as a bare name, not as a directory.
        if (info.isDir() && !info.isSymLink())
            relative += QLatin1Char('/');
        result.append(relative);
    }
    result.sort();
    return result;
}

class TemplateExtractorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir().mkpath(temporaryRoot()));
        // QTemporaryDir follows TMPDIR: the unpacker's scratch directory
        // lands where the test can see that it is gone afterwards.
        m_variables.set("TMPDIR", temporaryRoot());
        ASSERT_TRUE(QDir().mkpath(contentDirectory()));
    }

    void TearDown() override { m_variables.restore(); }

    QString root() const { return m_root.path(); }
    QString temporaryRoot() const { return root() + QStringLiteral("/tmp"); }
    QString contentDirectory() const { return root() + QStringLiteral("/Content"); }
    QString destination() const { return contentDirectory() + QStringLiteral("/template_7/"); }
    // The relative path goes straight onto destination(), which already ends in '/'.
    QString target(const QString &relative) const { return destination() + relative; }

    QString archive(const QString &name, const QList<ZipEntry> &entries)
    {
        const QString path = root() + QLatin1Char('/') + name;
        // EXPECT rather than ASSERT, since ASSERT_* needs a void function; the path is returned
        // regardless.
        EXPECT_TRUE(writeZip(path, entries)) << path.toStdString();
        return path;
    }

    bool extract(const QString &archivePath, const QString &into)
    {
        QFile file(archivePath);
        return extractTemplate(&file, into);
    }

    // After every call the scratch directory is gone and nothing stands
    // beside the template directory.
    void expectNoLeftovers()
    {
        EXPECT_EQ(tree(temporaryRoot()), QStringList());
        // Any entry in Content besides template_7, such as a staging or set-aside copy, fails the
        // test and is reported by name.
        const QStringList beside = QDir(contentDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        for (const QString &name : beside)
            EXPECT_TRUE(name == QLatin1String("template_7")) << name.toStdString();
    }

    QTemporaryDir m_root;
    EnvironmentVariables m_variables;
};

TEST_F(TemplateExtractorTest, unpacksIntoMissingDestination)
{
    // Mixes files, explicit directory entries, an empty directory and stored Unix modes: 0100750
    // is a regular file with rwxr-x---, and 0 means no mode was stored.
    const QString path = archive(QStringLiteral("t.zip"),
                                 {fileEntry(QStringLiteral("states/Connected.qml"), "Item {}"),
                                  directoryEntry(QStringLiteral("assets/")),
                                  directoryEntry(QStringLiteral("assets/empty/")),
                                  fileEntry(QStringLiteral("assets/logo.png"), "PNG"),
                                  fileEntry(QStringLiteral("run.sh"), "#!/bin/sh\n", 0100750),
                                  fileEntry(QStringLiteral("plain.txt"), "no mode", 0)});
    // The destination's parents are missing as well.
    const QString nested = root() + QStringLiteral("/a/b/template_7/");
    LogCapture log;

    // The missing parents a and b are created as well.
    ASSERT_TRUE(extract(path, nested));

    EXPECT_EQ(tree(nested), QStringList({"assets/", "assets/empty/", "assets/logo.png", "plain.txt", "run.sh",
                                         "states/", "states/Connected.qml"}));
    EXPECT_EQ(readFile(nested + "states/Connected.qml"), QByteArray("Item {}"));
    EXPECT_EQ(readFile(nested + "assets/logo.png"), QByteArray("PNG"));
    // The stored mode is applied: the owner may execute, others may not read.
    EXPECT_TRUE(QFileInfo(nested + "run.sh").permissions().testFlag(QFile::ExeOwner));
    EXPECT_FALSE(QFileInfo(nested + "run.sh").permissions().testFlag(QFile::ReadOther));
    // Zero stored permissions keep those the file was created with.
    EXPECT_TRUE(QFileInfo(nested + "plain.txt").permissions().testFlag(QFile::ReadOwner));
    EXPECT_TRUE(log.contains(QtDebugMsg, QStringLiteral("Template files successfully extracted and saved in ")));
    EXPECT_EQ(tree(temporaryRoot()), QStringList());
}

TEST_F(TemplateExtractorTest, hostileEntriesStayInside)
{
    // Five hostile entries: two that climb out, an absolute path, a sibling whose name starts like
    // the destination, and a symlink pointing outside. Only keep.txt is acceptable.
    const QList<ZipEntry> entries = {
        fileEntry(QStringLiteral("../evil"), "up one"),
        fileEntry(QStringLiteral("/abs/evil"), "absolute"),
        fileEntry(QStringLiteral("states/../../evil2"), "up through a directory"),
        fileEntry(QStringLiteral("../template_7x/evil3"), "into a sibling"),
        symlinkEntry(QStringLiteral("link"), "../../outside"),
        fileEntry(QStringLiteral("keep.txt"), "good"),
    };
    const QString path = archive(QStringLiteral("evil.zip"), entries);
    // The archive really carries the names as written.
    EXPECT_EQ(zipEntryNames(path), QStringList({"../evil", "/abs/evil", "states/../../evil2",
                                                "../template_7x/evil3", "link", "keep.txt"}));
    LogCapture log;

    // Refused entries are skipped, not fatal: one good entry is enough for success.
    ASSERT_TRUE(extract(path, destination()));

    EXPECT_EQ(tree(destination()), QStringList({"keep.txt"}));
    // The whole Content tree is checked, so template_7x, a sibling sharing the destination's
    // prefix, cannot have appeared.
    EXPECT_EQ(tree(contentDirectory()), QStringList({"template_7/", "template_7/keep.txt"}));
    EXPECT_FALSE(QFileInfo::exists(root() + "/evil"));
    EXPECT_FALSE(QFileInfo::exists(root() + "/evil2"));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/abs/evil")));
    EXPECT_FALSE(QFileInfo::exists(temporaryRoot() + "/../evil"));
    // Each of the five hostile entries logs its own refusal.
    EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("Refused")), 5);
    expectNoLeftovers();
}

TEST_F(TemplateExtractorTest, onlyRefusedEntriesIsNoTemplate)
{
    // With every entry refused, the call fails and the destination is never created.
    const QString path = archive(QStringLiteral("evil.zip"), {fileEntry(QStringLiteral("../evil"), "x"),
                                                             symlinkEntry(QStringLiteral("link"), "/etc")});
    LogCapture log;

    EXPECT_FALSE(extract(path, destination()));

    EXPECT_FALSE(QFileInfo::exists(destination()));
    EXPECT_FALSE(QFileInfo::exists(root() + "/evil"));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("extractTemplate() - No files extracted")));
    expectNoLeftovers();
}

TEST_F(TemplateExtractorTest, reExtractionReplacesWhole)
{
    ASSERT_TRUE(extract(archive(QStringLiteral("v1.zip"), {fileEntry(QStringLiteral("states/Connected.qml"), "v1"),
                                                          fileEntry(QStringLiteral("old-only.txt"), "old")}),
                        destination()));

    // The second archive replaces the tree whole: old-only.txt must vanish, not be left beside the
    // new files.
    ASSERT_TRUE(extract(archive(QStringLiteral("v2.zip"), {fileEntry(QStringLiteral("states/Connected.qml"), "v2"),
                                                          fileEntry(QStringLiteral("new.txt"), "new")}),
                        destination()));

    EXPECT_EQ(tree(destination()), QStringList({"new.txt", "states/", "states/Connected.qml"}));
    EXPECT_EQ(readFile(target("states/Connected.qml")), QByteArray("v2"));
    expectNoLeftovers();
}

TEST_F(TemplateExtractorTest, aDamagedArchiveKeepsTheOldTemplate)
{
    ASSERT_TRUE(extract(archive(QStringLiteral("v1.zip"), {fileEntry(QStringLiteral("states/Connected.qml"), "v1")}),
                        destination()));

    ZipEntry damaged = fileEntry(QStringLiteral("states/Connected.qml"), "DAMAGE-ME-v2-payload");
    // Stored rather than deflated, so the payload and its marker appear verbatim in the archive
    // file.
    damaged.stored = true;
    const QString path =
        archive(QStringLiteral("v2.zip"), {fileEntry(QStringLiteral("first.txt"), "extracted before"), damaged});
    ASSERT_TRUE(damageZip(path, "DAMAGE-ME"));
    LogCapture log;

    EXPECT_FALSE(extract(path, destination()));

    // The old template is still in place, unchanged.
    EXPECT_EQ(tree(destination()), QStringList({"states/", "states/Connected.qml"}));
    EXPECT_EQ(readFile(target("states/Connected.qml")), QByteArray("v1"));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("FileExtractingError: Error while closing file in")));
    // The line says why: the entry's checksum (UNZ_CRCERROR).
    EXPECT_TRUE(log.contains(QtWarningMsg, {QStringLiteral("Error while closing file in"),
                                            QStringLiteral("zip error %1").arg(UNZ_CRCERROR)}))
            << log.texts().join('\n').toStdString();
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("Cannot extract archive ")));
    expectNoLeftovers();
}

TEST_F(TemplateExtractorTest, damagedEntryUndoesExtract)
{
    ZipEntry damaged = fileEntry(QStringLiteral("b.txt"), "DAMAGE-ME-payload");
    damaged.stored = true;
    const QString path = archive(QStringLiteral("d.zip"), {fileEntry(QStringLiteral("a.txt"), "a"), damaged});
    ASSERT_TRUE(damageZip(path, "DAMAGE-ME"));
    const QString into = root() + QStringLiteral("/scratch");
    QFile file(path);

    // Called without an allowance, extractDir fails on b.txt and removes a.txt, which it had
    // already written.
    EXPECT_EQ(extractDir(&file, into), QStringList());
    EXPECT_FALSE(QFileInfo::exists(into + "/a.txt"));
    EXPECT_FALSE(QFileInfo::exists(into + "/b.txt"));
}

TEST_F(TemplateExtractorTest, unreadableArchivesChangeNothing)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;            // written as the archive when not empty
        bool emptyZip;               // an archive without entries instead
        QStringList expectedWarnings;
    };
    const Case cases[] = {
        {"notAZip", "this is no zip archive", false, {"Cannot open archive at ", "extractTemplate() - No files extracted"}},
        // QuaZip refuses to open an archive without entries.
        {"noEntries", QByteArray(), true, {"Cannot open archive at ", "extractTemplate() - No files extracted"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = root() + QStringLiteral("/%1.zip").arg(QLatin1String(c.name));
        if (c.emptyZip) {
            // A real zip with no entries at all.
            ASSERT_TRUE(writeZip(path, {}));
        } else {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.bytes);
        }
        LogCapture log;

        EXPECT_FALSE(extract(path, destination()));

        // Neither unreadable archive may create the destination.
        EXPECT_FALSE(QFileInfo::exists(destination()));
        for (const QString &warning : c.expectedWarnings)
            EXPECT_TRUE(log.contains(QtWarningMsg, warning))
                << warning.toStdString() << " in " << log.texts(QtWarningMsg).join('|').toStdString();
        expectNoLeftovers();
    }
}

TEST_F(TemplateExtractorTest, fileStillBeingWrittenIsReadWhole)
{
    const QString built = archive(QStringLiteral("built.zip"), {fileEntry(QStringLiteral("states/Connected.qml"),
                                                                        QByteArray(20000, 'q'))});
    // The partial download sits in the Content directory itself, beside the template.
    QFile download(contentDirectory() + QStringLiteral("/template_7.zip.part"));
    ASSERT_TRUE(download.open(QIODevice::WriteOnly));
    download.write(readFile(built));   // still in the file's buffer

    // The device is passed while still open for writing; all 20000 bytes must come through.
    ASSERT_TRUE(extractTemplate(&download, destination()));
    EXPECT_EQ(readFile(target("states/Connected.qml")), QByteArray(20000, 'q'));
    // The caller's device is still open afterwards: extractTemplate does not close a file it was
    // given open.
    EXPECT_TRUE(download.isOpen());
}

TEST(ConfinedEntryPathTest, refusesNamesThatLeaveTheDirectory)
{
    struct Case
    {
        const char *name;
        QString expected;
    };
    // Against the base /d/t/, '.' parts and doubled slashes drop out and a trailing slash stays.
    // Any '..' component, an absolute name, or a name that resolves to the base itself gives an
    // empty string. Names that merely contain dots, such as '..a', are ordinary.
    const Case cases[] = {
        {"a.txt", "/d/t/a.txt"},
        {"sub/a.txt", "/d/t/sub/a.txt"},
        {"sub/", "/d/t/sub/"},
        {"./a.txt", "/d/t/a.txt"},
        {"sub/./b//c.txt", "/d/t/sub/b/c.txt"},
        {"..a/b", "/d/t/..a/b"},
        {"a..", "/d/t/a.."},
        {"", ""},
        {".", ""},
        {"./", ""},
        {"..", ""},
        {"../evil", ""},
        {"sub/../../evil", ""},
        {"sub/../a.txt", ""},   // no ".." component at all, even one that stays inside
        {"/abs/evil", ""},
        {"/", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(confinedEntryPath(QStringLiteral("/d/t/"), QString::fromUtf8(c.name)), c.expected);
    }
}

TEST(RemoveFilesTest, stopsAtTheFirstFileThatCannotBeRemoved)
{
    QTemporaryDir root;
    // b is never created, so removing it fails; c comes after it in the list.
    const QString a = root.path() + "/a", b = root.path() + "/b", c = root.path() + "/c";
    for (const QString &path : {a, c}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // An empty list counts as success.
    EXPECT_TRUE(removeFiles({}));
    EXPECT_FALSE(removeFiles({a, b, c}));
    // a was removed before the failure; c, after it, was never tried.
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_TRUE(QFileInfo::exists(c));
}

} // namespace
