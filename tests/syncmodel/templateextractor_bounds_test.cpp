/*
 * Checks that template unpacking keeps to its size bounds. Archives whose unpacked size outgrows
 * the allowance or the free space, or whose declared sizes lie, are refused, and any installed
 * template stays as it was. The fixture roots everything in a temporary directory, points TMPDIR
 * at its own tmp subdirectory so stray scratch files show, and can install an old template to
 * compare against afterwards. Further cases drive the allowance argument of extractDir, the
 * running byte count of copyData, and the cleanup that removeUnpackingLeftovers does beside the
 * templates.
 */
#include "syncmodel/templateextractor.h"

#include "tests/support/logcapture.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/ziparchivewriter.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Every path below `root`, relative to it, sorted; directories end with "/".
QStringList tree(const QString &root)
{
    QStringList result;
    // Hidden and System are included so dot-files and special entries left behind still show in
    // the comparison; NoDotAndDotDot keeps the self and parent entries out.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QString relative = QDir(root).relativeFilePath(path);
        // The trailing slash tells an empty directory apart from a file of the same name, so a
        // tree holding only empty directories still differs from an empty list.
        if (QFileInfo(path).isDir())
            relative += QLatin1Char('/');
        result.append(relative);
    }
    // QDirIterator gives no particular order, so sorting is what makes the list comparable with a
    // literal QStringList.
    result.sort();
    return result;
}

// Sets the free-space margin for one test and restores the built-in one.
struct FreeSpaceMargin
{
    explicit FreeSpaceMargin(qint64 bytes) { setUnpackFreeSpaceMargin(bytes); }
    // -1 restores the built-in margin. Because this runs in the destructor, it also runs when an
    // ASSERT ends the test early, so the margin never leaks into later tests.
    ~FreeSpaceMargin() { setUnpackFreeSpaceMargin(-1); }
};

class TemplateBoundsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir().mkpath(temporaryRoot()));
        // Whatever lands in the system's temporary directory shows here.
        m_variables.set("TMPDIR", temporaryRoot());
        // Only the Content parent is made; template_7 under it is left for the extractor to
        // create.
        ASSERT_TRUE(QDir().mkpath(contentDirectory()));
    }

    void TearDown() override { m_variables.restore(); }

    QString temporaryRoot() const { return m_root.path() + QStringLiteral("/tmp"); }
    QString contentDirectory() const { return m_root.path() + QStringLiteral("/Content"); }
    // The destination ends in '/', the form every call in this file passes to extractTemplate.
    QString destination() const { return contentDirectory() + QStringLiteral("/template_7/"); }

    // EXPECT rather than ASSERT, because ASSERT_* can only return from a void function; the path
    // is returned either way, so a failed write shows up again when extracting.
    QString archive(const QString &name, const QList<ZipEntry> &entries)
    {
        const QString path = m_root.path() + QLatin1Char('/') + name;
        EXPECT_TRUE(writeZip(path, entries)) << path.toStdString();
        return path;
    }

    // A fresh QFile is made per call and handed to extractTemplate unopened.
    bool extract(const QString &path)
    {
        QFile file(path);
        return extractTemplate(&file, destination());
    }

    // Installs a one-file template through the same extractor, so later checks compare against
    // what a real unpack left.
    void installOldTemplate()
    {
        ASSERT_TRUE(extract(archive(QStringLiteral("old.zip"),
                                    {fileEntry(QStringLiteral("states/Connected.qml"), "old")})));
    }

    // After a refusal, Content must hold exactly the old template, byte for byte, and the scratch
    // root must be empty: no partial new tree and nothing left in TMPDIR.
    void expectOldTemplateAlone()
    {
        EXPECT_EQ(tree(contentDirectory()),
                  QStringList({"template_7/", "template_7/states/", "template_7/states/Connected.qml"}));
        EXPECT_EQ(readFile(destination() + "states/Connected.qml"), QByteArray("old"));
        EXPECT_EQ(tree(temporaryRoot()), QStringList());
    }

    QTemporaryDir m_root;
    EnvironmentVariables m_variables;
};

