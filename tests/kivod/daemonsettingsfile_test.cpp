// The real kivod and its settings file: settings changed over RPC on a card
// with hardly any room, a file that a start finds empty or unreadable, and
// files as an operator edits them by hand.
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/demodaemon.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/inireads.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/scratchcard.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <thrift/TApplicationException.h>

#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <string>

#include <sys/stat.h>

namespace {

constexpr qint64 kCardBytes = 16 * 1024 * 1024;
constexpr int kAttempts = 4;

kivara::KivaraSettings settingsNumber(int n)
{
    kivara::KivaraSettings settings;
    settings.productCode = "P-" + std::to_string(n);
    settings.showcaseCode = "C-" + std::to_string(n);
    // Each change makes the file longer than a block of either size.
    settings.wifiProfile = "Shop " + std::string(2000 + 100 * n, char('a' + n % 26));
    settings.isMainComputer = n % 2 == 1;
    settings.showSpecialOffers = n % 3 != 0;
    settings.isFaceDetectorOn = n % 2 == 0;
    return settings;
}

bool sameSettings(const kivara::KivaraSettings &a, const kivara::KivaraSettings &b)
{
    return a.productCode == b.productCode && a.showcaseCode == b.showcaseCode && a.wifiProfile == b.wifiProfile
            && a.isMainComputer == b.isMainComputer && a.showSpecialOffers == b.showSpecialOffers
            && a.isFaceDetectorOn == b.isFaceDetectorOn;
}

// A key of the file's bytes as Qt's own INI format reads it, from a copy
// off the card.
QString valueIn(const QByteArray &bytes, const QString &key)
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("copy.ini"));
    if (!writeFile(path, bytes))
        return QString();
    return QSettings(path, QSettings::IniFormat).value(key).toString();
}

// What the next start needs of the file to ask the server again.
bool holdsTheIdentity(const QByteArray &bytes)
{
    return valueIn(bytes, QStringLiteral("apiRoot")) == QLatin1String("http://127.0.0.1:9/api/v4")
            && valueIn(bytes, QStringLiteral("apiToken")) == QLatin1String("t0ken")
            && valueIn(bytes, QStringLiteral("screenCode")) == QLatin1String("SCR-1");
}

struct FullCardCase
{
    const char *name;
    int blockSize;
    int freeBlocks;
};

void PrintTo(const FullCardCase &c, std::ostream *os)
{
    *os << c.name;
}

class DaemonSettingsOnAFullCard : public ::testing::TestWithParam<FullCardCase>
{
};

