// The checked save of a settings file (CheckedIniSave) on what an operator's
// or another program's file may hold and be: values Qt reads back unequal
// to themselves, a file of junk, an owner, group and mode of its own, a
// symbolic link; saves of two processes at once; a card that fails at the
// last steps of a save.
#include "common/settings/checkedinisave.h"

#include "common/settings/failedsaves.h"
#include "common/settings/settingschange.h"

#include "tests/support/filesizelimit.h"
#include "tests/support/inireads.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/scratchcard.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The keys and values of the file as Qt's INI format reads it.
QSettings::SettingsMap qtReads(const QString &path)
{
    return qtReadsOf(readFile(path));
}

struct stat statusOf(const QString &path)
{
    struct stat status {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status;
}

// Bytes this process has had written to storage so far.
qint64 bytesWritten()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("write_bytes:"))
            return line.mid(int(qstrlen("write_bytes:"))).trimmed().toLongLong();
    }
    return -1;
}

// Values that Qt's INI format reads back unequal to themselves in this
// process (QtCore alone), as other programs write them: each save of the
// file still succeeds, the keys of the file stay, and the next save too.
TEST(CheckedIniSaveValues, aValueUnequalToItselfFailsNoSave)
{
    struct Case
    {
        const char *name;
        QByteArray text;
        SettingsChange change;
    };
    // A QColor as a Qt GUI program writes it (its type 67, then its spec,
    // alpha, red, green, blue and padding).
    const QByteArray color = "@Variant(\\0\\0\\0\\x43\\x1\\xff\\xff\\xff\\xff\\0\\0\\0\\0\\0\\0)";
    const Case cases[] = {
        {"colorOfAGuiProgram", "[General]\nproductCode=P-1\n[player]\ncolor=" + color + "\n", {}},
        {"nanDouble", "[General]\nproductCode=P-1\n", {{QStringLiteral("ratio"), qQNaN()}}},
        {"nanFloat", "[General]\nproductCode=P-1\n", {{QStringLiteral("ratio"), float(qQNaN())}}},
        {"nanDoubleInTheFile", "[General]\nproductCode=P-1\nratio=nan\n", {}},
        // A float as Qt writes one (type 38), of a NaN's bits.
        {"nanFloatInTheFile", "[General]\nproductCode=P-1\nratio=@Variant(\\0\\0\\0\\x87\\x7f\\xc0\\0\\0)\n", {}},
        // A type of its own that another program registered (user type,
        // then its name), unknown here.
        {"userTypeOfAnotherProgram",
         "[General]\nproductCode=P-1\nlayout=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\aMyTile\\0\\0\\0\\0\\x5)\n", {}},
        // A map of "c", the QColor, and "x", the int 3.
        {"mapHoldingAColor",
         "[General]\nproductCode=P-1\nscheme=@Variant(\\0\\0\\0\\b\\0\\0\\0\\x2\\0\\0\\0\\x2\\0\\x63"
                 + color.mid(9, color.size() - 10)
                 + "\\0\\0\\0\\x2\\0x\\0\\0\\0\\x2\\0\\0\\0\\x3)\n",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("settings.ini"));
        ASSERT_TRUE(writeFile(path, c.text));
        for (int save = 0; save < 3; ++save) {
            SCOPED_TRACE("save " + std::to_string(save));
            SettingsChange change = c.change;
            change.set(QStringLiteral("screenCode"), QStringLiteral("SCR-%1").arg(save));
            QString why;
            EXPECT_TRUE(CheckedIniSave::apply(path, change, CheckedIniSave::KeepMode, &why)) << why.toStdString();
            const QSettings::SettingsMap values = qtReads(path);
            EXPECT_EQ(values.value(QStringLiteral("productCode")).toString(), QStringLiteral("P-1"));
            EXPECT_EQ(values.value(QStringLiteral("screenCode")).toString(), QStringLiteral("SCR-%1").arg(save));
            EXPECT_EQ(besidesTheFile(path), QStringList());
        }
    }
}