// One archive that must be refused, together with the free-space margin to apply while it is
// unpacked.
struct OversizedCase
{
    const char *name;
    QList<ZipEntry> entries;
    qint64 freeSpaceMargin; // -1: the built-in margin
};

// gtest calls this to name a parameter in test output instead of dumping the bytes of its entries.
void PrintTo(const OversizedCase &c, std::ostream *os)
{
    *os << c.name;
}

class TemplateOversizedTest : public TemplateBoundsTest, public ::testing::WithParamInterface<OversizedCase>
{
};

TEST_P(TemplateOversizedTest, keepsTheOldTemplate)
{
    installOldTemplate();
    const OversizedCase &c = GetParam();
    // The margin is set only after the old template is installed, so the old one unpacks under the
    // built-in margin; `margin` restores it when it leaves scope.
    const FreeSpaceMargin margin(c.freeSpaceMargin);
    const QString path = archive(QStringLiteral("new.zip"), c.entries);
    // Capture starts after setup, so only the messages of the refused extract are looked at.
    LogCapture log;

    EXPECT_FALSE(extract(path));

    expectOldTemplateAlone();
    // Each case must log a 'Refused archive' warning and then report that no files were extracted.
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("Refused archive")))
        << log.texts(QtWarningMsg).join('|').toStdString();
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("extractTemplate() - No files extracted")));
}

// 64 MiB of zeros deflate to about 64 KiB: a thousand times, far above the
// factor of 64.
const QByteArray kZeros(64 << 20, '\0');

// Three ways past the bounds: one compressible entry far over the factor of 64, three 1 MiB
// entries of repeated bytes whose total outgrows it though each compresses small, and a tiny
// template against an unreachable margin. The lambda names each instantiation after its case.
INSTANTIATE_TEST_SUITE_P(
    Archives, TemplateOversizedTest,
    ::testing::Values(
        OversizedCase{"oneEntryOfZeros", {fileEntry(QStringLiteral("states/Connected.qml"), "new"),
                                          fileEntry(QStringLiteral("zeros.bin"), kZeros)}, -1},
        OversizedCase{"smallEntriesAddingUp",
                      {fileEntry(QStringLiteral("a.bin"), QByteArray(1 << 20, 'a')),
                       fileEntry(QStringLiteral("b.bin"), QByteArray(1 << 20, 'b')),
                       fileEntry(QStringLiteral("c.bin"), QByteArray(1 << 20, 'c'))}, -1},
        // A margin larger than any disk: no room for even a small template.
        OversizedCase{"noFreeSpaceLeft", {fileEntry(QStringLiteral("states/Connected.qml"), "new")},
                      qint64(1) << 60}),
    [](const ::testing::TestParamInfo<OversizedCase> &info) { return std::string(info.param.name); });

// Writes `size` as the uncompressed size of every entry, in the local
// headers and in the central directory: an archive whose declared sizes lie.
bool declareUncompressedSize(const QString &path, quint32 size)
{
    // The whole archive is read, patched in memory and written back over the same bytes; each
    // field is replaced in place, so the file length never changes.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    // Little-endian, the byte order of zip fields, built byte by byte so the host's order does not
    // matter: 16 becomes 10 00 00 00 in hex.
    const char little[4] = {char(size & 0xff), char((size >> 8) & 0xff), char((size >> 16) & 0xff),
                            char((size >> 24) & 0xff)};
    int patched = 0;
    // Local header: the size at offset 22; central directory header: at 24.
    for (const auto &header : {std::make_pair(QByteArray("PK\x03\x04", 4), 22),
                               std::make_pair(QByteArray("PK\x01\x02", 4), 24)}) {
        // Each search resumes 4 bytes past the last match, so the same signature is never found
        // twice.
        for (int at = bytes.indexOf(header.first); at >= 0; at = bytes.indexOf(header.first, at + 4)) {
            bytes.replace(at + header.second, 4, little, 4);
            ++patched;
        }
    }
    file.seek(0);
    // Short-circuit: with fewer than two headers patched, nothing is written back and the helper
    // reports failure.
    return patched >= 2 && file.write(bytes) == bytes.size();
}

