/*
 * Tests DataManager's content store. hasContent checks a file against its row and checksum and
 * repairs the table as it goes. addContent moves a finished ".part" download into the content
 * directory and writes its row. Template archives are unpacked into a directory beside the
 * archive. updateContent refreshes a row and may unpack a template again. removeContent deletes a
 * row or only clears selfUsed, and removeDownloadLeftovers removes stored files that no longer
 * match what was stored. Each test starts from a migrated database, showcase "SC1" and a scratch
 * TMPDIR inside the test tree. Writes are made to fail through triggers, and then rows, files and
 * contentChanged must stay as they were.
 */
#include "tests/store/contenttestsupport.h"

#include "tests/support/ziparchivewriter.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSignalSpy>

using namespace contenttest;

namespace {

// Bytes of every video file. Its MD5 is the checksum most cases store, so any other bytes fail the
// check.
const QByteArray kVideoBytes("video bytes of content five");

class ContentTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        // Rows the store writes carry this code, as the "SC1" at the end of expected rows shows.
        store.setShowcaseCode(QStringLiteral("SC1"));
        // The unpacker's scratch directory stays inside the test's tree.
        env.setEnv("TMPDIR", env.root());
    }

    // Adds the slash itself, so "5.m4v" becomes the content directory followed by "/5.m4v"; the
    // source column stores "/5.m4v" relative to that directory.
    QString content(const QString &name) const { return store.contentDirectory() + QLatin1Char('/') + name; }

    // Rows of id 5: source|checksum|selfUsed|showcaseCode.
    QStringList rowsOf(int id) const
    {
        // Each row reads "source|checksum|selfUsed|showcaseCode"; an empty list means the id has
        // no row.
        return selectRows(QStringLiteral("SELECT source, checksum, selfUsed, showcaseCode FROM content WHERE id = %1")
                              .arg(id));
    }

    // A finished download as the update run hands it over.
    QString download(const QString &finalName, const QByteArray &data)
    {
        // The download lies beside its final place as "<name>.part", for example "5.m4v.part". A
        // successful add moves it to the final name.
        const QString path = content(finalName + QStringLiteral(".part"));
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }

    QByteArray templateZip(const QList<ZipEntry> &entries)
    {
        // Built outside the content directory and removed first, so each call writes a fresh
        // archive whose bytes are returned.
        const QString path = env.root() + QStringLiteral("/built.zip");
        QFile::remove(path);
        EXPECT_TRUE(writeZip(path, entries));
        return readFile(path);
    }

    bool addDownloaded(const kivara::Content &item, const QString &partPath, DataManager::ContentCollection collection)
    {
        // addContent takes the download as a QFile. On success the part file is gone; on failure
        // it stays.
        QFile file(partPath);
        return store.addContent(item, &file, collection);
    }

    TestEnvironment env;
    DataManager store;
};

// ---- hasContent -----------------------------------------------------------

