// What a start says of the settings file it finds, before anything writes it.
#include "common/settings/settingsfilecheck.h"

#include "tests/support/testfiles.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(SettingsFileProblem, emptyOrUnreadableFilesAreToldAndReadableOnesAreNot)
{
    // How each case prepares the path: Missing creates nothing there, Directory makes a directory
    // at it, and Bytes writes a file holding the case's bytes.
    enum class Kind
    {
        Missing,
        Directory,
        Bytes,
    };
    struct Case
    {
        const char *name;
        Kind kind;
        QByteArray bytes;
        // Part of the line; null: no line.
        const char *said;
    };
    // A null `said` expects no line at all (the missing and readable files). In partlyDamaged the
    // two readable keys are productCode and screenCode, which gives the expected count of 2.
    const Case cases[] = {
        {"missing", Kind::Missing, {}, nullptr},
        {"empty", Kind::Bytes, QByteArray(), "is empty"},
        // What a card can leave of a file after a power loss.
        {"zeroed", Kind::Bytes, QByteArray(567, '\0'), "holds 567 bytes but no setting that can be read"},
        {"onlyAComment", Kind::Bytes, QByteArray("; nothing\n"), "holds 10 bytes but no setting that can be read"},
        {"aDirectory", Kind::Directory, {}, "cannot be read (it is not a file)"},
        {"partlyDamaged", Kind::Bytes, QByteArray("[General]\nproductCode=P-1\n\x01\x02garbage\nscreenCode=S\n"),
         "has lines that cannot be read: they are passed over, the 2 settings that can be read are used"},
        {"anUnclosedSection", Kind::Bytes, QByteArray("[General\nproductCode=P-1\n"),
         "has lines that cannot be read: they are passed over, the 1 settings that can be read are used"},
        {"readable", Kind::Bytes, QByteArray("[General]\nproductCode=P-1\n"), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory, so no file from an earlier case is still at the path.
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("Kivara Service.conf"));
        // A Missing case passes both checks, so nothing exists at the path when it is checked.
        if (c.kind == Kind::Directory)
            ASSERT_TRUE(QDir().mkpath(path));
        if (c.kind == Kind::Bytes)
            ASSERT_TRUE(writeFile(path, c.bytes));
        const QString line = settingsFileProblem(path);
        if (!c.said) {
            // The unexpected line is printed so a failure shows what was said.
            EXPECT_TRUE(line.isEmpty()) << line.toStdString();
            continue;
        }
        EXPECT_TRUE(line.contains(QLatin1String(c.said))) << line.toStdString();
        // The line must also name the full path it checked.
        EXPECT_TRUE(line.contains(path)) << line.toStdString();
    }
}

} // namespace
