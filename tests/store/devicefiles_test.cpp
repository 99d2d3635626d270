/*
 * Tests the files DataManager keeps outside the database: the screen-size INI under the system
 * root's storage directory, and the group desktop shortcut copied into whichever directory an
 * xdg-user-dir script prints. SetUp puts a bin directory first on PATH, so the script from
 * stubDesktopTool replaces the platform tool. It also creates the shortcut's source under
 * usr/share/kivara, and moves the working directory into the test root so that anything written
 * under a relative path can be checked; TearDown moves it back. The full-card case mounts a small
 * ext4 loop file system and is skipped where one cannot be had.
 */
#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "tests/support/processmemory.h"
#include "tests/support/testfiles.h"
#include "tests/support/loopfilesystem.h"

#include "store/datamanager.h"

#include <QSignalSpy>

#include <sys/stat.h>
#include <gtest/gtest.h>

namespace {

// Returns only the permission and special bits, masked with 07777 (for example 0700 for owner
// rwx), or -1 when stat fails, as it does for a missing file.
int modeOf(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

// Only the physical size and unit vary; pixel width and code are fixed, so a test can check that
// they are not written to the INI.
std::shared_ptr<kivara::Screen> screen(int width, int height, const std::string &unit)
{
    auto result = std::make_shared<kivara::Screen>();
    result->physicalSize.width = width;
    result->physicalSize.height = height;
    result->physicalSize.unit = unit;
    result->pixelSize.width = 1920;
    result->code = "SCR";
    return result;
}

class DeviceFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(bin());
        env.prependToPath(bin());
        QDir().mkpath(desktop());
        m_previousDir = QDir::currentPath();
        QDir().mkpath(workingDir());
        QDir::setCurrent(workingDir());
        ASSERT_TRUE(writeFile(env.systemRoot() + QStringLiteral("/usr/share/kivara/kvgroup.desktop"),
                  "[Desktop Entry]\nName=Group\n"));
        QDir().mkpath(env.systemRoot() + QStringLiteral("/storage"));
    }
    void TearDown() override { QDir::setCurrent(m_previousDir); }

    QString bin() const { return env.root() + QStringLiteral("/bin"); }
    QString desktop() const { return env.root() + QStringLiteral("/Desktop"); }
    QString workingDir() const { return env.root() + QStringLiteral("/cwd"); }
    QString entry() const { return desktop() + QStringLiteral("/kvgroup.desktop"); }
    QString screenIni() const { return env.systemRoot() + QStringLiteral("/storage/screen.ini"); }

    // The stand-in for the platform's xdg-user-dir prints `output` as it is.
    void stubDesktopTool(const QByteArray &output)
    {
        const QString path = bin() + QStringLiteral("/xdg-user-dir");
        // The script exits with 2 unless it is asked for DESKTOP, and printf '%s' adds no newline,
        // so each test decides the line end itself; output must contain no single quote.
        ASSERT_TRUE(writeScript(path, "[ \"$1\" = DESKTOP ] || exit 2\nprintf '%s' '" + output + "'\n"));
    }

    TestEnvironment env;
    QString m_previousDir;
};

TEST_F(DeviceFilesTest, screenSizesAreWrittenOverwrittenAndRemoved)
{
    DataManager store;
    // A key already in the file lets the test check that saving keeps the other keys rather than
    // replacing the whole file.
    ASSERT_TRUE(writeFile(screenIni(), "[General]\nbrightness=80\n"));

    store.saveScreenSizes(screen(1210, 680, "mm"));
    {
        QSettings ini(screenIni(), QSettings::IniFormat);
        EXPECT_EQ(ini.value("phyWidth").toInt(), 1210);
        EXPECT_EQ(ini.value("phyHeight").toInt(), 680);
        EXPECT_EQ(ini.value("phyUnit").toString(), QStringLiteral("mm"));
        EXPECT_EQ(ini.value("brightness").toInt(), 80); // other keys stay
        EXPECT_FALSE(ini.contains("pixelWidth"));
    }

    store.saveScreenSizes(screen(48, 27, "in"));
    {
        QSettings ini(screenIni(), QSettings::IniFormat);
        EXPECT_EQ(ini.value("phyWidth").toInt(), 48);
        EXPECT_EQ(ini.value("phyHeight").toInt(), 27);
        EXPECT_EQ(ini.value("phyUnit").toString(), QStringLiteral("in"));
    }

    // A null screen deletes the INI file.
    store.saveScreenSizes(nullptr);
    EXPECT_FALSE(QFile::exists(screenIni()));
    store.resetScreenSizes(); // nothing there: nothing happens
    EXPECT_FALSE(QFile::exists(screenIni()));
}

