// The settings file read and saved through SettingsFile: saves whose write
// is cut short leave the file as it was, byte for byte, and say why; what
// the process reads follows each save; an operator's file keeps every key
// as Qt's INI format reads it; a file that cannot be read is never
// replaced; a save killed half-way leaves the file whole. The process's file
// size limit cuts a write at a chosen byte, as a full card does at its last
// block (on a real card: settingsfullcard_test.cpp). Qt's own save put the
// cut temporary file in place of the settings and reported no error.
#include "common/settings/settingsfile.h"

#include "tests/support/childstatus.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/inireads.h"
#include "tests/support/logcapture.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/scratchcard.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include <fcntl.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kNoteBytes = 500;

enum class Writer
{
    // A change taken back when it cannot be saved (the RPC's settings, the
    // store's setters).
    TakenBack,
    // A change kept with the process (the error mask, the update flag, the
    // next slot, the version bookkeeping, the log rotation keys).
    Kept,
};

// Where the write of the new file is cut: at its start (what the locks
// beside the file take still fits), in its middle, in its last line.
enum class Cut
{
    AtTheStart,
    InTheMiddle,
    AtTheEnd,
};

qint64 limitFor(Cut cut, qint64 sizeBefore)
{
    switch (cut) {
    case Cut::AtTheStart:
        return 128;
    case Cut::InTheMiddle:
        return sizeBefore + kNoteBytes / 2;
    case Cut::AtTheEnd:
        break;
    }
    return sizeBefore + kNoteBytes;
}

struct CutCase
{
    const char *name;
    Writer writer;
    Cut cut;
};

void PrintTo(const CutCase &c, std::ostream *os)
{
    *os << c.name;
}

class SettingsSaveCutShort : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(SettingsSaveCutShort, leavesTheFileAsItWasUntilTheWriteFits)
{
    const CutCase &c = GetParam();
    TestEnvironment env;
    ASSERT_TRUE(SettingsFile().save({{QStringLiteral("apiRoot"), QStringLiteral("http://127.0.0.1:9/api/v4")},
                                     {QStringLiteral("apiToken"), QStringLiteral("t0ken")},
                                     {QStringLiteral("screenCode"), QStringLiteral("SCR-1")}}));
    const QByteArray before = readFile(env.settingsPath());
    ASSERT_FALSE(before.isEmpty());
    const QString note(kNoteBytes, QLatin1Char('n'));

    bool saved = true;
    bool limited = false;
    QString reason;
    {
        // Nothing but the save writes while the limit is set.
        SettingsFile settings;
        const FileSizeLimit limit(limitFor(c.cut, before.size()));
        limited = limit.isSet();
        saved = settings.save(SettingsChange().set(QStringLiteral("note"), note),
                              c.writer == Writer::Kept ? SettingsFile::Keep : SettingsFile::TakeBack);
        reason = settings.errorString();
    }
    ASSERT_TRUE(limited) << "the file size limit cannot be set";
    EXPECT_EQ(readFile(env.settingsPath()), before);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_EQ(besidesTheFile(env.settingsPath()), QStringList()) << "a save left files beside the settings";
    // The change taken back reads as the file has it; the one kept is
    // served and saved with the next save.
    EXPECT_EQ(SettingsFile().contains(QStringLiteral("note")), c.writer == Writer::Kept);

    ASSERT_TRUE(SettingsFile().save(SettingsChange().set(QStringLiteral("afterwards"), 1)));
    const QSettings::SettingsMap after = qtReadsOf(readFile(env.settingsPath()));
    EXPECT_EQ(after.value(QStringLiteral("apiToken")).toString(), QStringLiteral("t0ken"));
    EXPECT_EQ(after.value(QStringLiteral("screenCode")).toString(), QStringLiteral("SCR-1"));
    EXPECT_EQ(after.value(QStringLiteral("afterwards")).toInt(), 1);
    EXPECT_EQ(after.contains(QStringLiteral("note")), c.writer == Writer::Kept);
}