TEST_F(ContentTest, hasContentJudgesTheFileAndRepairsTheTable)
{
    const QString md5 = md5Hex(kVideoBytes);
    struct Case
    {
        const char *name;
        std::function<void(ContentTest &)> setUp;
        kivara::Content item;
        DataManager::ContentCollection collection;
        bool expected;
        QStringList rowsAfter;   // of id 5
    };
    const auto videoFile = [](ContentTest &t) { ASSERT_TRUE(writeFile(t.content("5.m4v"), kVideoBytes)); };
    // Returns a setup step that inserts a row for id 5 with the given checksum and selfUsed,
    // without writing any file.
    const auto oldRow = [](const QString &checksum, int selfUsed = 1) {
        return [checksum, selfUsed](ContentTest &) {
            Row row;
            row.id = 5;
            row.source = QStringLiteral("/5.m4v");
            row.checksum = checksum;
            row.selfUsed = selfUsed;
            insertRow(row);
        };
    };
    // Runs two setup steps in order, such as file first and then row.
    const auto both = [](std::function<void(ContentTest &)> a, std::function<void(ContentTest &)> b) {
        return [a, b](ContentTest &t) { a(t); b(t); };
    };
    // An upper-case checksum matches and is stored as given. A row with a stale checksum is
    // brought to the item's checksum but keeps selfUsed 0. A wrong checksum, a missing file or an
    // invalid type removes the rows, and a refused insert makes a correct file count as missing.
    const Case cases[] = {
        {"rightChecksumWithoutRowInsertsIt", videoFile, item(5, kivara::ContentType::VIDEO, md5), DataManager::Any,
         true, {"/5.m4v|" + md5 + "|1|SC1"}},
        {"rowOfTheChecksumIsFound", both(videoFile, oldRow(md5, 0)), item(5, kivara::ContentType::VIDEO, md5),
         DataManager::Any, true, {"/5.m4v|" + md5 + "|0|SC1"}},
        {"upperCaseChecksumMatches", videoFile, item(5, kivara::ContentType::VIDEO, md5.toUpper()),
         DataManager::Any, true, {"/5.m4v|" + md5.toUpper() + "|1|SC1"}},
        {"wrongChecksumRemovesTheRows", both(videoFile, oldRow(md5)),
         item(5, kivara::ContentType::VIDEO, QStringLiteral("0123456789abcdef0123456789abcdef")), DataManager::Any,
         false, {}},
        {"missingFileRemovesTheRows", oldRow(md5), item(5, kivara::ContentType::VIDEO, md5), DataManager::Any,
         false, {}},
        {"rowOfAnOlderFileIsBroughtUpToDate", both(videoFile, oldRow(QStringLiteral("stale"), 0)),
         item(5, kivara::ContentType::VIDEO, md5), DataManager::Any, true, {"/5.m4v|" + md5 + "|0|SC1"}},
        {"invalidTypeRemovesTheRows", oldRow(md5), item(5, kivara::ContentType::INVALID, md5), DataManager::Any,
         false, {}},
        {"failedInsertCountsAsMissing", both(videoFile, [](ContentTest &) { refuseInserts("content"); }),
         item(5, kivara::ContentType::VIDEO, md5), DataManager::Any, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with no refusing trigger, no rows and no file, since the
        // refused-insert case leaves its trigger behind.
        exec(QStringLiteral("DROP TRIGGER IF EXISTS refuse_content"));
        exec(QStringLiteral("DELETE FROM content"));
        QFile::remove(content(QStringLiteral("5.m4v")));
        c.setUp(*this);

        EXPECT_EQ(store.hasContent(c.item, c.collection), c.expected);
        EXPECT_EQ(rowsOf(5), c.rowsAfter);
    }
}

// At the start, a stored file that is not as it was stored (a power cut
// or a failing card left it short, empty or grown) is removed: it counts as
// not stored, as a missing file does, and the next run fetches it again.
// Whole files stay, also those stored before sizes were recorded.
TEST_F(ContentTest, aFileFoundNotAsStoredAtTheStartCountsAsNotStored)
{
    // The two Unrecorded states are added by path instead of from a download. Of those, only the
    // empty file is removed.
    enum class Left { Whole, CutShort, Emptied, Grown, UnrecordedWhole, UnrecordedEmpty };
    struct Case
    {
        int id;
        kivara::ContentType::type type;
        Left left;
        bool kept;
    };
    const Case cases[] = {
        {5, kivara::ContentType::VIDEO, Left::Whole, true},
        {6, kivara::ContentType::VIDEO, Left::CutShort, false},
        {7, kivara::ContentType::VIDEO, Left::Emptied, false},
        {8, kivara::ContentType::VIDEO, Left::Grown, false},
        {9, kivara::ContentType::VIDEO, Left::UnrecordedWhole, true},
        {10, kivara::ContentType::VIDEO, Left::UnrecordedEmpty, false},
        {11, kivara::ContentType::UPDATE, Left::CutShort, false},
        {12, kivara::ContentType::TEMPLATE, Left::CutShort, false},
        {13, kivara::ContentType::TEMPLATE, Left::Whole, true},
    };
    const QByteArray archive = templateZip({fileEntry(QStringLiteral("states/Connected.qml"), "Item {}")});
    // Templates are stored as "template_<id>.zip", updates by bare id, and videos as "<id>.m4v".
    const auto fileOf = [this](const Case &c) {
        return content(c.type == kivara::ContentType::TEMPLATE ? QStringLiteral("template_%1.zip").arg(c.id)
                       : c.type == kivara::ContentType::UPDATE ? QString::number(c.id)
                                                               : QStringLiteral("%1.m4v").arg(c.id));
    };
    for (const Case &c : cases) {
        const QByteArray bytes = c.type == kivara::ContentType::TEMPLATE ? archive : kVideoBytes;
        const kivara::Content stored = item(c.id, c.type, md5Hex(bytes));
        const QString file = fileOf(c);
        if (c.left == Left::UnrecordedWhole || c.left == Left::UnrecordedEmpty) {
            // An empty file added by path counts as damaged (id 10); a whole one stays (id 9).
            ASSERT_TRUE(writeFile(file, c.left == Left::UnrecordedWhole ? bytes : QByteArray()));
            ASSERT_TRUE(store.addContent(stored, file, DataManager::SelfUsed));
            continue;
        }
        // Kept for sharing: a template is not unpacked.
        ASSERT_TRUE(addDownloaded(stored, download(QFileInfo(file).fileName(), bytes), DataManager::SharedOnly));
        // The 27 bytes of kVideoBytes become 13 when cut short, 0 when emptied and 28 when grown;
        // templates use their archive's size.
        if (c.left != Left::Whole)
            ASSERT_TRUE(QFile::resize(file, c.left == Left::CutShort ? bytes.size() / 2
                                                : c.left == Left::Emptied ? 0
                                                                          : bytes.size() + 1));
    }

    LogCapture log;
    store.removeDownloadLeftovers();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(QFileInfo::exists(fileOf(c)), c.kept);
        // Each removed file gives exactly one warning naming its path; kept files give none.
        EXPECT_EQ(log.count(QtWarningMsg, {QStringLiteral("The stored file"), fileOf(c), "fetches it again"}),
                  c.kept ? 0 : 1);
        const QByteArray bytes = c.type == kivara::ContentType::TEMPLATE ? archive : kVideoBytes;
        // hasContent then agrees with the disk: removed files count as missing.
        EXPECT_EQ(store.hasContent(item(c.id, c.type, md5Hex(bytes)), DataManager::Any), c.kept);
    }
}

