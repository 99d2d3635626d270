/*
 * Tests how ShowcaseInfo saves and loads the scheduled shutdown or restart, the time correction
 * and the time zone, with Clock fixed at kNow and stub systemctl scripts found first on PATH.
 * ShowcaseTest gives each test its own environment and puts TZ, the clock and the service time-out
 * back afterwards. The SaveCase and LoadCase tables drive the parameterized tests; the other tests
 * cover a missing, hanging, killed or chatty systemctl, a zone file that cannot be written and a
 * full card. Settings are checked through QSettings, in the settings file as text, and through
 * DataManager's showcase settings.
 */
#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"
#include "tests/support/fillfilesystem.h"
#include "tests/support/scratchmount.h"

#include "store/datamanager.h"
#include "syncmodel/showcaseinfo.h"
#include "common/clock.h"
#include "common/settings/settingsfile.h"

#include <QFileDevice>

#include <climits>
#include <cstdio>
#include <ostream>
#include <time.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The clock every test sees; SaveCase offsets are counted from it, so an offset of 90 gives the
// local time 12:01:30 and an expected correction of "90000".
const QDateTime kNow(QDate(2031, 5, 20), QTime(12, 0, 0));
// Zone file contents present before a save; cases that write no zone expect to find them
// unchanged.
const char kOldZoneFile[] = "TIMEZONE=America/Argentina/Buenos_Aires\nTZ=America/Argentina/Buenos_Aires\n";
// Sentinel for a SaveCase offset: setLocalTime is then not called at all.
constexpr int kNoLocalTime = INT_MIN;

// Sends the process's standard output and error into a file while it
// exists, as a service manager takes a daemon's streams.
class StandardStreamsCapture
{
public:
    // Flushing before dup keeps output buffered earlier out of the capture file.
    explicit StandardStreamsCapture(const QString &path)
        : m_path(path)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        // The original descriptors are kept so restore() can put them back.
        m_savedOut = ::dup(STDOUT_FILENO);
        m_savedErr = ::dup(STDERR_FILENO);
        // O_TRUNC makes text() hold only what was written during this capture; after both dup2
        // calls the file's own descriptor is no longer needed.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardStreamsCapture() { restore(); }