INSTANTIATE_TEST_SUITE_P(
        Writers, SettingsSaveCutShort,
        ::testing::Values(CutCase{"takenBackAtTheStart", Writer::TakenBack, Cut::AtTheStart},
                          CutCase{"takenBackInTheMiddle", Writer::TakenBack, Cut::InTheMiddle},
                          CutCase{"takenBackAtTheEnd", Writer::TakenBack, Cut::AtTheEnd},
                          CutCase{"keptAtTheStart", Writer::Kept, Cut::AtTheStart},
                          CutCase{"keptInTheMiddle", Writer::Kept, Cut::InTheMiddle},
                          CutCase{"keptAtTheEnd", Writer::Kept, Cut::AtTheEnd}),
        [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

// A save that fails before anything is written (here: a directory where
// the file belongs) is told without the reason of an earlier save that
// failed at its write.
TEST(SettingsSaveReason, isNeverAnEarlierSavesReason)
{
    TestEnvironment env;
    ASSERT_TRUE(SettingsFile().save(SettingsChange().set(QStringLiteral("apiToken"), QStringLiteral("t0ken"))));
    SettingsFile settings;
    QString written;
    {
        const FileSizeLimit limit(128);
        ASSERT_TRUE(limit.isSet());
        ASSERT_FALSE(settings.save(SettingsChange().set(QStringLiteral("note"), QString(kNoteBytes, QLatin1Char('n')))));
        written = settings.errorString();
    }
    ASSERT_FALSE(written.isEmpty());

    ASSERT_TRUE(QFile::remove(env.settingsPath()));
    ASSERT_TRUE(QDir().mkpath(env.settingsPath()));
    LogCapture log;
    EXPECT_FALSE(settings.save(SettingsChange().set(QStringLiteral("apiToken"), QStringLiteral("t0ken"))));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("Settings could not be saved to")));
    EXPECT_TRUE(settings.errorString().contains(QLatin1String("not a file"))) << settings.errorString().toStdString();
    EXPECT_FALSE(log.contains(written)) << written.toStdString();
}