// The card holds the data home and the settings. An updateSettings that
// could not be saved emptied the file (the card's last block taken by the
// lock beside it, the write of the new file failing): the next start
// served no product and never asked the server again.
TEST_P(DaemonSettingsOnAFullCard, aFailedChangeKeepsTheFileAndTheNextWithRoomIsServedAfterARestart)
{
    const FullCardCase &c = GetParam();
    DaemonRunner daemon;
    const LoopFileSystem card(daemon.root(), kCardBytes, c.blockSize);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    for (const QString &directory : {daemon.dataHome(), daemon.configHome(), daemon.systemRoot(), daemon.home()})
        ASSERT_TRUE(QDir().mkpath(directory));
    daemon.setSetting(QStringLiteral("apiRoot"), QStringLiteral("http://127.0.0.1:9/api/v4"));
    daemon.setSetting(QStringLiteral("apiToken"), QStringLiteral("t0ken"));
    daemon.setSetting(QStringLiteral("screenCode"), QStringLiteral("SCR-1"));
    const QString path = daemon.settingsPath();

    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    kivara::KivaraSettings served = settingsNumber(0);
    {
        RpcConnection connection = daemon.connect();
        connection.client->updateSettings(served);
        ASSERT_TRUE(card.leaveFreeBlocks(c.freeBlocks)) << "the card cannot be left with " << c.freeBlocks
                                                        << " blocks";
        QByteArray kept = readFile(path);
        ASSERT_TRUE(holdsTheIdentity(kept));
        int failed = 0;
        for (int n = 1; n <= kAttempts; ++n) {
            SCOPED_TRACE("change " + std::to_string(n));
            const kivara::KivaraSettings changed = settingsNumber(n);
            bool saved = true;
            try {
                connection.client->updateSettings(changed);
            } catch (const apache::thrift::TApplicationException &) {
                saved = false;
                ++failed;
            }
            const QByteArray now = readFile(path);
            if (!saved)
                EXPECT_EQ(now, kept) << "a failed change wrote the file";
            if (now != kept)
                EXPECT_TRUE(holdsTheIdentity(now)) << "the file was replaced by " << now.size() << " bytes";
            if (saved) {
                served = changed;
                EXPECT_EQ(valueIn(now, QStringLiteral("productCode")).toStdString(), changed.productCode);
            }
            // The process serves what the file holds after a failure.
            kivara::KivaraSettings read;
            connection.client->getSettings(read);
            EXPECT_TRUE(sameSettings(read, served)) << "served product " << read.productCode;
            kept = now;
        }
        if (c.freeBlocks == 0)
            EXPECT_EQ(failed, kAttempts);

        ASSERT_TRUE(card.giveBackBlocks());
        served = settingsNumber(kAttempts + 1);
        EXPECT_NO_THROW(connection.client->updateSettings(served));
        connection.close();
    }
    EXPECT_EQ(daemon.terminate(process), 0) << daemon.output(process).toStdString();
    EXPECT_TRUE(holdsTheIdentity(readFile(path)));

    QProcess *next = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(next)) << daemon.output(next).toStdString();
    {
        RpcConnection connection = daemon.connect();
        kivara::KivaraSettings read;
        connection.client->getSettings(read);
        EXPECT_TRUE(sameSettings(read, served)) << "served product " << read.productCode;
        connection.close();
    }
    EXPECT_EQ(daemon.terminate(next), 0) << daemon.output(next).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
        Ext4, DaemonSettingsOnAFullCard,
        ::testing::Values(FullCardCase{"oneKibNoBlock", 1024, 0}, FullCardCase{"oneKibOneBlock", 1024, 1},
                          FullCardCase{"oneKibTwoBlocks", 1024, 2}, FullCardCase{"oneKibThreeBlocks", 1024, 3},
                          FullCardCase{"fourKibNoBlock", 4096, 0}, FullCardCase{"fourKibOneBlock", 4096, 1},
                          FullCardCase{"fourKibTwoBlocks", 4096, 2}, FullCardCase{"fourKibThreeBlocks", 4096, 3}),
        [](const ::testing::TestParamInfo<FullCardCase> &info) { return std::string(info.param.name); });

struct StartFileCase
{
    const char *name;
    // The file's bytes; null: no file (a first start).
    const char *bytes;
    int size;
    // What the start says of it; null: nothing.
    const char *line;
};

