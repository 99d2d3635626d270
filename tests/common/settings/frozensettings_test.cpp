// A start whose settings are frozen (the daemon's on a card gone
// read-only) serves the stored settings and saves nothing to its own file,
// also once the card can be written again; other files are saved. Each
// start is a child process of its own: the settings stay frozen for the
// rest of a process, and what a process read of a file stays cached in it.
#include "common/settings/frozensettings.h"
#include "common/settings/settingsfile.h"

#include "tests/support/childstatus.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"

#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The file as the daemon left it, in Qt's INI text.
const QByteArray kStored = QByteArrayLiteral(
        "[General]\n"
        "apiRoot=http://127.0.0.1:9/api/v4\n"
        "apiToken=t0ken\n"
        "isMainComputer=true\n"
        "productCode=P-1\n"
        "screenCode=SCR-1\n"
        "tags=shop, \"front, left\"\n"
        "\n"
        "[screen]\n"
        "width=1920\n");

// Written by another program once the card could be written again.
const QByteArray kRewritten = QByteArrayLiteral(
        "[General]\n"
        "apiRoot=http://127.0.0.1:9/api/v4\n"
        "productCode=P-2 from the settings application\n");

// The child's checks; the number that failed is its exit code.
class ChildChecks
{
public:
    void expect(bool ok, const char *what)
    {
        if (!ok) {
            std::fprintf(stderr, "frozen start: %s\n", what);
            ++m_failures;
        }
    }
    int failures() const { return m_failures; }

private:
    int m_failures = 0;
};

// How a save's failure leaves the change: kept with the process (the
// update flag, the next slot) or taken back (the RPC's settings).
struct FrozenCase
{
    const char *name;
    SettingsFile::FailedSave onFailure;
};

void PrintTo(const FrozenCase &c, std::ostream *os)
{
    *os << c.name;
}

class FrozenStart : public ::testing::TestWithParam<FrozenCase>
{
};

TEST_P(FrozenStart, servesTheStoredSettingsAndSavesNothing)
{
    const FrozenCase &c = GetParam();
    TestEnvironment env;
    // Bytes, not a handle: what this process read of the file would be
    // the child's too.
    ASSERT_TRUE(writeFile(env.settingsPath(), kStored));
    const QString path = env.settingsPath();

    const int status = childstatus::statusOfChild([&] {
        FrozenSettings::freeze();
        ChildChecks checks;
        {
            const SettingsFile settings;
            checks.expect(settings.value(QStringLiteral("apiRoot")).toString()
                                  == QLatin1String("http://127.0.0.1:9/api/v4"),
                          "the API root is not served");
            checks.expect(settings.value(QStringLiteral("apiToken")).toString() == QLatin1String("t0ken"),
                          "the API token is not served");
            checks.expect(settings.value(QStringLiteral("screenCode")).toString() == QLatin1String("SCR-1"),
                          "the screen code is not served");
            checks.expect(settings.value(QStringLiteral("productCode")).toString() == QLatin1String("P-1"),
                          "the product code is not served");
            checks.expect(settings.value(QStringLiteral("isMainComputer"), false).toBool(),
                          "the main computer flag is not served");
            checks.expect(settings.value(QStringLiteral("screen/width")).toInt() == 1920,
                          "a key of a group is not served");
            checks.expect(settings.value(QStringLiteral("tags")).toStringList()
                                  == QStringList({QStringLiteral("shop"), QStringLiteral("front, left")}),
                          "a list is not served");
        }
        {
            // A change kept stays with the process and is not saved; one
            // taken back is gone.
            SettingsFile settings;
            checks.expect(!settings.save(SettingsChange().set(QStringLiteral("screenCode"), QStringLiteral("SCR-2")),
                                         c.onFailure),
                          "a save of the frozen settings succeeded");
            checks.expect(readFile(path) == kStored, "the file was written");
            const QString served = SettingsFile().value(QStringLiteral("screenCode")).toString();
            checks.expect(served == QLatin1String(c.onFailure == SettingsFile::Keep ? "SCR-2" : "SCR-1"),
                          "the process does not serve what the save's failure left");
        }
        // The file changed on disk: the process goes on with what it holds
        // of its own file, and saves nothing over the new one.
        checks.expect(writeFile(path, kRewritten), "the file cannot be rewritten");
        {
            SettingsFile settings;
            checks.expect(settings.value(QStringLiteral("productCode")).toString() == QLatin1String("P-1"),
                          "the stored product code is not served");
            checks.expect(!settings.save(SettingsChange().set(QStringLiteral("productCode"), QStringLiteral("P-3")),
                                         c.onFailure),
                          "a save of the frozen settings succeeded after the file changed");
        }
        checks.expect(readFile(path) == kRewritten, "the rewritten file was written over");
        // Other files (the board's screen sizes) are still saved.
        const QString board = QFileInfo(path).absolutePath() + QStringLiteral("/screen.ini");
        {
            SettingsFile sizes(board);
            checks.expect(sizes.save(SettingsChange().set(QStringLiteral("width"), 1920), c.onFailure),
                          "another file's save failed");
        }
        checks.expect(QSettings(board, QSettings::IniFormat).value(QStringLiteral("width")).toInt() == 1920,
                      "another file was not saved");
        return checks.failures();
    });
    EXPECT_EQ(status, 0) << childstatus::describeStatus(status) << " (the number of checks that failed)";
}

INSTANTIATE_TEST_SUITE_P(Starts, FrozenStart,
                         ::testing::Values(FrozenCase{"changeKept", SettingsFile::Keep},
                                           FrozenCase{"changeTakenBack", SettingsFile::TakeBack}),
                         [](const ::testing::TestParamInfo<FrozenCase> &info) { return std::string(info.param.name); });

} // namespace