// What Qt keeps of each value still tells a value changed from the one
// written.
TEST(CheckedIniSaveValues, aValueChangedIsToldFromTheOneWritten)
{
    struct Case
    {
        const char *name;
        QVariant written;
        QVariant read;
        bool same;
    };
    const Case cases[] = {
        {"intAsItsText", 5, QStringLiteral("5"), true},
        {"intAsOtherText", 5, QStringLiteral("05"), false},
        {"flagAsItsText", true, QStringLiteral("true"), true},
        {"nanAsItsText", qQNaN(), QStringLiteral("nan"), true},
        {"nanFloat", float(qQNaN()), float(qQNaN()), true},
        {"nanAndANumber", qQNaN(), 1.5, false},
        {"textChanged", QStringLiteral("a"), QStringLiteral("a "), false},
        {"listAsItsTexts", QVariantList{1, 2}, QStringList{QStringLiteral("1"), QStringLiteral("2")}, true},
        {"listWithAnItemChanged", QStringList{QStringLiteral("1"), QStringLiteral("2")},
         QStringList{QStringLiteral("1"), QStringLiteral("3")}, false},
        {"listOfOneAsItsItem", QStringList{QStringLiteral("a")}, QStringLiteral("a"), true},
        {"emptyListAsNoValue", QStringList{}, QVariant(), true},
        {"mapChanged", QVariantMap{{QStringLiteral("x"), 3}}, QVariantMap{{QStringLiteral("x"), 4}}, false},
        {"bytesAndText", QByteArray("a"), QStringLiteral("a"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SettingsChange::readsTheSame(c.written, c.read), c.same);
        EXPECT_TRUE(SettingsChange::readsTheSame(c.written, c.written));
        EXPECT_TRUE(SettingsChange::readsTheSame(c.read, c.read));
    }
}

// A file of junk that Qt rewrites as some other keys (what it reads of it
// does not read back so): its saves fail, and the tries write a bounded
// number of bytes, not a whole new copy per call.
TEST(CheckedIniSaveRetries, aFileThatFailsEverySaveIsNotWrittenAgainAndAgain)
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("settings.ini"));
    QByteArray junk(2 * 1024 * 1024, Qt::Uninitialized);
    std::mt19937 random(7);
    for (char &byte : junk)
        byte = char(random());
    ASSERT_TRUE(writeFile(path, junk));
    constexpr int kSaves = 12;
    const qint64 before = bytesWritten();
    ASSERT_GE(before, 0) << "no /proc/self/io";
    int saved = 0;
    QStringList reasons;
    for (int i = 0; i < kSaves; ++i) {
        QString why;
        // Each a change of its own, as the daemon's next slot is.
        saved += CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("nextSlot"), i),
                                       CheckedIniSave::KeepMode, &why)
                ? 1
                : 0;
        reasons.append(why);
        EXPECT_EQ(besidesTheFile(path), QStringList());
    }
    ::sync();
    const qint64 written = bytesWritten() - before;
    std::cout << "[ figures  ] " << kSaves << " saves of a file of " << junk.size() << " bytes of junk: " << saved
              << " saved, " << written << " bytes written; the last: " << reasons.last().toStdString() << std::endl;
    // One try, and what another hour's may write.
    EXPECT_LE(written, 2 * junk.size() + FailedSaves::kBytesPerHour);
    if (saved == 0)
        EXPECT_EQ(readFile(path), junk);

    // Once the file is another, its saves are tried again.
    ASSERT_TRUE(writeFile(path, "[General]\nproductCode=P-1\n"));
    QString why;
    EXPECT_TRUE(CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("nextSlot"), 0),
                                      CheckedIniSave::KeepMode, &why))
            << why.toStdString();
}