void PrintTo(const StartFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class DaemonSettingsFileAtStart : public ::testing::TestWithParam<StartFileCase>
{
};

// A file emptied or zeroed (what a card can leave after a power loss) was
// taken for a first start without a word.
TEST_P(DaemonSettingsFileAtStart, anEmptyOrUnreadableFileIsToldOnce)
{
    const StartFileCase &c = GetParam();
    DaemonRunner daemon;
    ASSERT_TRUE(QFile::remove(daemon.settingsPath()));
    if (c.bytes)
        ASSERT_TRUE(writeFile(daemon.settingsPath(), QByteArray(c.bytes, c.size)));
    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    EXPECT_EQ(daemon.terminate(process), 0) << daemon.output(process).toStdString();
    const QString log = daemon.logText();
    if (c.line) {
        EXPECT_EQ(log.count(QLatin1String(c.line)), 1) << log.toStdString();
        EXPECT_EQ(log.count(QLatin1String("The settings file")), 1) << log.toStdString();
    } else {
        EXPECT_EQ(log.count(QLatin1String("The settings file")), 0) << log.toStdString();
    }
}

// A file whose data the card can no longer read (a failed block): Qt's INI
// format reads it as an empty file. The start says so once, serves no
// settings, fails a change over RPC, and never replaces the file, which
// would lose its stored keys; it stops in order.
TEST(DaemonSettingsFileUnreadable, isToldOnceAndNeverReplaced)
{
    DaemonRunner daemon;
    ScratchCard card(daemon.configHome(), {QStringLiteral("-O"), QStringLiteral("^has_journal")},
                     QStringLiteral("noatime"));
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    const QString path = daemon.settingsPath();
    ASSERT_TRUE(writeFile(path, "[General]\napiRoot=http://127.0.0.1:9/api/v4\napiToken=t0ken\nscreenCode=SCR-1\n"));
    ASSERT_TRUE(::chmod(QFile::encodeName(path).constData(), 0600) == 0);
    ASSERT_TRUE(card.loseTheDataOf(path)) << card.whyNot().toStdString();
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);

    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    {
        RpcConnection connection = daemon.connect();
        EXPECT_THROW(connection.client->updateSettings(settingsNumber(1)), apache::thrift::TApplicationException);
        kivara::KivaraSettings read;
        connection.client->getSettings(read);
        EXPECT_EQ(read.productCode, "");
        connection.close();
    }
    EXPECT_EQ(daemon.terminate(process), 0) << daemon.output(process).toStdString();

    const QString log = daemon.logText();
    EXPECT_EQ(log.count(QLatin1String("The settings file")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QLatin1String("cannot be read (Input/output error): the stored settings")), 1)
            << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("Settings could not be saved to"))) << log.toStdString();
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QFileInfo(path).fileName()});
}

INSTANTIATE_TEST_SUITE_P(
        Files, DaemonSettingsFileAtStart,
        ::testing::Values(StartFileCase{"missing", nullptr, 0, nullptr},
                          StartFileCase{"empty", "", 0, "\" is empty: the stored settings"},
                          StartFileCase{"zeroed", "\0\0\0\0\0\0\0\0\0\0\0\0", 12,
                                        "holds 12 bytes but no setting that can be read"},
                          StartFileCase{"readable", "[General]\nproductCode=P-1\n", 26, nullptr}),
        [](const ::testing::TestParamInfo<StartFileCase> &info) { return std::string(info.param.name); });

struct OperatorFileCase
{
    const char *name;
    const char *text;
};

