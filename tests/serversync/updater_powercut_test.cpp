// A power cut right after a run: what the run stored and named is on the
// card. The data home is a small ext4 card of 1 KiB blocks (as mke2fs makes
// a partition below 512 MiB); the run fetches two videos, a template, a
// logo, an icon and the price tag from the fake server, and at once, well
// within the kernel's write-back delay, the card stops as a power cut stops
// it (its log and page cache not written), is checked by e2fsck and
// mounted again. Every row names a whole file then, and every file is
// whole: its bytes as served, of the size recorded with it.
#include "tests/support/loopfilesystem.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"
#include "tests/support/ziparchivewriter.h"

#include "common/cardfile.h"
#include "syncmodel/templateextractor.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using namespace updatertest;

namespace {

// What the run is to store, by its path below the data home.
using StoredFiles = std::vector<std::pair<QString, QByteArray>>;

// The content rows' files below the data home (a template's archive
// beside its directory), read on a connection of their own.
QStringList namedContentFiles(const QString &databasePath)
{
    QStringList files;
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databasePath);
        EXPECT_TRUE(db.open());
        QSqlQuery query(db);
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT source, type FROM content ORDER BY id")));
        while (query.next()) {
            QString source = QStringLiteral("Content") + query.value(0).toString();
            if (query.value(1).toInt() == int(kivara::ContentType::TEMPLATE)) {
                source.chop(source.endsWith(QLatin1Char('/')) ? 1 : 0);
                source += QStringLiteral(".zip");
            }
            files.append(source);
        }
    }
    QSqlDatabase::removeDatabase(name);
    return files;
}

} // namespace

TEST(UpdaterPowerCut, whatARunStoredIsWholeAfterAPowerCut)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    LoopFileSystem card(home.path(), 8 * 1024 * 1024, 1024);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();

    const QString archive = QDir(QDir::tempPath()).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
    ASSERT_TRUE(writeZip(archive, {fileEntry(QStringLiteral("states/Connected.qml"), payload(9, 3000)),
                                   fileEntry(QStringLiteral("images/back.png"), payload(10, 5000))}));
    const QByteArray templateBytes = readFile(archive);
    QFile::remove(archive);
    const QByteArray first = payload(1, 48 * 1024);
    const QByteArray second = payload(2, 64 * 1024 + 100);
    const StoredFiles stored = {
        {QStringLiteral("Content/1.m4v"), first},
        {QStringLiteral("Content/2.m4v"), second},
        {QStringLiteral("Content/template_3.zip"), templateBytes},
        {QStringLiteral("Content/template_3/states/Connected.qml"), payload(9, 3000)},
        {QStringLiteral("Content/template_3/images/back.png"), payload(10, 5000)},
        {QStringLiteral("Logos/logo.png"), payload(4, 6000)},
        {QStringLiteral("Icons/icon.png"), payload(5, 2000)},
        {QStringLiteral("pricetag.png"), payload(6, 7000)},
    };

    // The small card has less room than an unpacking leaves free.
    setUnpackFreeSpaceMargin(0);
    struct MarginBack
    {
        ~MarginBack() { setUnpackFreeSpaceMargin(-1); }
    } marginBack;

    {
        UpdaterDevice device(false, home.path());
        FakeManagementServer &server = device.server;
        server.serveFile(QStringLiteral("v1.m4v"), first);
        server.serveFile(QStringLiteral("v2.m4v"), second);
        server.serveFile(QStringLiteral("t3.zip"), templateBytes);
        server.serveFile(QStringLiteral("logo.png"), payload(4, 6000));
        server.serveFile(QStringLiteral("icon.png"), payload(5, 2000));
        server.serveFile(QStringLiteral("tag.png"), payload(6, 7000));
        ScreenAnswer answer;
        answer.content = {contentJson(1, {server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(first)),
                          contentJson(2, {server.fileUrl(QStringLiteral("v2.m4v"))}, md5Hex(second)),
                          contentJson(3, {server.fileUrl(QStringLiteral("t3.zip"))}, md5Hex(templateBytes), 2)};
        answer.logos = {server.fileUrl(QStringLiteral("logo.png"))};
        answer.options = {QJsonObject{{QStringLiteral("name"), QStringLiteral("colour")},
                                      {QStringLiteral("value"), QStringLiteral("red")},
                                      {QStringLiteral("icon"), server.fileUrl(QStringLiteral("icon.png"))}}};
        answer.pricetag = server.fileUrl(QStringLiteral("tag.png"));
        device.answer(answer);
        device.schedule(UpdateSlot::Full);

        const UpdateRunRecord run = device.run();
        ASSERT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
        for (const auto &file : stored)
            ASSERT_EQ(readFile(home.filePath(file.first)).size(), file.second.size()) << file.first.toStdString();

        // The power goes while the store is open, before the kernel wrote
        // back what was not synced.
        ASSERT_TRUE(card.cutPower()) << card.whyNot().toStdString();
    }

    ASSERT_TRUE(card.mend()) << card.whyNot().toStdString();
    EXPECT_EQ(namedContentFiles(home.filePath(QStringLiteral("data.sqlite"))),
              (QStringList{QStringLiteral("Content/1.m4v"), QStringLiteral("Content/2.m4v"),
                           QStringLiteral("Content/template_3.zip")}));
    for (const auto &file : stored) {
        SCOPED_TRACE(file.first.toStdString());
        const QString path = home.filePath(file.first);
        EXPECT_EQ(QFileInfo(path).size(), qint64(file.second.size()));
        EXPECT_TRUE(readFile(path) == file.second) << "the file's bytes are not those stored";
    }
    // The downloads carry the size they were stored with; a template's
    // unpacked files are not checked so.
    for (const char *name : {"Content/1.m4v", "Content/2.m4v", "Content/template_3.zip", "Logos/logo.png",
                             "Icons/icon.png", "pricetag.png"}) {
        SCOPED_TRACE(name);
        const QString path = home.filePath(QLatin1String(name));
        EXPECT_EQ(CardFile::recordedSize(path), QFileInfo(path).size());
        EXPECT_TRUE(CardFile::isWhole(path));
    }
}