// The tries that failed on a card short of room, each counted at the
// file's size, hold back no save once the card has room again, though the
// file is as it was; tries that failed on a card with room (a card's
// error) still do, and so does a card that got back too little room.
TEST(CheckedIniSaveRetries, triesThatFailedForWantOfRoomHoldBackNoSaveOnceThereIsRoom)
{
    struct Case
    {
        const char *name;
        qint64 roomAtTheTries;
        qint64 roomNow;
        bool tried;
    };
    constexpr qint64 kFile = 2048;
    const qint64 wanted = FailedSaves::roomWantedFor(kFile);
    const Case cases[] = {
        {"fullCardStillFull", 0, 0, false},
        {"fullCardWithRoomAgain", 0, wanted, true},
        {"fullCardWithTooLittleRoom", 0, wanted - 1, false},
        {"cardWithRoomThatFailed", wanted, 2 * wanted, false},
        {"roomUnknown", -1, 2 * wanted, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QStringLiteral("/nonexistent/%1/settings.ini").arg(QLatin1String(c.name));
        const QByteArray state = "1:2:2048:3.4";
        for (qint64 bytes = 0; bytes < FailedSaves::kBytesPerHour; bytes += kFile)
            FailedSaves::record(path, state, QByteArray::number(bytes), kFile, c.roomAtTheTries, false,
                                QStringLiteral("Qt could not write it"));
        EXPECT_FALSE(FailedSaves::refusal(path, state, "next", c.roomAtTheTries).isEmpty());
        EXPECT_EQ(FailedSaves::refusal(path, state, "next", c.roomNow).isEmpty(), c.tried);
        FailedSaves::forget(path);
    }
}

// A card that filled up fails every save of a file, more times than the
// hour's bytes allow for its size (the daemon saves its next slot at every
// tick, the RPC a caller's settings): once room is made, though the file is
// as it was, the next save succeeds.
TEST(CheckedIniSaveRetries, savesThatFailedOnAFullCardHoldBackNoSaveOnceItHasRoom)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const LoopFileSystem card(directory.path(), 8 * 1024 * 1024, 1024);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    const QString path = directory.filePath(QStringLiteral("settings.ini"));
    const QByteArray text = "[General]\nproductCode=P-1\nnote=" + QByteArray(100 * 1024, 'n') + "\n";
    ASSERT_TRUE(writeFile(path, text));
    ASSERT_TRUE(card.fill());
    // Until the tries that failed count as much as the hour allows (some
    // fail before Qt writes, the directory without room for the name of the
    // file's link): ten times what it takes at the least bounds the loop.
    const QLatin1String spent("not written again within the hour");
    const int least = int(FailedSaves::kBytesPerHour / text.size()) + 1;
    int tries = 0;
    QString why;
    while (!why.startsWith(spent) && tries < 10 * least) {
        ASSERT_FALSE(CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("nextSlot"), tries),
                                           CheckedIniSave::KeepMode, &why))
                << "try " << tries;
        ++tries;
    }
    ASSERT_TRUE(why.startsWith(spent)) << tries << " tries, the last: " << why.toStdString();
    ASSERT_GT(tries, least);
    EXPECT_EQ(readFile(path), text);

    ASSERT_TRUE(card.giveBack());
    EXPECT_TRUE(CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("nextSlot"), tries),
                                      CheckedIniSave::KeepMode, &why))
            << why.toStdString();
    const QSettings::SettingsMap values = qtReads(path);
    EXPECT_EQ(values.value(QStringLiteral("nextSlot")).toInt(), tries);
    EXPECT_EQ(values.value(QStringLiteral("note")).toByteArray(), QByteArray(100 * 1024, 'n'));
}

// A change whose new file does not read back as written (a key of no
// name, which Qt reads but does not write back) fails the same way at every
// try: it is tried once, not written again while the file stays as it is,
// and another change is tried.
TEST(CheckedIniSaveRetries, aChangeThatFailsIsNotWrittenAgainOnTheSameFile)
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("settings.ini"));
    const QByteArray text = "[General]\nproductCode=P-1\n[player]\n=1\n";
    ASSERT_TRUE(writeFile(path, text));
    const SettingsChange change = SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-1"));
    QString first;
    ASSERT_FALSE(CheckedIniSave::apply(path, change, CheckedIniSave::KeepMode, &first));
    EXPECT_TRUE(first.contains(QLatin1String("does not read back as written"))) << first.toStdString();
    for (int again = 0; again < 3; ++again) {
        QString why;
        EXPECT_FALSE(CheckedIniSave::apply(path, change, CheckedIniSave::KeepMode, &why));
        EXPECT_TRUE(why.startsWith(QLatin1String("not written again"))) << why.toStdString();
        EXPECT_TRUE(why.contains(first)) << why.toStdString();
    }
    QString other;
    EXPECT_FALSE(CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-2")),
                                       CheckedIniSave::KeepMode, &other));
    EXPECT_TRUE(other.contains(QLatin1String("does not read back as written"))) << other.toStdString();
    EXPECT_EQ(readFile(path), text);
    EXPECT_EQ(besidesTheFile(path), QStringList());
}

