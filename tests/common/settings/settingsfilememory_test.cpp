// What the process holds of a settings file: reads answer from memory while
// a save waits for the directory's lock (another process saving a file of
// the directory), and the changes kept after a failed save are served until
// a save that succeeds takes them, and never after. A failed save here is
// one whose write the process's file size limit cuts short, as a full card
// does.
#include "common/settings/settingsfile.h"

#include "tests/support/directorylockholder.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Makes every write of the file fail: it holds more than the size limit.
const QString kNote(500, QLatin1Char('n'));
constexpr qint64 kWriteLimit = 128;

// The key as the file on disk holds it, read through a name this process
// has not read (a handle of the settings' name is served the process's copy).
QVariant onDisk(const QString &path, const QString &key)
{
    static int copies = 0;
    QTemporaryDir directory;
    const QString copy = directory.filePath(QStringLiteral("copy%1.ini").arg(copies++));
    if (!writeFile(copy, readFile(path)))
        return QVariant();
    return QSettings(copy, QSettings::IniFormat).value(key);
}

// Whether the thread `tid` of this process sleeps for a time (not on a
// lock, a file or a socket).
bool sleeps(pid_t tid)
{
    QFile syscall(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const long number = syscall.readAll().split(' ').value(0).trimmed().toLong(&ok);
    return ok && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

// Several threads read settings over and over while a save of the same
// file (through the same object, as the store's one object serves the RPC
// workers and the update run) waits for the directory's lock. Each read
// answers within the bound, long before the save can go on; the save then
// succeeds once the lock is let go. The settings' lock used to be held by
// the save through its wait, its writes and its syncs.
TEST(SettingsFileRead, answersWhileASaveWaitsForTheDirectorysLock)
{
    constexpr int kReaders = 4;
    constexpr int kReadsEach = 2000;
    for (const SettingsFile::FailedSave onFailure : {SettingsFile::TakeBack, SettingsFile::Keep}) {
        SCOPED_TRACE(onFailure == SettingsFile::Keep ? "kept" : "taken back");
        TestEnvironment env;
        SettingsFile settings;
        ASSERT_TRUE(settings.save({{QStringLiteral("productCode"), QStringLiteral("P-1")},
                                   {QStringLiteral("showcaseCode"), QStringLiteral("S-1")}}));

        DirectoryLockHolder holder(QFileInfo(env.settingsPath()).absolutePath());
        ASSERT_TRUE(holder.isHeld());
        std::atomic<bool> saveEnded{false};
        std::atomic<pid_t> saverTid{0};
        bool saved = false;
        std::thread saver([&] {
            saverTid = pid_t(::syscall(SYS_gettid));
            saved = settings.save(SettingsChange().set(QStringLiteral("productCode"), QStringLiteral("P-2")),
                                  onFailure);
            saveEnded = true;
        });
        // Until the save sleeps between its tries of the directory's lock,
        // the one sleep on its way.
        QDeadlineTimer inTheWait(30000);
        while (!saveEnded && !inTheWait.hasExpired() && !(saverTid != 0 && sleeps(saverTid)))
            std::this_thread::yield();
        EXPECT_FALSE(saveEnded) << "the save did not wait for the directory's lock";

        std::atomic<qint64> slowestMs{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&] {
                for (int i = 0; i < kReadsEach; ++i) {
                    QElapsedTimer timer;
                    timer.start();
                    const QString product = settings.value(QStringLiteral("productCode")).toString();
                    const QString showcase = SettingsFile().value(QStringLiteral("showcaseCode")).toString();
                    const qint64 took = timer.elapsed();
                    qint64 slowest = slowestMs.load();
                    while (took > slowest && !slowestMs.compare_exchange_weak(slowest, took)) {
                    }
                    // A change kept on failure is served from the start of
                    // its save; one taken back once it is saved.
                    const QString expected = onFailure == SettingsFile::Keep ? QStringLiteral("P-2")
                                                                             : QStringLiteral("P-1");
                    if (product != expected || showcase != QLatin1String("S-1"))
                        ++unexpected;
                }
            });
        }
        for (std::thread &reader : readers)
            reader.join();
        const bool savingAfterTheReads = !saveEnded;
        holder.release();
        saver.join();

        // The save cannot end while the lock is held, short of giving up
        // its wait: every read ended while it waited, none waited for it.
        EXPECT_TRUE(savingAfterTheReads) << "a read waited for the save";
        std::cout << "[ figures  ] the slowest read took " << slowestMs.load() << " ms" << std::endl;
        EXPECT_EQ(unexpected.load(), 0) << "reads during the save served something else";
        EXPECT_TRUE(saved) << settings.errorString().toStdString();
        EXPECT_EQ(settings.value(QStringLiteral("productCode")).toString(), QStringLiteral("P-2"));
        EXPECT_EQ(onDisk(env.settingsPath(), QStringLiteral("productCode")).toString(), QStringLiteral("P-2"));
    }
}