    // Puts the streams back and answers what was written meanwhile.
    QString text()
    {
        // Restoring first flushes what stdio still buffers into the file before it is read.
        restore();
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    void restore()
    {
        // A negative saved descriptor means the streams are already back, so the destructor after
        // text() does nothing.
        if (m_savedOut < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(m_savedOut, STDOUT_FILENO);
        ::dup2(m_savedErr, STDERR_FILENO);
        ::close(m_savedOut);
        ::close(m_savedErr);
        m_savedOut = m_savedErr = -1;
    }

    QString m_path;
    int m_savedOut = -1;
    int m_savedErr = -1;
};

// Puts the process's time zone back after a test that changed it.
class TimezoneRestore
{
public:
    // TZ is saved on construction so the destructor can put it back.
    TimezoneRestore() { m_variables.preserve("TZ"); }
    ~TimezoneRestore()
    {
        m_variables.restore();
        // tzset makes the C library read the restored TZ again.
        tzset();
    }

private:
    EnvironmentVariables m_variables;
};

class ShowcaseTest : public ::testing::Test
{
protected:
    // TZ is read before the test runs so that cases which must leave it alone can compare with it.
    ShowcaseTest()
    {
        m_originalTz = qgetenv("TZ");
        env.prependToPath(stubDir());
        Clock::setNowForTesting([] { return kNow; });
    }
    ~ShowcaseTest() override
    {
        // Clears the clock override and sets the service time-out back to 0, which
        // HangingSystemctlDoesNotBlockForEver changes.
        Clock::setNowForTesting({});
        ShowcaseInfo::setTimezoneServiceTimeoutForTesting(0);
    }

    QString stubDir() const { return env.root() + QStringLiteral("/bin"); }
    QString stubLog() const { return env.root() + QStringLiteral("/systemctl.log"); }
    QString zoneFile() const { return env.systemRoot() + QStringLiteral("/storage/.cache/timezone"); }

    // A systemctl that notes its arguments and the time-zone file as it
    // finds it.
    void installRecordingSystemctl()
    {
        // The stub logs its arguments as one line and then the zone file as it stands when
        // systemctl runs, which shows whether the file was written before the restart; with no
        // zone file, only the argument line is logged.
        ASSERT_TRUE(writeFile(stubDir() + QStringLiteral("/systemctl"),
                  QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\ncat '%2' >> '%1' 2>/dev/null\n")
                      .arg(stubLog(), zoneFile())
                      .toUtf8(),
                  QFileDevice::ExeOwner));
    }

    static QString setting(const QString &key) { return QSettings().value(key).toString(); }
    // Written as the process writes it: the process holds its own file.
    static void preset(const QString &key, const QVariant &value)
    {
        // Writes through SettingsFile rather than QSettings, so load() must read the value from
        // the file.
        ASSERT_TRUE(SettingsFile().save(SettingsChange().set(key, value)));
    }

    QByteArray m_originalTz;
    TimezoneRestore tzRestore; // destroyed after env, which restores PATH
    TestEnvironment env;
};

// ---- saveTimeCorrectionParams ---------------------------------------------

struct SaveCase
{
    // One save case: the inputs given to ShowcaseInfo, then the expected result and the four
    // settings as text.
    const char *name;
    int action;
    const char *actionTime;   // server form "hh:mm:ss", or nullptr
    int localTimeOffsetSecs;  // from the device's clock, or kNoLocalTime
    qint16 timezone;
    bool result;
    // Expected timeCorrection in milliseconds, e.g. "-30000" for an offset of -30 seconds.
    const char *correction;
    // Expected shutdownActionTime: "hh:mm", empty, or "invalid" when the save fails.
    const char *shutdownTime;
    const char *shutdownType;
    const char *preferredZone;
    const char *zoneName; // nullptr: file, TZ and service left alone
};

// Lets gtest print a case by its name.
void PrintTo(const SaveCase &c, std::ostream *os) { *os << c.name; }

class ShowcaseSave : public ShowcaseTest, public ::testing::WithParamInterface<SaveCase>
{
};

TEST_P(ShowcaseSave, WritesSettings)
{
    const SaveCase &c = GetParam();
    installRecordingSystemctl();
    // The old zone file is in place so the cases that write no zone can show it untouched.
    ASSERT_TRUE(writeFile(zoneFile(), kOldZoneFile));

    ShowcaseInfo info;
    info.setAction(c.action);
    if (c.actionTime)
        info.setActionTime(QString::fromUtf8(c.actionTime));
    // Local time is passed as ISO text, as the server sends it.
    if (c.localTimeOffsetSecs != kNoLocalTime)
        info.setLocalTime(kNow.addSecs(c.localTimeOffsetSecs).toString(Qt::ISODate));
    info.setTimezone(c.timezone);

    EXPECT_EQ(info.saveTimeCorrectionParams(), c.result);

    EXPECT_EQ(setting(QStringLiteral("timeCorrection")), QString::fromUtf8(c.correction));
    EXPECT_EQ(setting(QStringLiteral("shutdownActionTime")), QString::fromUtf8(c.shutdownTime));
    EXPECT_EQ(setting(QStringLiteral("shutdownActionType")), QString::fromUtf8(c.shutdownType));
    EXPECT_EQ(setting(QStringLiteral("preferredTimezone")), QString::fromUtf8(c.preferredZone));
    // Written through to the file, as text.
    const QString onDisk = readTextFile(env.settingsPath());
    // Checks the file on disk, not just the values QSettings holds in memory.
    EXPECT_TRUE(onDisk.contains(QStringLiteral("shutdownActionType=") + QString::fromUtf8(c.shutdownType)));

    if (c.zoneName) {
        const QString zone = QString::fromUtf8(c.zoneName);
        const QString lines = QStringLiteral("TIMEZONE=%1\nTZ=%1\n").arg(zone);
        EXPECT_EQ(readTextFile(zoneFile()), lines);
        EXPECT_EQ(qgetenv("TZ"), zone.toLatin1());
        // The service was restarted once, after the file had its new lines.
        EXPECT_EQ(readTextFile(stubLog()), QStringLiteral("restart tz-data.service\n") + lines);
    } else {
        EXPECT_EQ(readTextFile(zoneFile()), QString::fromUtf8(kOldZoneFile));
        EXPECT_EQ(qgetenv("TZ"), m_originalTz);
        // No log file means systemctl was never run.
        EXPECT_FALSE(QFile::exists(stubLog()));
    }
    // QSaveFile leaves nothing beside the file.
    EXPECT_EQ(QDir(QFileInfo(zoneFile()).path()).entryList(QDir::Files), QStringList{QStringLiteral("timezone")});
}

// The first row shows a full trace: action 1 gives "s", 22:30:00 is stored as "22:30", an offset
// of 90 s gives "90000", and zone 3 gives "Etc/GMT-3". The rows expect a zone written for -23
// through 23 and none for 24, -24 or 25, while preferredTimezone keeps whatever value was given.
// Action 2 without a local time, and action 3, make the save fail with "invalid" and "-".
INSTANTIATE_TEST_SUITE_P(
    Table, ShowcaseSave,
    ::testing::Values(
        SaveCase{"ShutdownEastOfUtc", 1, "22:30:00", 90, 3, true, "90000", "22:30", "s", "3", "Etc/GMT-3"},
        SaveCase{"NoActionWithoutTimes", 0, nullptr, kNoLocalTime, 0, true, "0", "", "n", "0", "Etc/GMT+0"},
        SaveCase{"RestartWithoutLocalTime", 2, "06:00:00", kNoLocalTime, -5, false, "0", "invalid", "-", "24",
                 "Etc/GMT+5"},
        SaveCase{"ShutdownWithoutZone", 1, "22:30:00", -30, 24, true, "-30000", "22:30", "s", "24", nullptr},
        SaveCase{"InvalidWithoutZone", 3, "22:30:00", 10, 24, false, "0", "invalid", "-", "24", nullptr},
        SaveCase{"FarEast", 0, "01:02:03", kNoLocalTime, 23, true, "0", "01:02", "n", "23", "Etc/GMT-23"},
        SaveCase{"FarWest", 2, nullptr, 0, -23, true, "0", "", "r", "-23", "Etc/GMT+23"},
        SaveCase{"ZoneOutOfRangeWest", 0, nullptr, kNoLocalTime, -24, true, "0", "", "n", "-24", nullptr},
        SaveCase{"ZoneOutOfRangeEast", 0, nullptr, kNoLocalTime, 25, true, "0", "", "n", "25", nullptr}),
    [](const ::testing::TestParamInfo<SaveCase> &info) { return std::string(info.param.name); });

TEST_F(ShowcaseTest, MissingSystemctlIsLoggedAndTheRestStillApplies)
{
    // PATH now holds only the stub directory, so no systemctl can be found; the save must still
    // succeed and still write the zone file and TZ.
    env.setEnv("PATH", stubDir()); // holds no systemctl
    QDir().mkpath(stubDir());
    // The zone directory exists, so the missing systemctl is the only thing that fails.
    QDir().mkpath(QFileInfo(zoneFile()).path());
    LogCapture messages;

    ShowcaseInfo info;
    info.setAction(0);
    info.setTimezone(2);
    EXPECT_TRUE(info.saveTimeCorrectionParams());
    EXPECT_TRUE(messages.contains(QtWarningMsg, QStringLiteral("systemctl restart tz-data.service")));
    EXPECT_EQ(readTextFile(zoneFile()), QStringLiteral("TIMEZONE=Etc/GMT-2\nTZ=Etc/GMT-2\n"));
    EXPECT_EQ(qgetenv("TZ"), QByteArray("Etc/GMT-2"));
}

TEST_F(ShowcaseTest, SystemctlWritesToTheDaemonsOwnStreams)
{
    // The stub writes to both stdout and stderr; both lines must reach the captured streams rather
    // than being dropped.
    ASSERT_TRUE(writeFile(stubDir() + QStringLiteral("/systemctl"),
              "#!/bin/sh\necho \"Job for $2 restarted\"\necho \"tz-data: zone file is stale\" >&2\n",
                          QFileDevice::ExeOwner));
    QDir().mkpath(QFileInfo(zoneFile()).path());

    ShowcaseInfo info;
    info.setAction(0);
    info.setTimezone(2);
    // Capture starts after setup, so only output from the save is caught.
    StandardStreamsCapture streams(env.root() + QStringLiteral("/streams.txt"));
    EXPECT_TRUE(info.saveTimeCorrectionParams());
    const QString written = streams.text();
    EXPECT_TRUE(written.contains(QStringLiteral("Job for tz-data.service restarted\n"))) << written.toStdString();
    EXPECT_TRUE(written.contains(QStringLiteral("tz-data: zone file is stale\n"))) << written.toStdString();
}

TEST_F(ShowcaseTest, HangingSystemctlDoesNotBlockForEver)
{
    // exec turns the shell into the sleep itself, so the process that must be waited on is the one
    // that hangs.
    ASSERT_TRUE(writeFile(stubDir() + QStringLiteral("/systemctl"), "#!/bin/sh\nexec sleep 30\n", QFileDevice::ExeOwner));
    QDir().mkpath(QFileInfo(zoneFile()).path());
    // A short time-out lets the test give up long before the 30-second sleep ends.
    ShowcaseInfo::setTimezoneServiceTimeoutForTesting(300);
    LogCapture messages;

    ShowcaseInfo info;
    info.setAction(0);
    info.setTimezone(1);
    EXPECT_TRUE(info.saveTimeCorrectionParams());
    EXPECT_TRUE(messages.contains(QtWarningMsg, QStringLiteral("did not finish within")));
    // The setting is written even though the service timed out.
    EXPECT_EQ(setting(QStringLiteral("preferredTimezone")), QStringLiteral("1"));
}

// A systemctl killed by a signal is logged as such, not as a time-out.
TEST_F(ShowcaseTest, KilledSystemctlIsLoggedWithItsSignal)
{
    // $$ is the shell's own process id, so the stub dies by SIGKILL, which is signal 9.
    ASSERT_TRUE(writeFile(stubDir() + QStringLiteral("/systemctl"), "#!/bin/sh\nkill -KILL $$\n",
                          QFileDevice::ExeOwner));
    QDir().mkpath(QFileInfo(zoneFile()).path());
    LogCapture messages;

    ShowcaseInfo info;
    info.setAction(0);
    info.setTimezone(1);
    EXPECT_TRUE(info.saveTimeCorrectionParams());
    EXPECT_TRUE(messages.contains(QtWarningMsg, {QStringLiteral("ended by signal"), QStringLiteral("9")}))
            << messages.texts().join('\n').toStdString();
    EXPECT_FALSE(messages.contains(QStringLiteral("did not finish within")));
    EXPECT_EQ(setting(QStringLiteral("preferredTimezone")), QStringLiteral("1"));
}

TEST_F(ShowcaseTest, UnwritableZoneFileIsLoggedAndTheServiceStillRestarts)
{
    // Without the directory, the zone file cannot be written, yet TZ is still set and the service
    // still restarted; cat finds no file, so only the argument line is logged.
    installRecordingSystemctl(); // and no /storage/.cache directory
    LogCapture messages;

    ShowcaseInfo info;
    info.setAction(0);
    info.setTimezone(4);
    EXPECT_TRUE(info.saveTimeCorrectionParams());
    EXPECT_TRUE(messages.contains(QtWarningMsg, QStringLiteral("Could not write timezone setting")));
    EXPECT_FALSE(QFile::exists(zoneFile()));
    EXPECT_EQ(qgetenv("TZ"), QByteArray("Etc/GMT-4"));
    EXPECT_EQ(readTextFile(stubLog()), QStringLiteral("restart tz-data.service\n"));
}

// The zone file is written aside and renamed into place. Its few bytes wait
// in the write buffer, so on a full card only the flush fails: the old file
// stays, never an empty one.
TEST_F(ShowcaseTest, FullCardLeavesTheZoneFileAsItWas)
{
    installRecordingSystemctl();
    const QString directory = QFileInfo(zoneFile()).path();
    ASSERT_TRUE(QDir().mkpath(directory));
    // A 64 KiB tmpfs mounted over the zone directory acts as a small card that can be filled.
    const ScratchMount card(directory, "size=64k,mode=0700");
    if (!card.isMounted())
        GTEST_SKIP() << "no tmpfs to be had: " << card.error().toStdString();
    // The old file is written before filling, so the card has room for it.
    ASSERT_TRUE(writeFile(zoneFile(), kOldZoneFile));
    const int filler = ::open(QFile::encodeName(directory + QStringLiteral("/filler")).constData(),
                              O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(filler, 0);
    // Fills the remaining space, so writing the new zone file cannot succeed.
    ASSERT_TRUE(fillWithData(filler));
    LogCapture messages;

    ShowcaseInfo info;
    info.setAction(0);
    info.setTimezone(4);
    // The return value is not checked; only the zone file and the log count.
    info.saveTimeCorrectionParams();
    ::close(filler);

    EXPECT_EQ(readTextFile(zoneFile()), QString::fromLatin1(kOldZoneFile));
    EXPECT_TRUE(messages.contains(QtWarningMsg, QStringLiteral("Could not write timezone setting")));
}

// ---- load and the store's showcase settings --------------------------------

struct LoadCase
{
    // One load case: keys written beforehand (nullptr leaves a key out) and what ShowcaseInfo and
    // DataManager must then report.
    const char *name;
    const char *type;     // nullptr: key missing
    const char *time;     // nullptr: key missing
    const char *timezone; // nullptr: key missing
    ShowcaseInfo::ScheduleAction action;
    const char *actionTime; // "hh:mm", or "" for none
    int expectedTimezone;
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class ShowcaseLoad : public ShowcaseTest, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(ShowcaseLoad, ReadsBack)
{
    const LoadCase &c = GetParam();
    if (c.type)
        preset(QStringLiteral("shutdownActionType"), QString::fromUtf8(c.type));
    if (c.time)
        preset(QStringLiteral("shutdownActionTime"), QString::fromUtf8(c.time));
    if (c.timezone)
        preset(QStringLiteral("preferredTimezone"), QString::fromUtf8(c.timezone));

    ShowcaseInfo info;
    // Values set beforehand must be overwritten or cleared by load(): rows expecting "" and 24
    // show that load() replaces them.
    info.setTimezone(5);
    info.setActionTime(QTime(1, 1));
    info.load();
    EXPECT_EQ(info.action(), c.action);
    EXPECT_EQ(info.actionTime().isValid() ? info.actionTime().toString(QStringLiteral("hh:mm")) : QString(),
              QString::fromUtf8(c.actionTime));
    EXPECT_EQ(info.timezone(), c.expectedTimezone);
    // load() never sets a local time.
    EXPECT_FALSE(info.localTime().isValid());

    LogCapture messages;
    // DataManager reports the same values as ShowcaseInfo, and none of the __isset flags is set.
    DataManager store;
    const kivara::ShowcaseSettings settings = store.getShowcaseSettings();
    EXPECT_EQ(settings.actionCode, int(c.action));
    EXPECT_EQ(settings.actionTime, std::string(c.actionTime));
    EXPECT_EQ(settings.timezone, c.expectedTimezone);
    EXPECT_FALSE(settings.__isset.actionCode);
    EXPECT_FALSE(settings.__isset.actionTime);
    EXPECT_FALSE(settings.__isset.timezone);

    // The store logs its showcase settings in this fixed debug layout.
    EXPECT_TRUE(messages.contains(QtDebugMsg, QStringLiteral("Showcase settings ~~~~~~~~~~~~~~~~~")));
    EXPECT_TRUE(messages.contains(QtDebugMsg, QStringLiteral("  ActionCode:  %1").arg(int(c.action))));
    EXPECT_TRUE(messages.contains(QtDebugMsg, QStringLiteral("  ActionTime:  \"%1\"").arg(QString::fromUtf8(c.actionTime))));
    EXPECT_TRUE(messages.contains(QtDebugMsg, QStringLiteral("  Timezone:  %1").arg(c.expectedTimezone)));
}

// The zone is kept only with a valid action and a valid time: "ShutdownWithInvalidTime" and
// "NoActionWithEmptyTime" yield 24 although a zone is stored, and an invalid action also drops its
// stored time.
INSTANTIATE_TEST_SUITE_P(
    Table, ShowcaseLoad,
    ::testing::Values(
        LoadCase{"NothingStored", nullptr, nullptr, nullptr, ShowcaseInfo::InvalidAction, "", 24},
        LoadCase{"Shutdown", "s", "07:15", "3", ShowcaseInfo::Shutdown, "07:15", 3},
        LoadCase{"ShutdownWithInvalidTime", "s", "invalid", "3", ShowcaseInfo::Shutdown, "", 24},
        LoadCase{"ShutdownWithoutTime", "s", nullptr, "3", ShowcaseInfo::Shutdown, "", 24},
        LoadCase{"RestartWithoutZone", "r", "23:59", nullptr, ShowcaseInfo::Restart, "23:59", 24},
        LoadCase{"NoActionWithEmptyTime", "n", "", "6", ShowcaseInfo::NoAction, "", 24},
        LoadCase{"InvalidActionIgnoresTheRest", "-", "07:15", "3", ShowcaseInfo::InvalidAction, "", 24},
        LoadCase{"CapitalLetter", "S", "07:15", "3", ShowcaseInfo::InvalidAction, "", 24},
        LoadCase{"WestOfUtc", "n", "00:00", "-7", ShowcaseInfo::NoAction, "00:00", -7}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

TEST_F(ShowcaseTest, LoadReadsBackWhatWasSaved)
{
    installRecordingSystemctl();
    QDir().mkpath(QFileInfo(zoneFile()).path());
    // A stored preference of 9 that the save below must replace with 3.
    preset(QStringLiteral("preferredTimezone"), QStringLiteral("9"));

    ShowcaseInfo saved;
    saved.setAction(1);
    saved.setActionTime(QStringLiteral("22:30:45"));
    saved.setLocalTime(kNow.toString(Qt::ISODate));
    saved.setTimezone(3);
    ASSERT_TRUE(saved.saveTimeCorrectionParams());
    ShowcaseInfo loaded;
    loaded.load();
    EXPECT_EQ(loaded.action(), ShowcaseInfo::Shutdown);
    // The seconds are lost because the time is stored as "hh:mm".
    EXPECT_EQ(loaded.actionTime(), QTime(22, 30));
    EXPECT_EQ(loaded.timezone(), 3);

    // An action without a time keeps no time zone, whatever is stored.
    ShowcaseInfo noTime;
    noTime.setAction(0);
    noTime.setTimezone(5);
    ASSERT_TRUE(noTime.saveTimeCorrectionParams());
    loaded.load();
    EXPECT_EQ(loaded.action(), ShowcaseInfo::NoAction);
    EXPECT_FALSE(loaded.actionTime().isValid());
    EXPECT_EQ(loaded.timezone(), 24);
    // The stored preference stays at 5 even though load() reports 24.
    EXPECT_EQ(setting(QStringLiteral("preferredTimezone")), QStringLiteral("5"));
}

TEST_F(ShowcaseTest, TimeCorrectionIsReadAsMilliseconds)
{
    // With no timeCorrection stored, the value is 0.
    EXPECT_EQ(getTimeCorrectionMSec(), 0);
    preset(QStringLiteral("timeCorrection"), QStringLiteral("-90000"));
    EXPECT_EQ(getTimeCorrectionMSec(), -90000);
}

// ---- Value rules -------------------------------------------------------------

TEST(ShowcaseInfoValue, ActionsAndTimes)
{
    EXPECT_EQ(ShowcaseInfo::actionFromString(QStringLiteral("n")), ShowcaseInfo::NoAction);
    EXPECT_EQ(ShowcaseInfo::actionFromString(QStringLiteral("r")), ShowcaseInfo::Restart);
    // Only an exact lowercase letter is accepted; capitals, spaces and whole words give
    // InvalidAction.
    for (const char *text : {"S", "-", "", " s", "shutdown"})
        EXPECT_EQ(ShowcaseInfo::actionFromString(QString::fromUtf8(text)), ShowcaseInfo::InvalidAction) << text;
    EXPECT_EQ(ShowcaseInfo::actionToString(ShowcaseInfo::Shutdown), QStringLiteral("s"));
    // An action outside the enum is written as "-".
    EXPECT_EQ(ShowcaseInfo::actionToString(ShowcaseInfo::ScheduleAction(9)), QStringLiteral("-"));

    ShowcaseInfo info;
    EXPECT_EQ(info.action(), ShowcaseInfo::InvalidAction);
    // A fresh ShowcaseInfo has no valid action and zone 24.
    EXPECT_EQ(info.timezone(), 24);
    info.setAction(2);
    EXPECT_EQ(info.action(), ShowcaseInfo::Restart);
    // 3 is rejected like 7 and -1; only 0, 1 and 2 map to actions in the tests.
    for (int action : {7, -1, 3}) {
        info.setAction(action);
        EXPECT_EQ(info.action(), ShowcaseInfo::InvalidAction) << action;
    }

    info.setActionTime(QStringLiteral("08:09:10"));
    EXPECT_EQ(info.actionTime(), QTime(8, 9, 10));
    // An invalid QTime, an hour of 25 and a string without seconds are all rejected, so 08:09:10
    // remains.
    info.setActionTime(QTime());
    info.setActionTime(QStringLiteral("25:00:00"));
    info.setActionTime(QStringLiteral("08:09"));
    EXPECT_EQ(info.actionTime(), QTime(8, 9, 10));

    info.setLocalTime(QStringLiteral("2019-09-24T10:15:00"));
    EXPECT_EQ(info.localTime(), QDateTime(QDate(2019, 9, 24), QTime(10, 15)));
    info.setLocalTime(QStringLiteral("yesterday"));
    // Text that is not an ISO date-time leaves the local time invalid.
    EXPECT_FALSE(info.localTime().isValid());
}

TEST(ShowcaseInfoValue, ZoneNamesFollowThePosixSign)
{
    // The Etc names reverse the sign: three hours east of UTC is "Etc/GMT-3", and zero is written
    // as "+0".
    EXPECT_EQ(ShowcaseInfo::zoneName(3), QStringLiteral("Etc/GMT-3"));
    EXPECT_EQ(ShowcaseInfo::zoneName(-5), QStringLiteral("Etc/GMT+5"));
    EXPECT_EQ(ShowcaseInfo::zoneName(0), QStringLiteral("Etc/GMT+0"));
    EXPECT_EQ(ShowcaseInfo::zoneName(12), QStringLiteral("Etc/GMT-12"));
}

} // namespace