// A new file cut short (a write limit, a card full for a moment; here the
// process's file size limit) reads back otherwise than meant, but says
// nothing of the same change on a card that takes it whole: the same change
// saved again once it fits is written and succeeds, wherever the cut fell
// (inside a line, or just after one, where the cut file ends as Qt ends a
// whole one).
TEST(CheckedIniSaveRetries, theSameChangeCutShortSavesOnceItFits)
{
    const QByteArray text = "[General]\napiRoot=http://127.0.0.1:9/api/v4\nproductCode=P-1\nscreenCode=SCR-1\n";
    const SettingsChange change = SettingsChange()
                                          .set(QStringLiteral("note"), QString(300, QLatin1Char('n')))
                                          .set(QStringLiteral("nextUpdateSlot"), QStringLiteral("slot-1"));
    // What Qt writes of the change whole, on a file of its own.
    QByteArray whole;
    {
        QTemporaryDir scratch;
        const QString copy = scratch.filePath(QStringLiteral("whole.ini"));
        ASSERT_TRUE(writeFile(copy, text));
        QString why;
        ASSERT_TRUE(CheckedIniSave::apply(copy, change, CheckedIniSave::KeepMode, &why)) << why.toStdString();
        whole = readFile(copy);
    }
    const int noteLine = whole.indexOf("note=");
    ASSERT_GT(noteLine, 0);
    struct Case
    {
        const char *name;
        qint64 limit;
    };
    const Case cases[] = {
        {"insideALine", noteLine + 100},
        {"justAfterALine", noteLine},
        {"beforeTheLastLine", whole.lastIndexOf('\n', whole.size() - 2) + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.limit, whole.size());
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("settings.ini"));
        ASSERT_TRUE(writeFile(path, text));
        QString first;
        {
            const FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.isSet()) << "the file size limit cannot be set";
            ASSERT_FALSE(CheckedIniSave::apply(path, change, CheckedIniSave::KeepMode, &first));
        }
        EXPECT_FALSE(first.isEmpty());
        EXPECT_EQ(readFile(path), text);
        QString why;
        EXPECT_TRUE(CheckedIniSave::apply(path, change, CheckedIniSave::KeepMode, &why)) << why.toStdString();
        EXPECT_EQ(readFile(path), whole);
        EXPECT_EQ(besidesTheFile(path), QStringList());
    }
}

// What a failed save holds back is that change, value and all: after a
// save that failed the same way on the file as it is, another value of the
// same key is tried (and here fails the same way, said in its own words),
// and a removal of a key is not taken for a value of it.
TEST(CheckedIniSaveRetries, anotherValueOfTheKeyIsTriedAfterAFailure)
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("settings.ini"));
    // A key of no name, which Qt reads but does not write back: every new
    // file reads back otherwise, whole.
    const QByteArray text = "[General]\nproductCode=P-1\n[player]\n=1\n";
    ASSERT_TRUE(writeFile(path, text));
    const QString key = QStringLiteral("screenCode");
    const SettingsChange changes[] = {
        SettingsChange().set(key, QStringLiteral("SCR-1")),
        SettingsChange().set(key, QStringLiteral("SCR-2")),
        SettingsChange().set(key, 2),
        SettingsChange().set(QStringLiteral("productCode"), QStringLiteral("P-2")),
        SettingsChange().remove(QStringLiteral("productCode")),
    };
    for (const SettingsChange &change : changes) {
        SCOPED_TRACE(change.keys().join(QLatin1Char(',')).toStdString() + " "
                     + change.valueOf(change.keys().first(), QStringLiteral("(removed)")).toString().toStdString());
        QString why;
        EXPECT_FALSE(CheckedIniSave::apply(path, change, CheckedIniSave::KeepMode, &why));
        EXPECT_TRUE(why.startsWith(QLatin1String("the new file"))) << why.toStdString();
        EXPECT_TRUE(why.contains(QLatin1String("does not read back as written"))) << why.toStdString();
    }
    // The same change again is what is held back.
    QString again;
    EXPECT_FALSE(CheckedIniSave::apply(path, changes[1], CheckedIniSave::KeepMode, &again));
    EXPECT_TRUE(again.startsWith(QLatin1String("not written again"))) << again.toStdString();
    EXPECT_EQ(readFile(path), text);
}