// The unzip library stops an entry at its declared size, and then its
// checksum fails; the copy's own count stands behind that.
TEST_F(TemplateBoundsTest, entryPastDeclaredSizeKeepsOldTemplate)
{
    installOldTemplate();
    const QString path =
        archive(QStringLiteral("new.zip"), {fileEntry(QStringLiteral("zeros.bin"), QByteArray(8 << 20, '\0'))});
    // A real 8 MiB entry declared as 16 bytes, so the extractor must not go by the declared size.
    ASSERT_TRUE(declareUncompressedSize(path, 16));
    LogCapture log;

    EXPECT_FALSE(extract(path));

    expectOldTemplateAlone();
    // Here only the 'No files extracted' report is required; no 'Refused archive' line is checked.
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("extractTemplate() - No files extracted")));
}

// An archive that declares more than it may unpack to is refused before
// anything is written, even where its entries would really stay small.
TEST_F(TemplateBoundsTest, declaredSizeOverTheAllowanceIsRefusedBeforeUnpacking)
{
    const QString path = archive(QStringLiteral("t.zip"), {fileEntry(QStringLiteral("states/Connected.qml"), "abc")});
    // A three-byte entry now declares 64 MiB, far over the 1 MiB allowance passed below.
    ASSERT_TRUE(declareUncompressedSize(path, 64u << 20));
    const QString into = m_root.path() + QStringLiteral("/scratch");
    QFile file(path);
    LogCapture log;

    // An empty list means the archive was refused, and nothing may appear under `into`.
    EXPECT_EQ(extractDir(&file, into, 1 << 20), QStringList());

    EXPECT_EQ(tree(into), QStringList());
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("its entries declare")))
        << log.texts(QtWarningMsg).join('|').toStdString();
}

TEST_F(TemplateBoundsTest, unpackingNeedsNoTemporaryDirectory)
{
    // A temporary directory that cannot be used: the unpacking works
    // without it.
    ASSERT_TRUE(writeFile(m_root.path() + QStringLiteral("/not-a-directory")));
    // TMPDIR names a regular file, so no temporary directory can be made under it.
    m_variables.set("TMPDIR", m_root.path() + QStringLiteral("/not-a-directory"));

    ASSERT_TRUE(extract(archive(QStringLiteral("t.zip"), {fileEntry(QStringLiteral("states/Connected.qml"), "new")})));

    EXPECT_EQ(readFile(destination() + "states/Connected.qml"), QByteArray("new"));
    EXPECT_EQ(tree(contentDirectory()),
              QStringList({"template_7/", "template_7/states/", "template_7/states/Connected.qml"}));
}

TEST_F(TemplateBoundsTest, anArchiveWithinItsAllowanceIsUnpackedInFull)
{
    // Text that deflates well but stays within 64 times the archive.
    QByteArray qml;
    // The numbered lines keep the text from repeating exactly, so it deflates well but not past 64
    // to 1; the loop stops once the text passes 200000 bytes.
    for (int i = 0; qml.size() < 200000; ++i)
        qml += "Rectangle { id: r" + QByteArray::number(i) + "; width: " + QByteArray::number(i * 7 % 1000) + " }\n";
    const QString path = archive(QStringLiteral("t.zip"), {fileEntry(QStringLiteral("states/Connected.qml"), qml)});
    // Guards the premise: if the archive compressed better than 64 to 1, this case would be
    // testing refusal instead.
    ASSERT_LT(qml.size(), QFileInfo(path).size() * 64);

    ASSERT_TRUE(extract(path));

    EXPECT_EQ(readFile(destination() + "states/Connected.qml"), qml);
}