TEST_F(ContentTest, aTemplateIsJudgedByItsArchive)
{
    const QByteArray archive = templateZip({fileEntry(QStringLiteral("states/Connected.qml"), "Item {}")});
    const QString md5 = md5Hex(archive);
    const kivara::Content tmpl = item(9, kivara::ContentType::TEMPLATE, md5);

    // The directory alone is not enough: rows go, the item counts as missing.
    QDir().mkpath(content(QStringLiteral("template_9/states")));
    Row row;
    row.id = 9;
    row.type = kivara::ContentType::TEMPLATE;
    row.source = QStringLiteral("/template_9/");
    row.checksum = md5;
    insertRow(row);
    // A row plus an unpacked directory without the archive fails the check, and the row is
    // removed.
    EXPECT_FALSE(store.hasContent(tmpl, DataManager::Any));
    EXPECT_EQ(rowsOf(9), QStringList());

    // The archive with its checksum is, even without the directory.
    QDir(content(QStringLiteral("template_9"))).removeRecursively();
    ASSERT_TRUE(writeFile(content(QStringLiteral("template_9.zip")), archive));
    // The archive alone passes. The row is inserted again, with source "/template_9" and no
    // trailing slash, unlike the "/template_9/" that addContent writes.
    EXPECT_TRUE(store.hasContent(tmpl, DataManager::Any));
    EXPECT_EQ(rowsOf(9), QStringList({"/template_9|" + md5 + "|1|SC1"}));
}

// ---- addContent -----------------------------------------------------------