// A change kept after a failed save, then further saves that succeed: what
// the process serves and what the file holds afterwards.
struct KeptCase
{
    const char *name;
    // Saved after the failed one, in turn; each succeeds.
    std::vector<SettingsChange> later;
    // The key kept by the failed save, and its value then.
    QString key;
    QVariant keptValue;
    // What the key reads as, and holds in the file, at the end.
    QVariant expected;
};

void PrintTo(const KeptCase &c, std::ostream *os)
{
    *os << c.name;
}

class SettingsKeptChange : public ::testing::TestWithParam<KeptCase>
{
};

TEST_P(SettingsKeptChange, isServedUntilASaveTakesItAndNeverAfter)
{
    const KeptCase &c = GetParam();
    TestEnvironment env;
    ASSERT_TRUE(SettingsFile().save({{QStringLiteral("note"), kNote},
                                     {QStringLiteral("productCode"), QStringLiteral("P-1")},
                                     {c.key, QStringLiteral("stored")}}));
    {
        SettingsFile settings;
        const FileSizeLimit limit(kWriteLimit);
        ASSERT_TRUE(limit.isSet()) << "the file size limit cannot be set";
        ASSERT_FALSE(settings.save(SettingsChange().set(c.key, c.keptValue), SettingsFile::Keep));
    }
    ASSERT_EQ(SettingsFile().value(c.key), c.keptValue) << "the kept change is not served";
    ASSERT_EQ(onDisk(env.settingsPath(), c.key).toString(), QStringLiteral("stored"));

    for (const SettingsChange &change : c.later) {
        SettingsFile settings;
        ASSERT_TRUE(settings.save(change)) << settings.errorString().toStdString();
    }
    EXPECT_EQ(SettingsFile().value(c.key).toString(), c.expected.toString());
    EXPECT_EQ(onDisk(env.settingsPath(), c.key).toString(), c.expected.toString());
    // A save of the key's stored value afterwards is served too.
    ASSERT_TRUE(SettingsFile().save(SettingsChange().set(c.key, QStringLiteral("again"))));
    EXPECT_EQ(SettingsFile().value(c.key).toString(), QStringLiteral("again"));
}

