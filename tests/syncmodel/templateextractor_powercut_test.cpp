// A power cut right after a template was unpacked: once extractTemplate has
// returned true the store names the template, so the card, stopped as a
// power cut stops it (its log and page cache not written), checked by
// e2fsck and mounted again, holds the template under its name whole, every
// file and directory of the archive. The card is a small ext4 one of 1 KiB
// blocks, with a journal and without one. On the card with a journal each
// commit brings every change before it, so a directory nobody synced comes
// through all the same; on the one without, nothing but a sync brings a
// directory's entries to the card, and an empty directory of the template
// is lost unless the unpacked tree's directories were synced.
#include "tests/support/loopfilesystem.h"
#include "tests/support/testfiles.h"
#include "tests/support/ziparchivewriter.h"

#include "common/cardfile.h"
#include "syncmodel/templateextractor.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace {

// Every path below `root`, relative to it, with its bytes; directories end
// with "/" and have none.
std::map<QString, QByteArray> treeOf(const QString &root)
{
    std::map<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir())
            tree[relative + QLatin1Char('/')] = QByteArray();
        else
            tree[relative] = readFile(path);
    }
    return tree;
}

// A template of 12 files in nested directories, with directories of its
// own that hold nothing (a cache the template fills itself) after its
// files. `version` tells the templates apart.
QList<ZipEntry> templateEntries(char version)
{
    QList<ZipEntry> entries;
    for (int i = 0; i < 12; ++i) {
        const QString folder = i % 3 == 0 ? QStringLiteral("states") : i % 3 == 1 ? QStringLiteral("images/big")
                                                                                  : QStringLiteral("fonts");
        entries << fileEntry(QStringLiteral("%1/f%2.dat").arg(folder).arg(i),
                             QByteArray(700 + 611 * i, char(version + i % 7)));
    }
    entries << directoryEntry(QStringLiteral("images/empty/")) << directoryEntry(QStringLiteral("cache/"))
            << directoryEntry(QStringLiteral("cache/thumbs/"));
    return entries;
}

std::map<QString, QByteArray> expectedTree(const QList<ZipEntry> &entries)
{
    std::map<QString, QByteArray> tree;
    for (const ZipEntry &entry : entries) {
        const QStringList parts = entry.name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (int i = 1; i < parts.size(); ++i)
            tree[QStringList(parts.mid(0, i)).join(QLatin1Char('/')) + QLatin1Char('/')] = QByteArray();
        tree[entry.name] = entry.name.endsWith(QLatin1Char('/')) ? QByteArray() : entry.data;
    }
    return tree;
}

std::string describe(const std::map<QString, QByteArray> &tree)
{
    std::string text;
    for (const auto &[path, bytes] : tree)
        text += path.toStdString() + " (" + std::to_string(bytes.size()) + " bytes)\n";
    return text;
}

} // namespace

TEST(TemplatePowerCut, anUnpackedTemplateIsWholeUnderItsNameAfterAPowerCut)
{
    struct Case
    {
        const char *name;
        bool journal;
        bool replacing; // an older template is in place before
    };
    const Case cases[] = {
        {"a card with a journal, the first template", true, false},
        {"a card with a journal, a new template over the old", true, true},
        {"a card without a journal, the first template", false, false},
        {"a card without a journal, a new template over the old", false, true},
    };
    // The card is small: the unpacking may fill it.
    struct Margin
    {
        Margin() { setUnpackFreeSpaceMargin(0); }
        ~Margin() { setUnpackFreeSpaceMargin(-1); }
    } margin;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir directory;
        QTemporaryDir archives;
        ASSERT_TRUE(directory.isValid() && archives.isValid());
        const QStringList withoutJournal{QStringLiteral("-O"), QStringLiteral("^has_journal")};
        LoopFileSystem card(directory.path(), 16 * 1024 * 1024, 1024, QString(),
                            c.journal ? QStringList() : withoutJournal);
        if (!card.isMounted())
            GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
        const QString content = directory.filePath(QStringLiteral("Content"));
        const QString target = content + QStringLiteral("/template_3");
        ASSERT_TRUE(QDir().mkdir(content));
        QString why;
        ASSERT_TRUE(CardFile::syncDirectory(directory.path(), &why)) << why.toStdString();

        if (c.replacing) {
            const QString old = archives.filePath(QStringLiteral("old.zip"));
            ASSERT_TRUE(writeZip(old, templateEntries('a')));
            QFile archive(old);
            ASSERT_TRUE(extractTemplate(&archive, target + QLatin1Char('/')));
            // Long on the card by then.
            ::sync();
        }
        const QList<ZipEntry> entries = templateEntries('n');
        const QString path = archives.filePath(QStringLiteral("new.zip"));
        ASSERT_TRUE(writeZip(path, entries));
        QFile archive(path);
        ASSERT_TRUE(extractTemplate(&archive, target + QLatin1Char('/')));
        ASSERT_TRUE(c.journal ? card.cutPower() : card.cutPowerKeepingTheImage()) << card.whyNot().toStdString();

        ASSERT_TRUE(card.mend()) << card.whyNot().toStdString();
        const std::map<QString, QByteArray> found = treeOf(target);
        EXPECT_TRUE(found == expectedTree(entries)) << "found under the template's name:\n" << describe(found);
    }
}
