// Saves of the settings whose write is cut short, by each way the programs
// save them: the daemon's format leaves the file as it was, byte for byte,
// says why, and saves once the write fits. The process's file size limit
// cuts the write at a chosen byte, as a full card does at its last block
// (on a real card: settingsfullcard_test.cpp). Qt's own format put the cut
// temporary file in place of the settings and reported no error.
#include "common/settings/settingsformat.h"
#include "common/settings/settingssync.h"

#include "tests/support/filesizelimit.h"
#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kNoteBytes = 500;

enum class Writer
{
    // A value taken back when it cannot be saved (the RPC's settings, the
    // store's setters).
    TakenBack,
    // A sync that reports (the error mask, the version bookkeeping).
    Synced,
    // A handle that saves as it goes (the file server's port, the
    // watchdog's rotation keys).
    SavedAsItGoes,
};

// Where the write of the new file is cut: at its start (what the lock
// beside the file takes still fits), in its middle, in its last line.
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
protected:
    void SetUp() override { SettingsFormat::install(); }
};

TEST_P(SettingsSaveCutShort, leavesTheFileAsItWasUntilTheWriteFits)
{
    const CutCase &c = GetParam();
    TestEnvironment env;
    ASSERT_TRUE(saveSettings({{QStringLiteral("apiRoot"), QStringLiteral("http://127.0.0.1:9/api/v4")},
                              {QStringLiteral("apiToken"), QStringLiteral("t0ken")},
                              {QStringLiteral("screenCode"), QStringLiteral("SCR-1")}}));
    const QByteArray before = readFile(env.settingsPath());
    ASSERT_FALSE(before.isEmpty());
    const QString note(kNoteBytes, QLatin1Char('n'));

    const bool told = c.writer != Writer::SavedAsItGoes;
    bool saved = false;
    bool limited = false;
    QString reason;
    {
        // Nothing but the save writes while the limit is set.
        const FileSizeLimit limit(limitFor(c.cut, before.size()));
        limited = limit.isSet();
        switch (c.writer) {
        case Writer::TakenBack:
            saved = saveSettings({{QStringLiteral("note"), note}});
            break;
        case Writer::Synced: {
            QSettings settings;
            settings.setValue(QStringLiteral("note"), note);
            saved = syncSettings(settings);
            break;
        }
        case Writer::SavedAsItGoes: {
            QSettings settings;
            settings.setValue(QStringLiteral("note"), note);
            break;
        }
        }
        reason = SettingsFormat::lastWriteError();
    }
    ASSERT_TRUE(limited) << "the file size limit cannot be set";
    EXPECT_EQ(readFile(env.settingsPath()), before);
    if (told)
        EXPECT_FALSE(saved);
    EXPECT_FALSE(reason.isEmpty());
    // The caller that was told of the failure finds the value as the file
    // has it; the others keep it to be saved with the next save.
    EXPECT_EQ(QSettings().contains(QStringLiteral("note")), c.writer != Writer::TakenBack);

    ASSERT_TRUE(saveSettings({{QStringLiteral("afterwards"), 1}}));
    const QByteArray after = readFile(env.settingsPath());
    // Read as Qt's own INI format reads it, from a copy of another name.
    ASSERT_TRUE(writeFile(env.path(QStringLiteral("copy.ini")), after));
    const QSettings copy(env.path(QStringLiteral("copy.ini")), QSettings::IniFormat);
    EXPECT_EQ(copy.value(QStringLiteral("apiToken")).toString(), QStringLiteral("t0ken"));
    EXPECT_EQ(copy.value(QStringLiteral("screenCode")).toString(), QStringLiteral("SCR-1"));
    EXPECT_EQ(copy.value(QStringLiteral("afterwards")).toInt(), 1);
    EXPECT_EQ(copy.contains(QStringLiteral("note")), c.writer != Writer::TakenBack);
}

INSTANTIATE_TEST_SUITE_P(
        Writers, SettingsSaveCutShort,
        ::testing::Values(CutCase{"takenBackAtTheStart", Writer::TakenBack, Cut::AtTheStart},
                          CutCase{"takenBackInTheMiddle", Writer::TakenBack, Cut::InTheMiddle},
                          CutCase{"takenBackAtTheEnd", Writer::TakenBack, Cut::AtTheEnd},
                          CutCase{"syncedAtTheStart", Writer::Synced, Cut::AtTheStart},
                          CutCase{"syncedInTheMiddle", Writer::Synced, Cut::InTheMiddle},
                          CutCase{"syncedAtTheEnd", Writer::Synced, Cut::AtTheEnd},
                          CutCase{"savedAsItGoesAtTheStart", Writer::SavedAsItGoes, Cut::AtTheStart},
                          CutCase{"savedAsItGoesInTheMiddle", Writer::SavedAsItGoes, Cut::InTheMiddle},
                          CutCase{"savedAsItGoesAtTheEnd", Writer::SavedAsItGoes, Cut::AtTheEnd}),
        [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

// A save that fails before anything is written (here: a directory where
// the file belongs) is told without the reason of an earlier save that
// failed at its write.
TEST(SettingsSaveReason, isNeverAnEarlierSavesReason)
{
    SettingsFormat::install();
    TestEnvironment env;
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly))
        GTEST_SKIP() << "no /dev/full: " << full.errorString().toStdString();
    ASSERT_FALSE(SettingsFormat::writeFile(full, {{QStringLiteral("apiToken"), QStringLiteral("t0ken")}}));
    ASSERT_FALSE(SettingsFormat::lastWriteError().isEmpty());
    const QString written = SettingsFormat::lastWriteError();

    ASSERT_TRUE(QDir().mkpath(env.settingsPath()));
    LogCapture log;
    EXPECT_FALSE(saveSettings({{QStringLiteral("apiToken"), QStringLiteral("t0ken")}}));
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("Settings could not be saved to")));
    EXPECT_FALSE(log.contains(written)) << written.toStdString();
}

} // namespace
