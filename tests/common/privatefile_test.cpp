/*
 * Tests that files holding secrets end up with no group or other access. ensurePrivateFile creates
 * a missing file, drops group and other bits from an existing one while keeping its content, and
 * logs one info line only when it changed bits. tightenPrivateFile does the same to an existing
 * file, leaves a missing one missing, and can hand its line to the caller. The SettingsFile tests
 * check that saving applies this to the application's settings file alone.
 */
#include "common/privatefile.h"
#include "common/settings/settingsfile.h"

#include "tests/support/logcapture.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>

namespace {

// The process's umask for one test.
struct Umask
{
    // umask returns the old mask, which the destructor puts back so later tests see the process's
    // own mask.
    explicit Umask(mode_t mask) : m_previous(::umask(mask)) {}
    ~Umask() { ::umask(m_previous); }
    mode_t m_previous;
};

// Permission bits of a file, -1 when it is missing.
int modeOf(const QString &path)
{
    struct stat status;
    // lstat reports a symlink's own mode; masking with 07777 drops the file type, e.g. st_mode
    // 0100644 gives 0644.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

bool makeFile(const QString &path, int mode)
{
    // chmod after writing sets the exact mode whatever the umask gave the new file.
    return writeFile(path, "secret") && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

struct ModeCase
{
    const char *name;
    int existing;     // -1: no file yet
    // Owner bits are kept and the rest dropped, e.g. 0755 gives 0700.
    int expected;
    bool logsTightening;
};

// gtest prints a failing parameter by its name instead of its raw bytes.
void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

class PrivateFileTest : public ::testing::TestWithParam<ModeCase>
{
protected:
    QTemporaryDir m_root;
};

TEST_P(PrivateFileTest, leavesOnlyTheOwnerAccess)
{
    const ModeCase &c = GetParam();
    // Under umask 022 a new file would get 0644, so a created file's 0600 cannot come from the
    // umask.
    const Umask umask(022);
    const QString path = m_root.path() + QStringLiteral("/sub/secret.conf");
    if (c.existing >= 0) {
        ASSERT_TRUE(makeFile(path, c.existing));
    }
    LogCapture log;

    EXPECT_TRUE(ensurePrivateFile(path));
    EXPECT_EQ(modeOf(path), c.expected);
    if (c.existing >= 0)
        EXPECT_EQ(readFile(path), QByteArray("secret"));
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Restricted the permissions of")), c.logsTightening ? 1 : 0);

    // Once tightened, the next writes say nothing more.
    EXPECT_TRUE(ensurePrivateFile(path));
    // Both calls on an already tight file leave the info count unchanged below.
    EXPECT_TRUE(tightenPrivateFile(path));
    EXPECT_EQ(modeOf(path), c.expected);
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Restricted the permissions of")), c.logsTightening ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, PrivateFileTest,
                         ::testing::Values(ModeCase{"missingIsCreatedForTheOwner", -1, 0600, false},
                                           ModeCase{"readOnlyForTheOwnerStays", 0400, 0400, false},
                                           ModeCase{"ownerOnlyStays", 0600, 0600, false},
                                           ModeCase{"readableByAllIsTightened", 0644, 0600, true},
                                           ModeCase{"readableByTheGroupIsTightened", 0640, 0600, true},
                                           ModeCase{"executableKeepsTheOwnerBits", 0755, 0700, true},
                                           ModeCase{"writableByAllIsTightened", 0666, 0600, true}),
                         [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

TEST(TightenPrivateFileTest, leavesAMissingFileMissing)
{
    QTemporaryDir root;
    const QString path = root.path() + QStringLiteral("/data.sqlite-wal");

    // A missing file counts as success and is not created.
    EXPECT_TRUE(tightenPrivateFile(path));
    EXPECT_EQ(modeOf(path), -1);
}

TEST(TightenPrivateFileTest, handsTheLineToTheCallerWhenAsked)
{
    QTemporaryDir root;
    const QString path = root.path() + QStringLiteral("/kivod_20260101_00.log");
    ASSERT_TRUE(makeFile(path, 0644));
    LogCapture log;
    QString notice;

    // With a notice pointer the file is still tightened, but the line goes to the caller and the
    // log gets none.
    EXPECT_TRUE(tightenPrivateFile(path, &notice));

    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_TRUE(notice.contains(QStringLiteral("Restricted the permissions of"))) << notice.toStdString();
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Restricted")), 0);
}

// The application's settings file holds the API token; another INI file
// written the same way (the board's screen sizes) is read by other programs.
TEST(SyncSettingsModeTest, theApplicationsSettingsAloneAreKeptToTheOwner)
{
    TestEnvironment env;
    const Umask umask(022);
    // Default-constructed, it writes the application's own settings path, as the fileName check
    // shows.
    SettingsFile own;
    SettingsFile board(env.path(QStringLiteral("fs/storage/screen.ini")));

    ASSERT_TRUE(own.save(SettingsChange().set(QStringLiteral("apiToken"), QStringLiteral("t0ken"))));
    ASSERT_TRUE(board.save(SettingsChange().set(QStringLiteral("width"), 1920)));

    EXPECT_EQ(own.fileName(), env.settingsPath());
    EXPECT_EQ(modeOf(env.settingsPath()), 0600);
    EXPECT_EQ(env.setting(QStringLiteral("apiToken")).toString(), QStringLiteral("t0ken"));
    // 0644 is what umask 022 gives a new file, so the board's file was left as created.
    EXPECT_EQ(modeOf(board.fileName()), 0644);
}

TEST(SyncSettingsModeTest, aLooseSettingsFileIsTightenedOnTheNextWrite)
{
    TestEnvironment env;
    env.setSetting(QStringLiteral("apiToken"), QStringLiteral("t0ken"));
    // Loosened after the token is stored, so the next save must tighten it and keep the existing
    // keys.
    ASSERT_EQ(::chmod(QFile::encodeName(env.settingsPath()).constData(), 0644), 0);
    SettingsFile settings;
    LogCapture log;

    ASSERT_TRUE(settings.save(SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("S1"))));

    EXPECT_EQ(modeOf(env.settingsPath()), 0600);
    EXPECT_EQ(env.setting(QStringLiteral("apiToken")).toString(), QStringLiteral("t0ken"));
    EXPECT_EQ(env.setting(QStringLiteral("screenCode")).toString(), QStringLiteral("S1"));
    EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Restricted the permissions of")), 1);
}

} // namespace