// A save that returned is on the card: the card stopped as a power cut
// stops it right after the save, with nothing else synced since, holds the
// new file under the settings' name, not the one it replaced.
TEST(CheckedIniSavePowerCut, aSaveThatReturnedIsOnTheCard)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    LoopFileSystem card(directory.path(), 8 * 1024 * 1024, 1024);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    const QString path = directory.filePath(QStringLiteral("Halvorn Lab/settings.ini"));
    QString why;
    ASSERT_TRUE(CheckedIniSave::apply(path,
                                      SettingsChange()
                                              .set(QStringLiteral("apiToken"), QStringLiteral("t0ken"))
                                              .set(QStringLiteral("nextUpdateSlot"), QStringLiteral("slot-1")),
                                      CheckedIniSave::OwnerOnly, &why))
            << why.toStdString();
    // All of it on the card: only the next save is in question.
    ::sync();

    const SettingsChange next = SettingsChange().set(QStringLiteral("nextUpdateSlot"), QStringLiteral("slot-2"));
    ASSERT_TRUE(CheckedIniSave::apply(path, next, CheckedIniSave::OwnerOnly, &why))
            << why.toStdString();
    const QByteArray saved = readFile(path);
    ASSERT_TRUE(card.cutPower()) << card.whyNot().toStdString();

    ASSERT_TRUE(card.mend()) << card.whyNot().toStdString();
    EXPECT_TRUE(readFile(path) == saved) << "the file after the power cut: " << readFile(path).toStdString();
    const QSettings::SettingsMap values = qtReads(path);
    EXPECT_EQ(values.value(QStringLiteral("nextUpdateSlot")).toString(), QStringLiteral("slot-2"));
    EXPECT_EQ(values.value(QStringLiteral("apiToken")).toString(), QStringLiteral("t0ken"));
    EXPECT_EQ(besidesTheFile(path), QStringList());
}

// The file an operator provisioned keeps its owner and group at every save,
// and its mode: the daemon's own file without the group's and others'
// bits (0400 kept), another program's file ("screen.ini", which the player
// reads) all of it. The tests run as root, which may give a file away.
TEST(CheckedIniSaveAccess, theNewFileKeepsTheOwnerGroupAndModeOfTheOldOne)
{
    struct Case
    {
        const char *name;
        CheckedIniSave::FileAccess access;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        mode_t modeAfter;
    };
    const Case cases[] = {
        {"ownFileOfAUser", CheckedIniSave::OwnerOnly, 1000, 1000, 0600, 0600},
        {"ownFileOfAGroup", CheckedIniSave::OwnerOnly, 0, 44, 0640, 0600},
        {"ownFileReadOnly", CheckedIniSave::OwnerOnly, 0, 0, 0400, 0400},
        {"ownFileOfAUserReadOnly", CheckedIniSave::OwnerOnly, 1000, 1000, 0400, 0400},
        {"playersFile", CheckedIniSave::KeepMode, 0, 0, 0644, 0644},
        {"playersFileOfAUserAndGroup", CheckedIniSave::KeepMode, 1000, 44, 0640, 0640},
        {"playersFileOpenToAll", CheckedIniSave::KeepMode, 1000, 1000, 0666, 0666},
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "not root: a file cannot be given away";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("settings.ini"));
        ASSERT_TRUE(writeFile(path, "[General]\nproductCode=P-1\n"));
        const QByteArray name = QFile::encodeName(path);
        ASSERT_EQ(::chown(name.constData(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(name.constData(), c.mode), 0);
        for (int save = 0; save < 2; ++save) {
            SCOPED_TRACE("save " + std::to_string(save));
            QString why;
            ASSERT_TRUE(CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("screenCode"), save), c.access,
                                              &why))
                    << why.toStdString();
            const struct stat after = statusOf(path);
            EXPECT_EQ(after.st_uid, c.uid);
            EXPECT_EQ(after.st_gid, c.gid);
            EXPECT_EQ(after.st_mode & 07777, c.modeAfter) << std::oct << (after.st_mode & 07777);
            EXPECT_EQ(qtReads(path).value(QStringLiteral("screenCode")).toInt(), save);
        }
    }
}