// Qt serves a file from its copy in the process while the file's size and
// time of change (in ms) stay: saves in a row of the same size, within the
// same tick of the card's clock (here a card whose inodes keep whole
// seconds), must still be read by objects made before and after them, and
// by a handle of Qt's own.
TEST(SettingsFileRead, followsEverySaveOfTheSameSize)
{
    TestEnvironment env;
    const ScratchCard card(env.configHome(), {QStringLiteral("-I"), QStringLiteral("128")});
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    SettingsFile held;
    ASSERT_TRUE(held.save(SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-0"))));
    int stale = 0;
    for (int i = 1; i <= 20; ++i) {
        const QString code = QStringLiteral("SCR-%1").arg(i % 10);
        ASSERT_TRUE(SettingsFile().save(SettingsChange().set(QStringLiteral("screenCode"), code)));
        const bool read = held.value(QStringLiteral("screenCode")).toString() == code
                && SettingsFile().value(QStringLiteral("screenCode")).toString() == code
                && QSettings(env.settingsPath(), QSettings::IniFormat).value(QStringLiteral("screenCode")).toString()
                        == code;
        stale += read ? 0 : 1;
    }
    EXPECT_EQ(stale, 0) << "saves not read by the process";
}

// A save takes the keys as the file holds them at that moment, also a
// change that another program made in the same size and time of change
// (which Qt's copy in the process does not see).
TEST(SettingsFileSave, keepsAChangeMadeOnDiskThatTheProcessDidNotRead)
{
    TestEnvironment env;
    const QString path = env.settingsPath();
    ASSERT_TRUE(writeFile(path, "[General]\nproductCode=P-1\nscreenCode=SCR-1\n"));
    SettingsFile settings;
    ASSERT_EQ(settings.value(QStringLiteral("productCode")).toString(), QStringLiteral("P-1"));
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    ASSERT_TRUE(writeFile(path, "[General]\nproductCode=P-2\nscreenCode=SCR-1\n"));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);

    ASSERT_TRUE(settings.save(SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-2"))));
    const QSettings::SettingsMap values = qtReadsOf(readFile(path));
    EXPECT_EQ(values.value(QStringLiteral("productCode")).toString(), QStringLiteral("P-2"));
    EXPECT_EQ(values.value(QStringLiteral("screenCode")).toString(), QStringLiteral("SCR-2"));
    EXPECT_EQ(settings.value(QStringLiteral("productCode")).toString(), QStringLiteral("P-2"));
}

// Files as an operator edits them by hand. Qt's INI format reads each; a
// save of one key keeps every other key as Qt read it, and the file read
// afterwards has the new one.
TEST(SettingsFileSave, keepsEveryKeyOfAnOperatorsFileAsQtReadsIt)
{
    struct Case
    {
        const char *name;
        QByteArray text;
    };
    const Case cases[] = {
        {"commentBeforeAnIndentedKey", "; the management server\n  apiRoot=https://server.example/api/v4\n"},
        {"commentBeforeAnIndentedSection",
         "[General]\nproductCode=P-1\n; the screen\n  [screen]\nwidth=1920\n"},
        {"blankLinesAndComments", "\n\n# kept by hand\n[General]\n\napiToken = t0ken \n\n; end\n"},
        {"crlf", "[General]\r\napiRoot=http://127.0.0.1:9/api/v4\r\nscreenCode=SCR-1\r\n"},
        {"utf8Bom", "\xef\xbb\xbf[General]\nproductCode=P-1\n"},
        {"groups", "[General]\nproductCode=P-1\n[screen]\nwidth=1920\nheight=1080\n[a%20b]\nc=d\n"},
        {"lists", "[General]\ntags=shop, \"front, left\", 3\nempty=@Invalid()\n"},
        {"quotedValues", "[General]\nwifiNetwork=\"Shop ; Wi-Fi\"\nnote=\"  spaced  \"\nescaped=a\\tb\\\\c\n"},
        {"keysTheDaemonDoesNotKnow", "[General]\nplayerVolume=7\nx-vendor.flag=true\n[player]\nlayout=grid\n"},
        {"typedValues", "[General]\nsize=@Size(1920 1080)\nbytes=@ByteArray(\\0\\x1)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment env;
        const QString path = env.settingsPath();
        ASSERT_TRUE(writeFile(path, c.text));
        QSettings::SettingsMap expected = qtReadsOf(c.text);
        ASSERT_FALSE(expected.isEmpty());
        SettingsFile settings;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            EXPECT_EQ(settings.value(it.key()), it.value()) << it.key().toStdString();

        ASSERT_TRUE(settings.save(SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-9"))));
        expected.insert(QStringLiteral("screenCode"), QStringLiteral("SCR-9"));
        const QSettings::SettingsMap after = qtReadsOf(readFile(path));
        EXPECT_EQ(after.keys(), expected.keys());
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
    }
}

// A file that begins with a UTF-8 mark is read as UTF-8; Qt writes it back
// without the mark, so letters beyond ASCII must go escaped, or the next
// reader (and the save's own read-back) takes them for Latin-1 and the
// file can never be saved again.
TEST(SettingsFileSave, aFileWithAUtf8MarkKeepsItsLettersBeyondAscii)
{
    const QByteArray text = "\xef\xbb\xbf[General]\nshowcaseName=Caf\xc3\xa9 \xe2\x82\xac\n[screen]\nlabel=\xc3\x9f\n";
    TestEnvironment env;
    const QString path = env.settingsPath();
    ASSERT_TRUE(writeFile(path, text));
    QSettings::SettingsMap expected = qtReadsOf(text);
    ASSERT_EQ(expected.value(QStringLiteral("showcaseName")).toString(), QString::fromUtf8("Caf\xc3\xa9 \xe2\x82\xac"));
    SettingsFile settings;
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save);
        const QString code = QStringLiteral("SCR-%1").arg(save);
        ASSERT_TRUE(settings.save(SettingsChange().set(QStringLiteral("screenCode"), code)))
                << settings.errorString().toStdString();
        expected.insert(QStringLiteral("screenCode"), code);
        EXPECT_EQ(qtReadsOf(readFile(path)), expected);
    }
}

// A file in the settings' place that cannot be read is never replaced:
// Qt's INI format reads it as an empty file, and a save over it would drop
// every key it holds. The save fails with the reason; the file stays,
// nothing is left beside it, and the keys the process held are still
// served.
// A file that cannot even be looked at (its directory a loop of links, as a
// failing card's lookups fail) is not a missing file: the failed save serves
// the keys held, not an empty file's defaults.
TEST(SettingsFileSave, aFileThatCannotBeLookedAtKeepsTheKeysHeld)
{
    for (const SettingsFile::FailedSave onFailure : {SettingsFile::TakeBack, SettingsFile::Keep}) {
        SCOPED_TRACE(onFailure == SettingsFile::Keep ? "kept" : "taken back");
        TestEnvironment env;
        const QString path = env.settingsPath();
        ASSERT_TRUE(writeFile(path, "[General]\napiToken=t0ken\nscreenCode=SCR-1\n"));
        SettingsFile settings;
        ASSERT_EQ(settings.value(QStringLiteral("screenCode")).toString(), QStringLiteral("SCR-1"));
        const QString directory = QFileInfo(path).absolutePath();
        const QString aside = directory + QStringLiteral(".aside");
        ASSERT_TRUE(QDir().rename(directory, aside));
        ASSERT_TRUE(QFile::link(QFileInfo(directory).fileName(), directory));

        EXPECT_FALSE(settings.save(SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-2")),
                                   onFailure));
        EXPECT_EQ(settings.value(QStringLiteral("apiToken")).toString(), QStringLiteral("t0ken"));
        EXPECT_EQ(settings.value(QStringLiteral("screenCode")).toString(),
                  onFailure == SettingsFile::Keep ? QStringLiteral("SCR-2") : QStringLiteral("SCR-1"));
        ASSERT_TRUE(QFile::remove(directory));
        ASSERT_TRUE(QDir().rename(aside, directory));
    }
}

TEST(SettingsFileSave, neverReplacesAFileThatCannotBeRead)
{
    enum class Fault
    {
        // A card's failed block under the file's data.
        ReadError,
        DirectoryInItsPlace,
    };
    struct Case
    {
        const char *name;
        Fault fault;
        const char *reason;
    };
    const Case cases[] = {
        {"readError", Fault::ReadError, "cannot be read (Input/output error)"},
        {"directoryInItsPlace", Fault::DirectoryInItsPlace, "it is not a file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestEnvironment env;
        const QString path = env.settingsPath();
        std::unique_ptr<ScratchCard> card;
        if (c.fault == Fault::ReadError) {
            card = std::make_unique<ScratchCard>(env.configHome(), QStringList{QStringLiteral("-O"),
                                                                               QStringLiteral("^has_journal")},
                                                 QStringLiteral("noatime"));
            if (!card->isMounted()) {
                std::cout << "[ skipped  ] " << c.name << ": " << card->whyNot().toStdString() << std::endl;
                continue;
            }
        }
        // Read by the process before the fault.
        ASSERT_TRUE(writeFile(path, "[General]\napiToken=t0ken\nscreenCode=SCR-1\n"));
        SettingsFile settings;
        ASSERT_EQ(settings.value(QStringLiteral("screenCode")).toString(), QStringLiteral("SCR-1"));
        if (c.fault == Fault::ReadError) {
            ASSERT_TRUE(card->loseTheDataOf(path)) << card->whyNot().toStdString();
        } else {
            ASSERT_TRUE(QFile::remove(path));
            ASSERT_TRUE(writeFile(path + QStringLiteral("/kept"), "x"));
        }
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);

        LogCapture log;
        EXPECT_FALSE(settings.save(SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-2"))));
        EXPECT_TRUE(settings.errorString().contains(QLatin1String(c.reason))) << settings.errorString().toStdString();
        EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("Settings could not be saved to")));
        struct stat after {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(besidesTheFile(path), QStringList());
        // The keys held stay served: Qt reads what it cannot read as empty.
        EXPECT_EQ(settings.value(QStringLiteral("screenCode")).toString(), QStringLiteral("SCR-1"));
        EXPECT_EQ(settings.value(QStringLiteral("apiToken")).toString(), QStringLiteral("t0ken"));
        if (c.fault == Fault::DirectoryInItsPlace)
            EXPECT_EQ(readFile(path + QStringLiteral("/kept")), QByteArray("x"));
    }
}

// A process killed at any moment of its saves leaves the file whole (one
// of the versions it saved), and the next save removes what it left
// beside it.
TEST(SettingsFileSave, killedHalfWayLeavesTheFileWhole)
{
    TestEnvironment env;
    const QString path = env.settingsPath();
    ASSERT_TRUE(SettingsFile().save({{QStringLiteral("apiToken"), QStringLiteral("t0ken")},
                                     {QStringLiteral("count"), 0}}));
    int killedWhileSaving = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            (void)!::write(ready[1], "r", 1);
            SettingsFile settings;
            for (int i = 1;; ++i)
                settings.save(SettingsChange().set(QStringLiteral("count"), i).set(
                        QStringLiteral("note"), QString(100 + i % 300, QLatin1Char('n'))));
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(useconds_t(2000 + 3000 * round));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        killedWhileSaving += besidesTheFile(path).isEmpty() ? 0 : 1;

        const QSettings::SettingsMap values = qtReadsOf(readFile(path));
        EXPECT_EQ(values.value(QStringLiteral("apiToken")).toString(), QStringLiteral("t0ken"));
        const int count = values.value(QStringLiteral("count")).toInt();
        if (count > 0)
            EXPECT_EQ(values.value(QStringLiteral("note")).toString(), QString(100 + count % 300, QLatin1Char('n')));
    }
    ASSERT_TRUE(SettingsFile().save(SettingsChange().set(QStringLiteral("after"), true)));
    EXPECT_EQ(besidesTheFile(path), QStringList());
    std::cout << "[ figures  ] 12 kills, " << killedWhileSaving << " left files beside the settings" << std::endl;
}

} // namespace
