// Saves of the settings on an ext4 card with no block or hardly any left,
// by each way the programs save them: a save that fails leaves the file as
// it was, byte for byte, and nothing beside it, and once there is room
// again the next save succeeds. Qt's own save put the short temporary file
// of a failed write in place of the settings (often an empty one), and said
// nothing.
#include "common/settings/settingsfile.h"

#include "tests/support/inireads.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace {

constexpr qint64 kCardBytes = 8 * 1024 * 1024;
constexpr int kAttempts = 9;
// Each attempt adds a key of this size: the file soon needs more blocks
// than it has, on either block size.
constexpr int kValueBytes = 600;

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

// What a start needs to find to serve its screen and ask the server again.
QVariantMap identity()
{
    return {{QStringLiteral("apiRoot"), QStringLiteral("http://127.0.0.1:9/api/v4")},
            {QStringLiteral("apiToken"), QString(300, QLatin1Char('t'))},
            {QStringLiteral("screenCode"), QStringLiteral("SCR-1")},
            {QStringLiteral("productCode"), QStringLiteral("P-1")},
            {QStringLiteral("showcaseCode"), QStringLiteral("C-1")},
            {QStringLiteral("screen/width"), QStringLiteral("1920")}};
}

// The ways the programs save: a value taken back when it cannot be saved
// (the RPC's settings, the store's setters), and one kept with the process
// to be saved with the next save (the error mask, the update flag, the
// version bookkeeping, the file server's port, the log rotation keys), by
// an object made for the save or by one held across saves (the store's).
enum class Writer
{
    TakenBack,
    Kept,
    KeptByAHeldObject,
};

class SettingsOnAFullCard : public ::testing::TestWithParam<FullCardCase>
{
protected:
    // Whether the stored identity is all in the bytes.
    bool holdsTheIdentity(const QByteArray &bytes)
    {
        const QSettings::SettingsMap values = qtReadsOf(bytes);
        const QVariantMap expected = identity();
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            if (values.value(it.key()) != it.value())
                return false;
        }
        return true;
    }
};

TEST_P(SettingsOnAFullCard, aFailedSaveKeepsTheFileAndTheNextOneWithRoomSucceeds)
{
    const FullCardCase &c = GetParam();
    TestEnvironment env;
    const LoopFileSystem card(env.configHome(), kCardBytes, c.blockSize);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    const QString path = env.settingsPath();
    ASSERT_TRUE(SettingsFile().save(identity()));
    SettingsFile held;
    QByteArray kept = readFile(path);
    ASSERT_TRUE(holdsTheIdentity(kept));
    ASSERT_TRUE(card.leaveFreeBlocks(c.freeBlocks)) << "the card cannot be left with " << c.freeBlocks << " blocks";

    int failed = 0;
    int leftBeside = 0;
    int replaced = 0;
    int emptied = 0;
    int leftShort = 0;
    for (int i = 0; i < kAttempts; ++i) {
        const Writer writer = Writer(i % 3);
        SCOPED_TRACE("attempt " + std::to_string(i) + " by writer " + std::to_string(int(writer)));
        const QString key = QStringLiteral("attempt/%1").arg(i);
        const QString value(kValueBytes, QLatin1Char('a' + i));
        bool saved = false;
        switch (writer) {
        case Writer::TakenBack:
            saved = SettingsFile().save({{key, value}});
            break;
        case Writer::Kept:
            saved = SettingsFile().save({{key, value}}, SettingsFile::Keep);
            break;
        case Writer::KeptByAHeldObject:
            saved = held.save({{key, value}}, SettingsFile::Keep);
            break;
        }
        const QByteArray now = readFile(path);
        if (!saved) {
            ++failed;
            EXPECT_EQ(now, kept) << "a failed save changed the file";
        }
        const QStringList beside =
                QDir(env.configHome() + QStringLiteral("/Halvorn Lab")).entryList(QDir::Files | QDir::Hidden);
        if (beside != QStringList{QFileInfo(path).fileName()}) {
            ++leftBeside;
            ADD_FAILURE() << "beside the settings: " << beside.join(QLatin1Char(' ')).toStdString();
        }
        if (now != kept) {
            ++replaced;
            emptied += now.isEmpty() ? 1 : 0;
            leftShort += holdsTheIdentity(now) ? 0 : 1;
            EXPECT_TRUE(holdsTheIdentity(now)) << "the file was replaced by " << now.size() << " bytes";
        }
        if (saved)
            EXPECT_EQ(qtReadsOf(now).value(key), value);
        // What the caller was told holds for what the process serves; a
        // change kept is served all the same.
        EXPECT_EQ(SettingsFile().contains(key), writer == Writer::TakenBack ? saved : true);
        EXPECT_EQ(held.contains(key), writer == Writer::TakenBack ? saved : true);
        kept = now;
    }
    // Without a block even the lock beside the file cannot be written.
    if (c.freeBlocks == 0)
        EXPECT_EQ(failed, kAttempts);

    ASSERT_TRUE(card.giveBackBlocks());
    ASSERT_TRUE(SettingsFile().save({{QStringLiteral("afterRoom"), QStringLiteral("yes")}}));
    const QByteArray last = readFile(path);
    EXPECT_TRUE(holdsTheIdentity(last));
    const QSettings::SettingsMap values = qtReadsOf(last);
    EXPECT_EQ(values.value(QStringLiteral("afterRoom")), QStringLiteral("yes"));
    // What was not taken back is saved with it.
    for (int i = 0; i < kAttempts; ++i) {
        if (Writer(i % 3) != Writer::TakenBack)
            EXPECT_EQ(values.value(QStringLiteral("attempt/%1").arg(i)), QString(kValueBytes, QLatin1Char('a' + i)))
                    << "attempt " << i;
    }
    std::cout << "[ figures  ] " << c.name << ": " << kAttempts << " saves, " << failed
              << " reported failed, file replaced " << replaced << " times, " << emptied << " emptied, " << leftShort
              << " left short, " << leftBeside << " left files beside it" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
        Ext4, SettingsOnAFullCard,
        ::testing::Values(FullCardCase{"oneKibNoBlock", 1024, 0}, FullCardCase{"oneKibOneBlock", 1024, 1},
                          FullCardCase{"oneKibTwoBlocks", 1024, 2}, FullCardCase{"oneKibThreeBlocks", 1024, 3},
                          FullCardCase{"fourKibNoBlock", 4096, 0}, FullCardCase{"fourKibOneBlock", 4096, 1},
                          FullCardCase{"fourKibTwoBlocks", 4096, 2}, FullCardCase{"fourKibThreeBlocks", 4096, 3}),
        [](const ::testing::TestParamInfo<FullCardCase> &info) { return std::string(info.param.name); });

} // namespace