void PrintTo(const OperatorFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class DaemonOperatorEditedFile : public ::testing::TestWithParam<OperatorFileCase>
{
};

// A file an operator edited by hand: through a start, an updateSettings and
// a stop every key keeps its value as Qt's INI format reads it, and the
// keys the call changed have their new values. The daemon's own INI reader
// took the leading blanks of a line after a comment for part of its key:
// "  apiRoot" was lost to the daemon and written back so for every reader.
TEST_P(DaemonOperatorEditedFile, keepsEveryKeyAsQtReadsIt)
{
    DaemonRunner daemon;
    const QString path = daemon.settingsPath();
    const QByteArray text(GetParam().text);
    ASSERT_TRUE(writeFile(path, text));
    const QSettings::SettingsMap stored = qtReadsOf(text);
    ASSERT_FALSE(stored.isEmpty());

    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    const kivara::KivaraSettings changed = settingsNumber(3);
    {
        RpcConnection connection = daemon.connect();
        connection.client->updateSettings(changed);
        kivara::KivaraSettings read;
        connection.client->getSettings(read);
        EXPECT_TRUE(sameSettings(read, changed)) << "served product " << read.productCode;
        connection.close();
    }
    EXPECT_EQ(daemon.terminate(process), 0) << daemon.output(process).toStdString();

    const QSettings::SettingsMap after = qtReadsOf(readFile(path));
    const QSettings::SettingsMap set = {
        {QStringLiteral("productCode"), QString::fromStdString(changed.productCode)},
        {QStringLiteral("showcaseCode"), QString::fromStdString(changed.showcaseCode)},
        {QStringLiteral("wifiNetwork"), QString::fromStdString(changed.wifiProfile)},
        {QStringLiteral("isMainComputer"), changed.isMainComputer},
        {QStringLiteral("showSpecialOffers"), changed.showSpecialOffers},
        {QStringLiteral("isFaceDetectorOn"), changed.isFaceDetectorOn},
    };
    int unchanged = 0;
    int kept = 0;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (set.contains(it.key()))
            continue;
        ++unchanged;
        EXPECT_TRUE(after.contains(it.key())) << "lost: " << it.key().toStdString();
        EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
        kept += after.value(it.key()) == it.value() ? 1 : 0;
    }
    for (auto it = set.cbegin(); it != set.cend(); ++it)
        EXPECT_EQ(after.value(it.key()).toString(), it.value().toString()) << it.key().toStdString();
    std::cout << "[ figures  ] " << GetParam().name << ": " << stored.size() << " keys read, " << kept << " of the "
              << unchanged << " the call did not change kept" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
        Files, DaemonOperatorEditedFile,
        ::testing::Values(
                OperatorFileCase{"commentsBeforeIndentedKeys",
                                 "; the management server\n  apiRoot=http://127.0.0.1:9/api/v4\n"
                                 "; its token\n\tapiToken=t0ken\n  screenCode=SCR-1\n"},
                OperatorFileCase{"commentBeforeAnIndentedSection",
                                 "[General]\nscreenCode=SCR-1\n; the screen's own keys\n   [screen]\nwidth=1920\n"
                                 "height=1080\n"},
                OperatorFileCase{"blankLinesAndCrlf",
                                 "\r\n[General]\r\n\r\napiRoot=http://127.0.0.1:9/api/v4\r\n\r\n"
                                 "apiToken = t0ken \r\n\r\n"},
                OperatorFileCase{"utf8Bom", "\xef\xbb\xbf[General]\napiToken=t0ken\nscreenCode=SCR-1\n"},
                OperatorFileCase{"groupsListsAndQuotedValues",
                                 "[General]\ntags=shop, \"front, left\"\nnote=\"  a ; b  \"\n"
                                 "[player]\nlayout=grid\nvolume=7\n[player%20extras]\nlogo=@ByteArray(abc)\n"},
                OperatorFileCase{"keysTheDaemonDoesNotKnow",
                                 "[General]\napiToken=t0ken\nx-vendor.flag=true\nplayerVolume=7\n"
                                 "size=@Size(1920 1080)\n"}),
        [](const ::testing::TestParamInfo<OperatorFileCase> &info) { return std::string(info.param.name); });

// An operator's file whose server keys follow comments, indented: the
// daemon reaches the server they name and takes its content.
TEST(DaemonOperatorEditedFileRun, reachesTheServerOfAnIndentedKeyAfterAComment)
{
    DemoManagementServer demo;
    ASSERT_TRUE(demo.listen());
    DaemonRunner daemon;
    ASSERT_NO_FATAL_FAILURE(prepareForTheDemo(daemon, demo));
    QByteArray text = "; the management server, as the operator set it\n";
    for (const auto &setting : demo.daemonSettings())
        text += "; " + setting.first.toLatin1() + "\n  " + setting.first.toLatin1() + '=' + setting.second.toString().toLatin1()
                + '\n';
    text += "isDebug=true\n";
    ASSERT_TRUE(writeFile(daemon.settingsPath(), text));

    QProcess *process = nullptr;
    ASSERT_NO_FATAL_FAILURE(startAndTakeTheDemo(daemon, &process, 90000));
    EXPECT_FALSE(demo.server().requestsUnder(QStringLiteral("/api/v4/screen")).isEmpty());
    EXPECT_EQ(daemon.terminate(process), 0) << daemon.output(process).toStdString();
    const QSettings::SettingsMap after = qtReadsOf(readFile(daemon.settingsPath()));
    EXPECT_EQ(after.value(QStringLiteral("apiRoot")).toString(), demo.apiRoot());
    EXPECT_FALSE(after.contains(QStringLiteral("  apiRoot")));
}

} // namespace