// The board reads the file as it stands: a save on a card with a block or
// none left either replaces it whole or leaves it byte for byte as it was,
// never short or empty (Qt's own INI save renamed a file whose write had
// failed into place).
TEST_F(DeviceFilesTest, screenSizesOnAFullCardAreWholeOrAsTheyWere)
{
    for (int blockSize : {4096, 1024}) {
        for (int freeBlocks : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(blockSize) + " B blocks, " + std::to_string(freeBlocks) + " free");
            // Each block size and free-block count gets a fresh 8 MiB card.
            const LoopFileSystem card(env.systemRoot() + QStringLiteral("/storage"), 8 * 1024 * 1024, blockSize);
            if (!card.isMounted())
                GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
            DataManager store;
            store.saveScreenSizes(screen(48, 27, "in"));
            // The card is filled until only 0, 1 or 2 blocks remain, after a first save has
            // already put a file in place.
            ASSERT_TRUE(card.leaveFreeBlocks(freeBlocks));
            for (int attempt = 0; attempt < 4; ++attempt) {
                SCOPED_TRACE("attempt " + std::to_string(attempt));
                // The file is read again on each attempt, since an earlier attempt that succeeded
                // has changed it.
                QByteArray before = readFile(screenIni());
                ASSERT_FALSE(before.isEmpty());
                const int width = 1000 + attempt;
                // The long unit text makes the new file larger than the old one, so the save needs
                // room the nearly full card may not have.
                store.saveScreenSizes(screen(width, 680, "millimetres of the panel"));
                const QByteArray after = readFile(screenIni());
                // An unchanged file is allowed; a changed one must parse and hold exactly this
                // attempt's values.
                if (after != before) {
                    QSettings ini(screenIni(), QSettings::IniFormat);
                    EXPECT_EQ(ini.value("phyWidth").toInt(), width);
                    EXPECT_EQ(ini.value("phyUnit").toString(), QStringLiteral("millimetres of the panel"));
                }
            }
        }
    }
}

TEST_F(DeviceFilesTest, groupShortcutIsCopiedWithOwnerOnlyMode)
{
    // The path is followed by a newline, as the real tool prints it.
    stubDesktopTool(desktop().toUtf8() + "\n");
    DataManager store;

    store.installGroupShortcut();
    EXPECT_EQ(readTextFile(entry()), QStringLiteral("[Desktop Entry]\nName=Group\n"));
    EXPECT_EQ(modeOf(entry()), 0700);

    store.removeGroupShortcut();
    EXPECT_FALSE(QFile::exists(entry()));
    store.removeGroupShortcut(); // none there: nothing happens
    EXPECT_FALSE(QFile::exists(entry()));
}