TEST_F(ContentTest, addContentMovesADownloadedVideoIntoPlaceWithItsRow)
{
    const QString part = download(QStringLiteral("5.m4v"), kVideoBytes);
    QSignalSpy changed(&store, &DataManager::contentChanged);
    LogCapture log;

    kivara::Content video = item(5, kivara::ContentType::VIDEO, md5Hex(kVideoBytes));
    video.start = "2019-09-24T10:00:00+03:00";
    video.finish = "2030-01-01T00:00:00";
    video.name = "Five";
    video.playorder = 4;
    ASSERT_TRUE(addDownloaded(video, part, DataManager::SelfUsed));

    EXPECT_EQ(readFile(content(QStringLiteral("5.m4v"))), kVideoBytes);
    EXPECT_FALSE(QFileInfo::exists(part));
    // Start and finish come back as ISO text with ".000" added. The start keeps its 10:00 clock
    // time with the "+03:00" offset dropped, and type VIDEO is stored as 0.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, start, finish, source, type, playorder, is_special, name, "
                                        "selfUsed, showcaseCode FROM content")),
              QStringList({"5|2019-09-24T10:00:00.000|2030-01-01T00:00:00.000|/5.m4v|0|4|0|Five|1|SC1"}));
    // Exactly one contentChanged for the added item.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(log.contains(QtInfoMsg, {QStringLiteral("Saving content 5 to file"), content("5.m4v")}));
}

TEST_F(ContentTest, addContentOfAnIdWithARowUpdatesTheRow)
{
    Row row;
    row.id = 5;
    row.source = QStringLiteral("/5.m4v");
    row.checksum = QStringLiteral("old");
    row.selfUsed = 0;
    insertRow(row);
    ASSERT_TRUE(writeFile(content(QStringLiteral("5.m4v")), "old bytes"));

    // The existing row gets the new checksum and selfUsed 1, and the old file is overwritten.
    ASSERT_TRUE(addDownloaded(item(5, kivara::ContentType::VIDEO, md5Hex(kVideoBytes)),
                              download(QStringLiteral("5.m4v"), kVideoBytes), DataManager::SelfUsed));

    EXPECT_EQ(rowsOf(5), QStringList({"/5.m4v|" + md5Hex(kVideoBytes) + "|1|SC1"}));
    EXPECT_EQ(readFile(content(QStringLiteral("5.m4v"))), kVideoBytes);
}

TEST_F(ContentTest, addContentPutsNoFileInPlaceWithoutItsRow)
{
    ASSERT_TRUE(writeFile(content(QStringLiteral("5.m4v")), "the file in use"));
    const QString part = download(QStringLiteral("5.m4v"), kVideoBytes);
    // Every insert into content now fails.
    refuseInserts("content");
    QSignalSpy changed(&store, &DataManager::contentChanged);
    LogCapture log;

    EXPECT_FALSE(addDownloaded(item(5, kivara::ContentType::VIDEO, md5Hex(kVideoBytes)), part, DataManager::SelfUsed));

    EXPECT_EQ(readFile(part), kVideoBytes);   // the download stays
    // When the row cannot be written, the file in use is not replaced and no signal fires.
    EXPECT_EQ(readFile(content(QStringLiteral("5.m4v"))), QByteArray("the file in use"));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(log.contains(QtCriticalMsg, {QStringLiteral("addContent query failed")}));
}

TEST_F(ContentTest, addContentOfAnInvalidTypeTouchesNothing)
{
    const QString part = download(QStringLiteral("5.bin"), kVideoBytes);
    // An invalid type fails without moving the download or writing a row.
    EXPECT_FALSE(addDownloaded(item(5, kivara::ContentType::INVALID), part, DataManager::SelfUsed));
    EXPECT_EQ(readFile(part), kVideoBytes);
    EXPECT_EQ(rowsOf(5), QStringList());
}