TEST_F(TemplateBoundsTest, extractDirStopsWhereTheEntriesOutgrowTheAllowance)
{
    // Two entries of 3000 bytes each: 6000 in all.
    const QString path = archive(QStringLiteral("t.zip"), {fileEntry(QStringLiteral("a.bin"), QByteArray(3000, 'a')),
                                                           fileEntry(QStringLiteral("b.bin"), QByteArray(3000, 'b'))});
    const QString into = m_root.path() + QStringLiteral("/scratch");
    QFile file(path);

    // One byte under the total is refused whole, with nothing left behind. Exactly the total is
    // accepted, so the bound is inclusive. The same QFile serves both calls, and the result lists
    // the written paths in archive order.
    EXPECT_EQ(extractDir(&file, into, 5999), QStringList());
    EXPECT_EQ(tree(into), QStringList());
    EXPECT_EQ(extractDir(&file, into, 6000), QStringList({into + "/a.bin", into + "/b.bin"}));
}

struct CopyCase
{
    const char *name;
    int sourceSize;
    // Bytes copyData may still take, passed by pointer and counted down.
    qint64 allowance;
    bool copied;
    int written; // bytes in the target afterwards
};

void PrintTo(const CopyCase &c, std::ostream *os)
{
    *os << c.name;
}

class CopyAllowanceTest : public ::testing::TestWithParam<CopyCase>
{
};

// The count is of the bytes the source really gives, whatever it declared.
TEST_P(CopyAllowanceTest, countsTheBytesReadBeforeWritingThem)
{
    const CopyCase &c = GetParam();
    QByteArray data(c.sourceSize, 'x');
    QBuffer source(&data);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QByteArray out;
    QBuffer target(&out);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    // copyData counts this down by every block it reads, and it goes negative once the source
    // gives more than allowed.
    qint64 remaining = c.allowance;

    EXPECT_EQ(copyData(source, target, &remaining), c.copied);

    // In oneByteOver, 10001 bytes meet an allowance of 10000. The first block of 8192 fits and is
    // written, leaving 1808. The last 1809 bytes take the count to -1, and that block is not
    // written. In overInTheFirstBlock, 5000 bytes against 100 fail before any write.
    EXPECT_EQ(out.size(), c.written);
    if (c.copied)
        EXPECT_EQ(remaining, c.allowance - c.sourceSize);
    else
        EXPECT_LT(remaining, 0);
}

// An empty source with a zero allowance still counts as copied.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyAllowanceTest,
                         ::testing::Values(CopyCase{"exactlyTheAllowance", 10000, 10000, true, 10000},
                                           CopyCase{"oneByteOver", 10001, 10000, false, 8192},
                                           CopyCase{"overInTheFirstBlock", 5000, 100, false, 0},
                                           CopyCase{"emptySource", 0, 0, true, 0}),
                         [](const ::testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.name); });

// What an unpacking cut short by a crash leaves beside the templates.
TEST_F(TemplateBoundsTest, leftoversOfAnInterruptedUnpackingGo)
{
    // template_1 and template_3 stand, so their .unpacking and .previous siblings go, and
    // template_2.unpacking goes too. template_4.previous has no template_4, so it is put back
    // under that name, as the 'Restored' log line confirms.
    const QString content = contentDirectory();
    for (const char *file : {"template_1/states/Connected.qml", "template_1.unpacking/states/Connected.qml",
                             "template_2.unpacking/half.bin", "template_3.previous/states/Connected.qml",
                             "template_3/states/Connected.qml", "template_4.previous/states/Connected.qml"})
        ASSERT_TRUE(writeFile(content + QLatin1Char('/') + QLatin1String(file)));
    // Content files that merely end like a leftover are no leftovers.
    ASSERT_TRUE(writeFile(content + QStringLiteral("/5.previous")));
    // Neither of these is named like a template directory, and both must survive.
    ASSERT_TRUE(writeFile(content + QStringLiteral("/other.unpacking/a")));
    LogCapture log;

    EXPECT_TRUE(removeUnpackingLeftovers(content));

    EXPECT_EQ(tree(content), QStringList({"5.previous", "other.unpacking/", "other.unpacking/a", "template_1/",
                                          "template_1/states/", "template_1/states/Connected.qml", "template_3/",
                                          "template_3/states/", "template_3/states/Connected.qml", "template_4/",
                                          "template_4/states/", "template_4/states/Connected.qml"}));
    EXPECT_TRUE(log.contains(QtInfoMsg, QStringLiteral("Restored the template left aside at")));
}

} // namespace
