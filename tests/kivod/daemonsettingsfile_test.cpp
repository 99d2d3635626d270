// The real kivod and its settings file: settings changed over RPC on a card
// with hardly any room, and a file that a start finds empty or unreadable.
#include "tests/kivod/daemonrunner.h"
#include "tests/kivod/demodaemon.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <thrift/TApplicationException.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(
        Files, DaemonSettingsFileAtStart,
        ::testing::Values(StartFileCase{"missing", nullptr, 0, nullptr},
                          StartFileCase{"empty", "", 0, "\" is empty: the stored settings"},
                          StartFileCase{"zeroed", "\0\0\0\0\0\0\0\0\0\0\0\0", 12,
                                        "holds 12 bytes but no setting that can be read"},
                          StartFileCase{"readable", "[General]\nproductCode=P-1\n", 26, nullptr}),
        [](const ::testing::TestParamInfo<StartFileCase> &info) { return std::string(info.param.name); });

} // namespace