TEST_F(ContentTest, addContentWithAPathStoresItRelativeToTheContentDirectory)
{
    QSignalSpy changed(&store, &DataManager::contentChanged);
    // A path inside the content directory is stored relative to it, as "/5.m4v", while one outside
    // is kept whole. SharedOnly stores selfUsed 0 and Special stores 1.
    EXPECT_TRUE(store.addContent(item(5, kivara::ContentType::VIDEO, QStringLiteral("c")), content("5.m4v"),
                                 DataManager::SharedOnly));
    EXPECT_TRUE(store.addContent(item(6, kivara::ContentType::VIDEO, QStringLiteral("c")),
                                 QStringLiteral("/elsewhere/6.m4v"), DataManager::Special));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, source, selfUsed FROM content ORDER BY id")),
              QStringList({"5|/5.m4v|0", "6|/elsewhere/6.m4v|1"}));
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(ContentTest, addContentOfATemplateUnpacksItBesideItsArchive)
{
    const QByteArray archive = templateZip({fileEntry(QStringLiteral("states/Connected.qml"), "Item {}"),
                                            fileEntry(QStringLiteral("images/a.png"), "png")});
    const QString md5 = md5Hex(archive);

    ASSERT_TRUE(addDownloaded(item(9, kivara::ContentType::TEMPLATE, md5),
                              download(QStringLiteral("template_9.zip"), archive), DataManager::SelfUsed));

    // Entries are unpacked under "template_9/" while the archive stays beside it; the row's source
    // is the directory, with a trailing slash.
    EXPECT_EQ(readFile(content(QStringLiteral("template_9/states/Connected.qml"))), QByteArray("Item {}"));
    EXPECT_EQ(readFile(content(QStringLiteral("template_9/images/a.png"))), QByteArray("png"));
    EXPECT_EQ(readFile(content(QStringLiteral("template_9.zip"))), archive);
    EXPECT_EQ(rowsOf(9), QStringList({"/template_9/|" + md5 + "|1|SC1"}));
    EXPECT_TRUE(store.hasContent(item(9, kivara::ContentType::TEMPLATE, md5), DataManager::Any));
}

TEST_F(ContentTest, aSharedOnlyTemplateKeepsOnlyItsArchive)
{
    const QByteArray archive = templateZip({fileEntry(QStringLiteral("states/Connected.qml"), "Item {}")});

    ASSERT_TRUE(addDownloaded(item(9, kivara::ContentType::TEMPLATE, md5Hex(archive)),
                              download(QStringLiteral("template_9.zip"), archive), DataManager::SharedOnly));

    EXPECT_EQ(readFile(content(QStringLiteral("template_9.zip"))), archive);
    // A SharedOnly template is not unpacked; only the archive and a row with selfUsed 0 are left.
    EXPECT_FALSE(QFileInfo::exists(content(QStringLiteral("template_9"))));
    EXPECT_EQ(rowsOf(9), QStringList({"/template_9/|" + md5Hex(archive) + "|0|SC1"}));
}

TEST_F(ContentTest, aTemplateThatCannotBeUnpackedLeavesNoRow)
{
    const QString part = download(QStringLiteral("template_9.zip"), "no zip at all");
    LogCapture log;

    // The checksum matches but the bytes are no zip. Nothing is put in place, and the download
    // stays for a later try.
    EXPECT_FALSE(addDownloaded(item(9, kivara::ContentType::TEMPLATE, md5Hex("no zip at all")), part,
                               DataManager::SelfUsed));

    EXPECT_EQ(rowsOf(9), QStringList());
    EXPECT_EQ(readFile(part), QByteArray("no zip at all"));
    EXPECT_FALSE(QFileInfo::exists(content(QStringLiteral("template_9"))));
    EXPECT_FALSE(QFileInfo::exists(content(QStringLiteral("template_9.zip"))));
    EXPECT_TRUE(log.contains(QtWarningMsg, {QStringLiteral("Invalid or empty template archive with contentID: "),
                                            QStringLiteral("9")}));
}