INSTANTIATE_TEST_SUITE_P(
        Saves, SettingsKeptChange,
        ::testing::Values(
                // The kept change is saved along with another key, and then
                // the file's own value is served, not the kept one.
                KeptCase{"savedWithAnotherKey",
                         {SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-1"))},
                         QStringLiteral("nextUpdateSlot"),
                         QStringLiteral("slot-1"),
                         QStringLiteral("slot-1")},
                // The flag of a run cleared after its setting failed: the
                // later value replaces the kept one, in memory and in the file.
                KeptCase{"replacedByALaterChangeOfTheKey",
                         {SettingsChange().set(QStringLiteral("isUpdating"), false)},
                         QStringLiteral("isUpdating"),
                         true,
                         false},
                // A save whose own change the file already holds still saves
                // what is kept.
                KeptCase{"savedWithAChangeTheFileHolds",
                         {SettingsChange().set(QStringLiteral("productCode"), QStringLiteral("P-1"))},
                         QStringLiteral("nextUpdateSlot"),
                         QStringLiteral("slot-1"),
                         QStringLiteral("slot-1")},
                // After the kept change is saved, a later save of the key
                // alone is what is served.
                KeptCase{"savedThenChangedAgain",
                         {SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-1")),
                          SettingsChange().set(QStringLiteral("nextUpdateSlot"), QStringLiteral("slot-2"))},
                         QStringLiteral("nextUpdateSlot"),
                         QStringLiteral("slot-1"),
                         QStringLiteral("slot-2")}),
        [](const ::testing::TestParamInfo<KeptCase> &info) { return std::string(info.param.name); });

// Whether the thread `tid` of this process waits in a futex (a lock
// taken by another thread).
bool waitsOnALock(pid_t tid)
{
    QFile syscall(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    return syscall.readAll().split(' ').value(0).trimmed().toLong(&ok) == SYS_futex && ok;
}

// Two threads' saves of the file that fail and keep their changes, the
// second begun while the first is under way (inside its lock of the
// directory, held there by a line it logs): both kept changes are served
// afterwards, and saved with the next save that succeeds. Saves take turns:
// the second starts from what the first kept.
TEST(SettingsKeptChanges, ofTwoThreadsSavingAtOnceAreBothServed)
{
    TestEnvironment env;
    const QString path = env.settingsPath();
    ASSERT_TRUE(SettingsFile().save(
            {{QStringLiteral("note"), kNote}, {QStringLiteral("productCode"), QStringLiteral("P-1")}}));
    // What a killed save left beside the file: the first save removes it
    // under the directory's lock, and says so.
    ASSERT_TRUE(writeFile(path + QStringLiteral(".saving-1-1"), "x"));

    static std::atomic<bool> secondStarted{false};
    static std::atomic<bool> secondEnded{false};
    static std::atomic<pid_t> secondTid{0};
    static std::atomic<bool> secondSeen{false};
    static std::function<void()> startSecond;
    static QtMessageHandler previous = nullptr;
    secondStarted = false;
    secondEnded = false;
    secondTid = 0;
    secondSeen = false;
    std::thread second;
    startSecond = [&] {
        second = std::thread([] {
            secondTid = pid_t(::syscall(SYS_gettid));
            secondStarted = true;
            SettingsFile().save(SettingsChange().set(QStringLiteral("isUpdating"), true), SettingsFile::Keep);
            secondEnded = true;
        });
    };
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (text.contains(QLatin1String("left by a save of the settings that did not end")) && !secondStarted) {
            startSecond();
            // Until the second save ended, or waits for the first's turn.
            QDeadlineTimer deadline(30000);
            while (!secondEnded && !deadline.hasExpired()) {
                const pid_t tid = secondTid;
                if (tid != 0 && waitsOnALock(tid)) {
                    secondSeen = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (previous)
            previous(type, context, text);
    });
    bool firstSaved = true;
    {
        const FileSizeLimit limit(kWriteLimit);
        ASSERT_TRUE(limit.isSet()) << "the file size limit cannot be set";
        const SettingsChange slot = SettingsChange().set(QStringLiteral("nextUpdateSlot"), QStringLiteral("slot-1"));
        firstSaved = SettingsFile().save(slot, SettingsFile::Keep);
        if (second.joinable())
            second.join();
    }
    qInstallMessageHandler(previous);
    ASSERT_TRUE(secondStarted) << "the first save logged no leftover";
    EXPECT_FALSE(firstSaved);
    std::cout << "[ figures  ] the second save " << (secondSeen ? "waited for the first's turn" : "ended first")
              << std::endl;

    EXPECT_EQ(SettingsFile().value(QStringLiteral("nextUpdateSlot")).toString(), QStringLiteral("slot-1"));
    EXPECT_TRUE(SettingsFile().value(QStringLiteral("isUpdating")).toBool());
    ASSERT_TRUE(SettingsFile().save(SettingsChange().set(QStringLiteral("note"), QStringLiteral("short"))));
    EXPECT_EQ(onDisk(path, QStringLiteral("nextUpdateSlot")).toString(), QStringLiteral("slot-1"));
    EXPECT_EQ(onDisk(path, QStringLiteral("isUpdating")).toString(), QStringLiteral("true"));
}

// The board's file and other programs' files change under the process: a
// read finds what another program wrote, and a file removed reads as empty.
// The program's own file is read from memory: another program's write of
// it while the program runs is not served (operators edit it while the
// program is stopped), and the program's next save keeps that write.
TEST(SettingsFileRead, followsOtherFilesAndHoldsItsOwn)
{
    TestEnvironment env;
    const QString board = env.path(QStringLiteral("fs/storage/screen.ini"));
    ASSERT_TRUE(writeFile(board, "[General]\nwidth=10\n"));
    const SettingsFile sizes(board);
    ASSERT_EQ(sizes.value(QStringLiteral("width")).toInt(), 10);
    ASSERT_TRUE(writeFile(board, "[General]\nwidth=200\nheight=20\n"));
    EXPECT_EQ(sizes.value(QStringLiteral("width")).toInt(), 200);
    EXPECT_EQ(SettingsFile(board).value(QStringLiteral("height")).toInt(), 20);
    ASSERT_TRUE(QFile::remove(board));
    EXPECT_FALSE(sizes.contains(QStringLiteral("width")));
    EXPECT_EQ(sizes.allKeys(), QStringList());

    SettingsFile own;
    ASSERT_TRUE(own.save(SettingsChange().set(QStringLiteral("productCode"), QStringLiteral("P-1"))));
    ASSERT_TRUE(writeFile(env.settingsPath(), "[General]\nproductCode=P-1\nshowcaseCode=S-9\n"));
    EXPECT_FALSE(own.contains(QStringLiteral("showcaseCode")));
    ASSERT_TRUE(own.save(SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-1"))));
    EXPECT_EQ(own.value(QStringLiteral("showcaseCode")).toString(), QStringLiteral("S-9"));
    EXPECT_EQ(onDisk(env.settingsPath(), QStringLiteral("showcaseCode")).toString(), QStringLiteral("S-9"));
}


// How an operator edits the settings file while the program runs.
enum class Edit
{
    // A new file renamed over the old one (sed -i).
    Replaced,
    // The same file written again (an editor that saves in place).
    InPlace,
};

// The file's text edited as `edit` does, its time of change a while after
// the process last read it (Qt takes a file of the same size and time for
// the one it read).
bool editFile(const QString &path, Edit edit, const QByteArray &from, const QByteArray &to)
{
    QByteArray text = readFile(path);
    if (!text.contains(from))
        return false;
    text.replace(from, to);
    const QString written = edit == Edit::Replaced ? path + QStringLiteral(".sedAbc123") : path;
    if (!writeFile(written, text))
        return false;
    const QDateTime later = QFileInfo(path).lastModified().addSecs(2);
    QFile file(written);
    if (!file.open(QIODevice::ReadWrite) || !file.setFileTime(later, QFileDevice::FileModificationTime))
        return false;
    file.close();
    return edit == Edit::InPlace
            || ::rename(QFile::encodeName(written).constData(), QFile::encodeName(path).constData()) == 0;
}

struct AgreeingCase
{
    const char *name;
    Edit edit;
    // The line the edit changes, and what it makes of it.
    QByteArray from;
    QByteArray to;
    // The save after the edit, which the file holds already.
    SettingsChange save;
    SettingsFile::FailedSave onFailure;
    // The edited key, and what it reads as after the save.
    QString key;
    QString edited;
};

void PrintTo(const AgreeingCase &c, std::ostream *os)
{
    *os << c.name;
}

class SettingsEditAgreedWith : public ::testing::TestWithParam<AgreeingCase>
{
};

// The program's own file edited by an operator while the program runs,
// then a save of the program that the file holds already (the settings
// application saving the value just edited in, or any key of the file as
// it is): the save writes nothing, and from then on the edit is served,
// for a key the program saves and for one it only reads. The process
// served the copy from before the edit until a save wrote the file.
TEST_P(SettingsEditAgreedWith, servesTheEditAfterTheSave)
{
    const AgreeingCase &c = GetParam();
    TestEnvironment env;
    const QString path = env.settingsPath();
    SettingsFile settings;
    ASSERT_TRUE(settings.save({{QStringLiteral("apiRoot"), QStringLiteral("http://127.0.0.1:9/api/v4")},
                               {QStringLiteral("productCode"), QStringLiteral("5018")},
                               {QStringLiteral("showSpecialOffers"), false}}));
    ASSERT_NE(settings.value(c.key).toString(), c.edited);

    ASSERT_TRUE(editFile(path, c.edit, c.from, c.to));
    ASSERT_EQ(onDisk(path, c.key).toString(), c.edited);
    struct stat edited {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &edited), 0);

    ASSERT_TRUE(settings.save(c.save, c.onFailure)) << settings.errorString().toStdString();
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, edited.st_ino) << "the file was written, though it held the change";
    EXPECT_EQ(settings.value(c.key).toString(), c.edited);
    EXPECT_EQ(SettingsFile().value(c.key).toString(), c.edited);
    EXPECT_EQ(settings.value(QStringLiteral("productCode")).toString(),
              onDisk(path, QStringLiteral("productCode")).toString());
}

INSTANTIATE_TEST_SUITE_P(
        Edits, SettingsEditAgreedWith,
        ::testing::Values(
                // updateSettings with the value the operator put in.
                AgreeingCase{"savedKeyReplaced", Edit::Replaced, "productCode=5018", "productCode=5019",
                             SettingsChange().set(QStringLiteral("productCode"), QStringLiteral("5019")),
                             SettingsFile::TakeBack, QStringLiteral("productCode"), QStringLiteral("5019")},
                AgreeingCase{"savedKeyInPlace", Edit::InPlace, "showSpecialOffers=false", "showSpecialOffers=true",
                             SettingsChange().set(QStringLiteral("showSpecialOffers"), true), SettingsFile::Keep,
                             QStringLiteral("showSpecialOffers"), QStringLiteral("true")},
                // A key the program only reads, edited; the save is of
                // another key, with the value the file holds.
                AgreeingCase{"readKeyReplaced", Edit::Replaced, "127.0.0.1:9", "127.0.0.1:8",
                             SettingsChange().set(QStringLiteral("productCode"), QStringLiteral("5018")),
                             SettingsFile::Keep, QStringLiteral("apiRoot"),
                             QStringLiteral("http://127.0.0.1:8/api/v4")},
                AgreeingCase{"readKeyInPlace", Edit::InPlace, "127.0.0.1:9", "127.0.0.1:8",
                             SettingsChange().set(QStringLiteral("productCode"), QStringLiteral("5018")),
                             SettingsFile::TakeBack, QStringLiteral("apiRoot"),
                             QStringLiteral("http://127.0.0.1:8/api/v4")}),
        [](const ::testing::TestParamInfo<AgreeingCase> &info) { return std::string(info.param.name); });

// An edit, then a save that fails and keeps its change: what is served is
// the file as the edit left it (the save left it so), with the kept change
// on top.
TEST(SettingsEditThenFailedSave, servesTheEditWithTheKeptChange)
{
    TestEnvironment env;
    const QString path = env.settingsPath();
    SettingsFile settings;
    ASSERT_TRUE(settings.save({{QStringLiteral("apiRoot"), QStringLiteral("http://127.0.0.1:9/api/v4")},
                               {QStringLiteral("note"), kNote}}));
    ASSERT_TRUE(editFile(path, Edit::Replaced, "127.0.0.1:9", "127.0.0.1:8"));
    const QByteArray edited = readFile(path);
    {
        const FileSizeLimit limit(kWriteLimit);
        ASSERT_TRUE(limit.isSet()) << "the file size limit cannot be set";
        ASSERT_FALSE(settings.save(SettingsChange().set(QStringLiteral("nextUpdateSlot"), QStringLiteral("slot-1")),
                                   SettingsFile::Keep));
    }
    EXPECT_EQ(readFile(path), edited);
    EXPECT_EQ(settings.value(QStringLiteral("apiRoot")).toString(), QStringLiteral("http://127.0.0.1:8/api/v4"));
    EXPECT_EQ(settings.value(QStringLiteral("nextUpdateSlot")).toString(), QStringLiteral("slot-1"));
}

} // namespace