// A daemon that is not root saves a file of another owner that it may
// write (a board's file, through its group or its mode): it may not give
// the new file away, which stays its own, with the file's group where the
// daemon is of it and the file's mode; the save succeeds, as Qt's own did.
// Each case is saved by a child of the test as an unprivileged user.
TEST(CheckedIniSaveAccess, aFileOfAnotherOwnerIsSavedByAProcessThatIsNotRoot)
{
    struct Case
    {
        const char *name;
        CheckedIniSave::FileAccess access;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        // Of the saving process besides its own.
        gid_t otherGroup;
        gid_t gidAfter;
        mode_t modeAfter;
    };
    constexpr uid_t kSaver = 65534;
    constexpr gid_t kSaversGroup = 65534;
    constexpr gid_t kBoardGroup = 12345;
    const Case cases[] = {
        {"throughTheSaversGroup", CheckedIniSave::KeepMode, 1000, kSaversGroup, 0664, kSaversGroup, kSaversGroup, 0664},
        {"throughAnotherGroupOfTheSaver", CheckedIniSave::KeepMode, 1000, kBoardGroup, 0660, kBoardGroup, kBoardGroup,
         0660},
        {"throughItsModeOpenToAll", CheckedIniSave::KeepMode, 1000, 1000, 0666, kSaversGroup, kSaversGroup, 0666},
        {"ownFileThroughTheGroup", CheckedIniSave::OwnerOnly, 1000, kBoardGroup, 0660, kBoardGroup, kBoardGroup,
         0600},
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "not root: no other user to save as";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(directory.path()).constData(), 0755), 0);
        const QString board = directory.filePath(QStringLiteral("board"));
        ASSERT_TRUE(QDir().mkpath(board));
        ASSERT_EQ(::chown(QFile::encodeName(board).constData(), kSaver, kSaversGroup), 0);
        const QString path = board + QStringLiteral("/screen.ini");
        ASSERT_TRUE(writeFile(path, "[General]\nproductCode=P-1\n"));
        const QByteArray name = QFile::encodeName(path);
        ASSERT_EQ(::chown(name.constData(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(name.constData(), c.mode), 0);
        int reason[2];
        ASSERT_EQ(::pipe(reason), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(reason[0]);
            const gid_t groups[] = {c.otherGroup};
            if (::setgroups(1, groups) != 0 || ::setgid(kSaversGroup) != 0 || ::setuid(kSaver) != 0)
                ::_exit(2);
            if (::access(QFile::encodeName(board).constData(), W_OK | X_OK) != 0)
                ::_exit(77);
            QString why;
            const bool saved = CheckedIniSave::apply(
                    path, SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-1")), c.access, &why);
            const QByteArray text = why.toUtf8();
            (void)!::write(reason[1], text.constData(), size_t(text.size()));
            ::_exit(saved ? 0 : 1);
        }
        ::close(reason[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        char text[1024] = {};
        (void)!::read(reason[0], text, sizeof text - 1);
        ::close(reason[0]);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "user " << kSaver << " cannot reach " << board.toStdString();
        ASSERT_NE(WEXITSTATUS(status), 2) << "the child cannot become user " << kSaver;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed: " << text;
        const struct stat after = statusOf(path);
        EXPECT_EQ(after.st_uid, kSaver);
        EXPECT_EQ(after.st_gid, c.gidAfter);
        EXPECT_EQ(after.st_mode & 07777, c.modeAfter) << std::oct << (after.st_mode & 07777);
        const QSettings::SettingsMap values = qtReads(path);
        EXPECT_EQ(values.value(QStringLiteral("productCode")).toString(), QStringLiteral("P-1"));
        EXPECT_EQ(values.value(QStringLiteral("screenCode")).toString(), QStringLiteral("SCR-1"));
        EXPECT_EQ(besidesTheFile(path), QStringList());
    }
}

// A symbolic link in the settings' place (to a file in another directory,
// through a second link) stays, and the file it leads to takes the save.
TEST(CheckedIniSaveLink, aSymbolicLinkIsFollowedAndKept)
{
    QTemporaryDir directory;
    const QString target = directory.filePath(QStringLiteral("provisioned/settings.ini"));
    ASSERT_TRUE(writeFile(target, "[General]\nproductCode=P-1\n"));
    const QString middle = directory.filePath(QStringLiteral("links/middle.ini"));
    const QString path = directory.filePath(QStringLiteral("config/settings.ini"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(middle).absolutePath()));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    ASSERT_EQ(::symlink("../provisioned/settings.ini", QFile::encodeName(middle).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(middle).constData(), QFile::encodeName(path).constData()), 0);

    QString why;
    ASSERT_TRUE(CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-1")),
                                      CheckedIniSave::OwnerOnly, &why))
            << why.toStdString();
    for (const QString &link : {path, middle}) {
        struct stat status {};
        ASSERT_EQ(::lstat(QFile::encodeName(link).constData(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << link.toStdString() << " was replaced";
    }
    const QSettings::SettingsMap values = qtReads(target);
    EXPECT_EQ(values.value(QStringLiteral("productCode")).toString(), QStringLiteral("P-1"));
    EXPECT_EQ(values.value(QStringLiteral("screenCode")).toString(), QStringLiteral("SCR-1"));
    EXPECT_EQ(besidesTheFile(target), QStringList());

    // A save that fails (here: a key of no name, which Qt reads but does
    // not write back) leaves the file behind the links as it was.
    const QByteArray unsaved = "[General]\nproductCode=P-1\n[player]\n=1\n";
    ASSERT_TRUE(writeFile(target, unsaved));
    EXPECT_FALSE(CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-2")),
                                       CheckedIniSave::OwnerOnly, &why));
    EXPECT_EQ(readFile(target), unsaved);
    EXPECT_EQ(besidesTheFile(target), QStringList());
}

// Saves of two processes at once take turns: each adds keys of its own, and
// the file ends with every key of both, none lost to a save that read the
// file before the other's rename.
TEST(CheckedIniSaveProcesses, savesOfTwoProcessesTakeTurns)
{
    constexpr int kSavesEach = 40;
    constexpr int kTriesEach = 20;
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("settings.ini"));
    ASSERT_TRUE(writeFile(path, "[General]\nproductCode=P-1\n"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2] = {};
    for (int child = 0; child < 2; ++child) {
        children[child] = ::fork();
        ASSERT_GE(children[child], 0);
        if (children[child] == 0) {
            (void)!::write(ready[1], "r", 1);
            char go = 0;
            (void)!::read(start[0], &go, 1);
            int failed = 0;
            for (int i = 0; i < kSavesEach; ++i) {
                const SettingsChange change = SettingsChange().set(QStringLiteral("p%1/k%2").arg(child).arg(i), i);
                QString why;
                // A save refused after its wait for the other's lock (a
                // slow card's syncs, and the other process taking the
                // lock again at once) goes again: the test is of what the
                // saves keep, not of how long one waits.
                bool saved = false;
                for (int tries = 0; tries < kTriesEach && !saved; ++tries) {
                    saved = CheckedIniSave::apply(path, change, CheckedIniSave::KeepMode, &why);
                    if (!why.startsWith(QLatin1String("another process is saving")))
                        break;
                }
                failed += saved ? 0 : 1;
            }
            ::_exit(failed);
        }
    }
    char byte = 0;
    for (int child = 0; child < 2; ++child)
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Both start at once.
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "saves that failed";
    }
    for (int fd : {ready[0], ready[1], start[0], start[1]})
        ::close(fd);
    const QSettings::SettingsMap values = qtReads(path);
    int lost = 0;
    for (int child = 0; child < 2; ++child) {
        for (int i = 0; i < kSavesEach; ++i)
            lost += values.value(QStringLiteral("p%1/k%2").arg(child).arg(i)).toInt() == i
                            && values.contains(QStringLiteral("p%1/k%2").arg(child).arg(i))
                    ? 0
                    : 1;
    }
    EXPECT_EQ(lost, 0) << "keys lost of " << 2 * kSavesEach;
    EXPECT_EQ(values.value(QStringLiteral("productCode")).toString(), QStringLiteral("P-1"));
    EXPECT_EQ(besidesTheFile(path), QStringList());
}

// The file's inode flag that the kernel checks at a rename over it (a file
// that may not be replaced), set for the object's life.
class Immutable
{
public:
    explicit Immutable(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
        m_set = m_fd >= 0 && flags(&m_flags) && setFlags(m_flags | FS_IMMUTABLE_FL);
    }
    ~Immutable()
    {
        if (m_set)
            setFlags(m_flags);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Immutable(const Immutable &) = delete;
    Immutable &operator=(const Immutable &) = delete;

    bool isSet() const { return m_set; }

private:
    bool flags(int *value) const { return ::ioctl(m_fd, FS_IOC_GETFLAGS, value) == 0; }
    bool setFlags(int value) const { return ::ioctl(m_fd, FS_IOC_SETFLAGS, &value) == 0; }

    const int m_fd;
    int m_flags = 0;
    bool m_set = false;
};

// A rename over the file that fails, the save's last step: the save fails
// with why, the file is as it was, and the new file is not left beside it.
TEST(CheckedIniSaveFailing, aRenameOverTheFileThatFailsFailsTheSave)
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("settings.ini"));
    const QByteArray text = "[General]\nproductCode=P-1\n";
    ASSERT_TRUE(writeFile(path, text));
    QString why;
    bool saved = true;
    {
        const Immutable immutable(path);
        if (!immutable.isSet())
            GTEST_SKIP() << "the file system takes no immutable flag";
        saved = CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-1")),
                                      CheckedIniSave::KeepMode, &why);
    }
    EXPECT_FALSE(saved);
    EXPECT_TRUE(why.contains(QLatin1String("cannot be renamed over it"))) << why.toStdString();
    EXPECT_EQ(readFile(path), text);
    EXPECT_EQ(besidesTheFile(path), QStringList());
}

// A card that takes no write any more once Qt has written the new file to
// what the kernel holds of it (Qt syncs it too, but does not look at the
// result): the sync of the new file, before it takes the settings' name,
// fails the save, and the name keeps the file as it was.
TEST(CheckedIniSaveFailing, aNewFileThatCannotBeSyncedFailsTheSave)
{
    QTemporaryDir directory;
    const QString mount = directory.filePath(QStringLiteral("card"));
    ASSERT_TRUE(QDir().mkpath(mount));
    ScratchCard card(mount, {QStringLiteral("-O"), QStringLiteral("^has_journal"), QStringLiteral("-e"),
                             QStringLiteral("continue")},
                     QStringLiteral("noatime"));
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    const QString path = mount + QStringLiteral("/settings.ini");
    ASSERT_TRUE(writeFile(path, "[General]\nproductCode=P-1\n"));
    // A save first: what the next one reads of the card is then held by the
    // kernel.
    QString why;
    ASSERT_TRUE(CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-1")),
                                      CheckedIniSave::KeepMode, &why))
            << why.toStdString();
    const QByteArray before = readFile(path);
    ASSERT_TRUE(card.failEveryWrite()) << card.whyNot().toStdString();

    EXPECT_FALSE(CheckedIniSave::apply(path, SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-2")),
                                       CheckedIniSave::KeepMode, &why));
    EXPECT_TRUE(why.contains(QLatin1String("cannot be synced"))) << why.toStdString();
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(besidesTheFile(path), QStringList());
}

} // namespace