TEST_F(ContentTest, aHostileTemplateWritesNothingOutsideItsDirectory)
{
    // Entries that try to leave the template directory through "..", an absolute path or a
    // symlink, plus one ordinary entry.
    const QByteArray archive = templateZip({fileEntry(QStringLiteral("../evil"), "up"),
                                            fileEntry(QStringLiteral("/abs/evil"), "absolute"),
                                            fileEntry(QStringLiteral("states/../../../evil"), "further up"),
                                            symlinkEntry(QStringLiteral("states/link"), "../../.."),
                                            fileEntry(QStringLiteral("states/Connected.qml"), "Item {}")});

    ASSERT_TRUE(addDownloaded(item(9, kivara::ContentType::TEMPLATE, md5Hex(archive)),
                              download(QStringLiteral("template_9.zip"), archive), DataManager::SelfUsed));

    // Walks the whole test tree, hidden entries included, collecting anything named "evil" and
    // every symlink; none may exist.
    QStringList everything;
    QDirIterator it(env.root(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().contains(QLatin1String("evil")) || QFileInfo(path).isSymLink())
            everything.append(path);
    }
    EXPECT_EQ(everything, QStringList());
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/abs/evil")));
    // Only the ordinary entry is unpacked.
    EXPECT_EQ(QDir(content(QStringLiteral("template_9/states"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"Connected.qml"}));
}

TEST_F(ContentTest, anUpdatedTemplateReplacesTheOldFiles)
{
    const QByteArray v1 = templateZip({fileEntry(QStringLiteral("states/Connected.qml"), "v1"),
                                       fileEntry(QStringLiteral("old.txt"), "old")});
    ASSERT_TRUE(addDownloaded(item(9, kivara::ContentType::TEMPLATE, md5Hex(v1)),
                              download(QStringLiteral("template_9.zip"), v1), DataManager::SelfUsed));

    const QByteArray v2 = templateZip({fileEntry(QStringLiteral("states/Connected.qml"), "v2"),
                                       fileEntry(QStringLiteral("new.txt"), "new")});
    // A second add of the same id with a different archive.
    ASSERT_TRUE(addDownloaded(item(9, kivara::ContentType::TEMPLATE, md5Hex(v2)),
                              download(QStringLiteral("template_9.zip"), v2), DataManager::SelfUsed));

    EXPECT_EQ(readFile(content(QStringLiteral("template_9/states/Connected.qml"))), QByteArray("v2"));
    EXPECT_TRUE(QFileInfo::exists(content(QStringLiteral("template_9/new.txt"))));
    EXPECT_FALSE(QFileInfo::exists(content(QStringLiteral("template_9/old.txt"))));
    EXPECT_EQ(readFile(content(QStringLiteral("template_9.zip"))), v2);
    EXPECT_EQ(rowsOf(9), QStringList({"/template_9/|" + md5Hex(v2) + "|1|SC1"}));
    // Exactly the directory and the archive remain: no ".part" file and no other leftover beside
    // them.
    EXPECT_EQ(QDir(store.contentDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"template_9", "template_9.zip"}));
}

TEST_F(ContentTest, aDamagedTemplateKeepsTheOldOne)
{
    const QByteArray v1 = templateZip({fileEntry(QStringLiteral("states/Connected.qml"), "v1")});
    ASSERT_TRUE(addDownloaded(item(9, kivara::ContentType::TEMPLATE, md5Hex(v1)),
                              download(QStringLiteral("template_9.zip"), v1), DataManager::SelfUsed));

    ZipEntry damaged = fileEntry(QStringLiteral("states/Connected.qml"), "DAMAGE-ME v2");
    // Stored uncompressed, so the marker text appears as-is in the archive for damageZip to find.
    damaged.stored = true;
    const QString built = env.root() + QStringLiteral("/damaged.zip");
    ASSERT_TRUE(writeZip(built, {damaged}));
    ASSERT_TRUE(damageZip(built, "DAMAGE-ME"));
    const QByteArray v2 = readFile(built);
    const QString part = download(QStringLiteral("template_9.zip"), v2);

    // The checksum matches v2's bytes, yet the add fails. v1's files, archive and row all stay,
    // and so does the v2 download.
    EXPECT_FALSE(addDownloaded(item(9, kivara::ContentType::TEMPLATE, md5Hex(v2)), part, DataManager::SelfUsed));

    EXPECT_EQ(readFile(content(QStringLiteral("template_9/states/Connected.qml"))), QByteArray("v1"));
    EXPECT_EQ(readFile(content(QStringLiteral("template_9.zip"))), v1);
    EXPECT_EQ(rowsOf(9), QStringList({"/template_9/|" + md5Hex(v1) + "|1|SC1"}));
    EXPECT_EQ(readFile(part), v2);
}