TEST_F(DeviceFilesTest, existingShortcutIsNotOverwritten)
{
    stubDesktopTool(desktop().toUtf8() + "\n");
    ASSERT_TRUE(writeFile(entry(), "edited by hand\n"));
    // The hand-edited file starts at mode 0644; install keeps its content but still sets the mode
    // to 0700.
    QFile::setPermissions(entry(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    DataManager store;
    store.installGroupShortcut();
    EXPECT_EQ(readTextFile(entry()), QStringLiteral("edited by hand\n"));
    EXPECT_EQ(modeOf(entry()), 0700);
}

TEST_F(DeviceFilesTest, answerWithoutLineEndIsUsedWhole)
{
    // With no trailing newline, the whole output is taken as the path.
    stubDesktopTool(desktop().toUtf8());
    DataManager store;
    store.installGroupShortcut();
    EXPECT_TRUE(QFile::exists(entry()));
}

TEST_F(DeviceFilesTest, nothingIsTouchedWithoutADesktopDirectory)
{
    // A file of that name in the working directory must survive both calls.
    ASSERT_TRUE(writeFile(workingDir() + QStringLiteral("/kvgroup.desktop"), "not ours\n"));
    DataManager store;

    // Empty output, a bare newline and the relative name "Desktop" all fail to name a directory;
    // with "Desktop", joining it onto the working directory would create cwd/Desktop, which is
    // checked to be absent.
    for (const QByteArray &output : {QByteArray(""), QByteArray("\n"), QByteArray("Desktop\n")}) {
        SCOPED_TRACE(output.toStdString());
        stubDesktopTool(output);
        LogCapture log;
        store.installGroupShortcut();
        store.removeGroupShortcut();
        EXPECT_EQ(readTextFile(workingDir() + QStringLiteral("/kvgroup.desktop")), QStringLiteral("not ours\n"));
        EXPECT_EQ(QDir(workingDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("kvgroup.desktop")});
        EXPECT_EQ(QDir(workingDir() + QStringLiteral("/Desktop")).exists(), false);
        EXPECT_TRUE(log.contains(QtWarningMsg, {"No desktop directory known"}));
    }
    EXPECT_FALSE(QFile::exists(entry()));
}

// A tool that prints far more than a directory name (here the desktop's
// name, then 200 MiB) gives no answer: only its first few KiB are held, and
// a cut-off answer is not used.
TEST_F(DeviceFilesTest, anOverlongAnswerIsNotUsed)
{
    const QString path = bin() + QStringLiteral("/xdg-user-dir");
    // The script prints the real desktop path and then 200 MiB of zero bytes.
    ASSERT_TRUE(writeScript(path, "echo " + desktop().toUtf8() + "\nhead -c 209715200 /dev/zero\n"));
    DataManager store;
    LogCapture log;
    // Peak anonymous memory is measured so the test can check that held output stays bounded; the
    // 16 MiB limit applies only where kAnonymousMemoryTellsHoldings is true.
    AnonymousMemoryPeak memory;
    store.installGroupShortcut();
    const long grownKb = memory.stop();
    EXPECT_FALSE(QFile::exists(entry()));
    EXPECT_EQ(log.count(QtWarningMsg, {"xdg-user-dir", "the rest of its output is dropped"}), 1);
    EXPECT_TRUE(log.contains(QtWarningMsg, {"too long", "group shortcut is left alone"}));
    if (kAnonymousMemoryTellsHoldings)
        EXPECT_LT(grownKb, 16 * 1024) << "RssAnon grew by " << grownKb << " KiB";
}

// An answer that fills the 4096 bytes held, to its line end (the desktop's
// name with slashes after it), is whole and used.
TEST_F(DeviceFilesTest, anAnswerOfExactlyTheLimitIsUsed)
{
    constexpr int kAnswerLimit = 4096;
    QByteArray answer = desktop().toUtf8();
    // For example, the path is padded with slashes to 4095 bytes, and the newline makes 4096;
    // trailing slashes leave the named directory the same.
    answer += QByteArray(kAnswerLimit - 1 - answer.size(), '/') + '\n';
    ASSERT_EQ(answer.size(), kAnswerLimit);
    stubDesktopTool(answer);
    DataManager store;
    LogCapture log;
    store.installGroupShortcut();
    EXPECT_TRUE(QFile::exists(entry())) << log.texts().join('\n').toStdString();
    EXPECT_FALSE(log.contains(QtWarningMsg, {"too long"}));
}

TEST_F(DeviceFilesTest, failingDesktopToolWritesNothing)
{
    const QString path = bin() + QStringLiteral("/xdg-user-dir");
    // The script prints a valid directory but exits with 1, and no shortcut is written.
    ASSERT_TRUE(writeScript(path, "echo " + desktop().toUtf8() + "\nexit 1\n"));
    DataManager store;
    store.installGroupShortcut();
    EXPECT_FALSE(QFile::exists(entry()));
}

TEST_F(DeviceFilesTest, iconsDownloadedSignalsEveryFacadeOnce)
{
    DataManager first;
    DataManager second;
    QSignalSpy firstIcons(&first, &DataManager::iconsChanged);
    QSignalSpy secondIcons(&second, &DataManager::iconsChanged);
    // Each call signals every facade once, so after two calls both spies count 2.
    first.iconsDownloaded();
    second.iconsDownloaded();
    EXPECT_EQ(firstIcons.count(), 2);
    EXPECT_EQ(secondIcons.count(), 2);
}

} // namespace