// ---- updateContent, removeContent, ensureTemplateUnpacked ----------------

TEST_F(ContentTest, updateContentRefreshesTheRowOfItsIdAndChecksum)
{
    struct Case
    {
        DataManager::ContentCollection collection;
        int selfUsedBefore;
        QString expectedSelfUsed;
    };
    // SharedOnly sets selfUsed to 0, SelfUsed and Special set it to 1, and Any keeps whatever was
    // stored.
    const Case cases[] = {
        {DataManager::Any, 0, "0"},
        {DataManager::Any, 1, "1"},
        {DataManager::SharedOnly, 1, "0"},
        {DataManager::SelfUsed, 0, "1"},
        {DataManager::Special, 0, "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.collection));
        exec(QStringLiteral("DELETE FROM content"));
        Row row;
        row.id = 5;
        row.source = QStringLiteral("/5.m4v");
        row.checksum = QStringLiteral("abc");
        row.selfUsed = c.selfUsedBefore;
        row.showcase = QStringLiteral("OLD");
        insertRow(row);
        QSignalSpy changed(&store, &DataManager::contentChanged);

        kivara::Content update = item(5, kivara::ContentType::VIDEO, QStringLiteral("abc"));
        update.start = "2020-01-02T03:04:05";
        update.finish = "2021-01-02T03:04:05+02:00";
        update.playorder = 7;
        update.isSpecial = true;
        update.name = "renamed";
        // Every column but the source takes the item's value; the showcase "OLD" becomes "SC1".
        EXPECT_TRUE(store.updateContent(update, c.collection));

        EXPECT_EQ(selectRows(QStringLiteral("SELECT start, finish, source, showcaseCode, playorder, is_special, name, "
                                            "selfUsed FROM content")),
                  QStringList({"2020-01-02T03:04:05.000|2021-01-02T03:04:05.000|/5.m4v|SC1|7|1|renamed|"
                               + c.expectedSelfUsed}));
        EXPECT_EQ(changed.count(), 1);
    }

    // Another checksum matches no row: nothing changes, and it still counts as done.
    EXPECT_TRUE(store.updateContent(item(5, kivara::ContentType::VIDEO, QStringLiteral("other")), DataManager::Any));
    // A checksum of "other" matches no row yet still returns true, and the name stays as the last
    // case left it.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT name FROM content")), QStringList({"renamed"}));
}

TEST_F(ContentTest, updateContentUnpacksATemplateWhoseDirectoryIsMissing)
{
    const QByteArray archive = templateZip({fileEntry(QStringLiteral("states/Connected.qml"), "Item {}")});
    const kivara::Content tmpl = item(9, kivara::ContentType::TEMPLATE, md5Hex(archive));
    ASSERT_TRUE(addDownloaded(tmpl, download(QStringLiteral("template_9.zip"), archive), DataManager::SelfUsed));

    ASSERT_TRUE(QDir(content(QStringLiteral("template_9"))).removeRecursively());
    // With SelfUsed, a missing template directory is unpacked again from the archive.
    EXPECT_TRUE(store.updateContent(tmpl, DataManager::SelfUsed));
    EXPECT_EQ(readFile(content(QStringLiteral("template_9/states/Connected.qml"))), QByteArray("Item {}"));

    // An existing empty directory counts as unpacked.
    ASSERT_TRUE(QDir(content(QStringLiteral("template_9"))).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(content(QStringLiteral("template_9"))));
    // An existing directory is not inspected, so nothing is unpacked into it.
    EXPECT_TRUE(store.updateContent(tmpl, DataManager::SelfUsed));
    EXPECT_FALSE(QFileInfo::exists(content(QStringLiteral("template_9/states"))));

    // Other collections never unpack.
    ASSERT_TRUE(QDir(content(QStringLiteral("template_9"))).removeRecursively());
    EXPECT_TRUE(store.updateContent(tmpl, DataManager::Any));
    EXPECT_FALSE(QFileInfo::exists(content(QStringLiteral("template_9"))));
}

TEST_F(ContentTest, ensureTemplateUnpackedWithoutArchive)
{
    LogCapture log;
    kivara::Content tmpl = item(9, kivara::ContentType::TEMPLATE);
    // Added by the directory's path with no archive on disk. The update still succeeds, logs at
    // debug level and creates no directory.
    ASSERT_TRUE(store.addContent(tmpl, content("template_9"), DataManager::SelfUsed));
    EXPECT_TRUE(store.updateContent(tmpl, DataManager::SelfUsed));
    EXPECT_TRUE(log.contains(QtDebugMsg, {QStringLiteral("Cannot open archive file at "),
                                          content(QStringLiteral("template_9.zip"))}));
    EXPECT_FALSE(QFileInfo::exists(content(QStringLiteral("template_9"))));
}

TEST_F(ContentTest, removeContentOnAMainComputerOnlyClearsTheFlagUnlessForced)
{
    struct Case
    {
        bool mainComputer;
        bool force;
        DataManager::ContentCollection collection;
        QStringList rowsAfter;
    };
    // On a computer that is not main, SelfUsed deletes the row. On a main computer, SelfUsed,
    // Special and Any only set selfUsed to 0, while SharedOnly or force deletes the row.
    const Case cases[] = {
        {false, false, DataManager::SelfUsed, {}},
        {true, false, DataManager::SelfUsed, {"/5.m4v|c|0|SC1"}},
        {true, false, DataManager::Special, {"/5.m4v|c|0|SC1"}},
        {true, false, DataManager::Any, {"/5.m4v|c|0|SC1"}},
        {true, false, DataManager::SharedOnly, {}},
        {true, true, DataManager::SelfUsed, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mainComputer) + std::to_string(c.force) + std::to_string(c.collection));
        exec(QStringLiteral("DELETE FROM content"));
        store.setMainComputer(c.mainComputer);
        Row row;
        row.id = 5;
        row.source = QStringLiteral("/5.m4v");
        row.checksum = QStringLiteral("c");
        insertRow(row);
        QSignalSpy changed(&store, &DataManager::contentChanged);

        EXPECT_TRUE(store.removeContent(item(5, kivara::ContentType::VIDEO), c.collection, c.force));

        EXPECT_EQ(rowsOf(5), c.rowsAfter);
        // One contentChanged in every case, whether the row was deleted or only its flag cleared.
        EXPECT_EQ(changed.count(), 1);
    }
}

TEST_F(ContentTest, aFailedWriteKeepsTheTableAndSignalsNothing)
{
    // From here on, every update and delete on content aborts.
    exec(QStringLiteral("CREATE TRIGGER refuse_update BEFORE UPDATE ON content BEGIN SELECT RAISE(ABORT, 'no'); END"));
    exec(QStringLiteral("CREATE TRIGGER refuse_delete BEFORE DELETE ON content BEGIN SELECT RAISE(ABORT, 'no'); END"));
    Row row;
    row.id = 5;
    row.source = QStringLiteral("/5.m4v");
    row.checksum = QStringLiteral("c");
    insertRow(row);
    QSignalSpy changed(&store, &DataManager::contentChanged);
    LogCapture log;

    EXPECT_FALSE(store.updateContent(item(5, kivara::ContentType::VIDEO, QStringLiteral("c")), DataManager::SelfUsed));
    EXPECT_FALSE(store.removeContent(item(5, kivara::ContentType::VIDEO), DataManager::SelfUsed, true));

    // The row keeps selfUsed 1 and "SC1", as inserted, after both calls fail.
    EXPECT_EQ(rowsOf(5), QStringList({"/5.m4v|c|1|SC1"}));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(log.contains(QtCriticalMsg, {QStringLiteral("updateContent query failed")}));
    EXPECT_TRUE(log.contains(QtCriticalMsg, {QStringLiteral("removeContent query failed")}));
}

} // namespace
