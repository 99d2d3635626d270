/*
 * Tests the settings side of DataManager and the parser of server date-times. A SettingsTest gets
 * a TestEnvironment whose settings file is read back as text. Clock::setNowForTesting fixes "now"
 * for the update-window checks, and TearDown resets it. SignalCounter attaches one QSignalSpy to
 * each change signal. The tests check four things: which keys each setter writes, which signals it
 * emits, that the key is already on disk when a signal fires, and that a save that fails keeps
 * nothing and signals nothing.
 */
#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"

#include "store/datamanager.h"
#include "store/serverdatetime.h"
#include "common/clock.h"
#include "common/settings/settingsfile.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>

#include <functional>
#include <memory>
#include <gtest/gtest.h>

namespace {

// Spies on all eight change signals of one facade.
class SignalCounter
{
public:
    // Spies count only emissions after they are made, so the counter must be built before the call
    // under test.
    explicit SignalCounter(DataManager *facade)
    {
        // The table's type allows only member pointers of signals with no arguments, which each of
        // the eight listed signals must be to compile here.
        const std::pair<const char *, void (DataManager::*)()> signalList[] = {
            {"contentChanged", &DataManager::contentChanged},
            {"logosChanged", &DataManager::logosChanged},
            {"productInfoChanged", &DataManager::productInfoChanged},
            {"groupChanged", &DataManager::groupChanged},
            {"errorsChanged", &DataManager::errorsChanged},
            {"settingsChanged", &DataManager::settingsChanged},
            {"scheduledUpdateTimeChanged", &DataManager::scheduledUpdateTimeChanged},
            {"iconsChanged", &DataManager::iconsChanged},
        };
        for (const auto &entry : signalList)
            m_spies.emplace_back(entry.first, std::make_unique<QSignalSpy>(facade, entry.second));
    }

    // "name:count" of every signal emitted, e.g. "settingsChanged:1".
    QStringList emitted() const
    {
        // Only signals with a nonzero count appear, in table order, so an empty list means nothing
        // was emitted. Expected lists must follow the same order.
        QStringList result;
        for (const auto &entry : m_spies) {
            if (entry.second->count() > 0)
                result << QStringLiteral("%1:%2").arg(QLatin1String(entry.first)).arg(entry.second->count());
        }
        return result;
    }

private:
    // QSignalSpy is a QObject and cannot be copied, so each spy lives behind a unique_ptr that the
    // vector can move.
    std::vector<std::pair<const char *, std::unique_ptr<QSignalSpy>>> m_spies;
};

class SettingsTest : public ::testing::Test
{
protected:
    // Without the reset, a fixed "now" from one test would carry into the next.
    void TearDown() override { Clock::setNowForTesting({}); }

    // The settings file as it lies on disk.
    QString fileText() const { return readTextFile(env.settingsPath()); }

    // Written as the process writes it: the process holds its own file.
    static void preset(const QString &key, const QVariant &value)
    {
        ASSERT_TRUE(SettingsFile().save(SettingsChange().set(key, value)));
    }

    // The lambda captures the date-time by value, so it outlives this call.
    void setNow(const QDateTime &now) { Clock::setNowForTesting([now] { return now; }); }

    TestEnvironment env;
};

struct SetterCase
{
    const char *name;
    std::function<void()> preset;
    // Setters that return nothing give -1 through the lambda, so the result column holds -1 for
    // them too.
    std::function<int(DataManager &)> call; // the setter's result, or -1 when it has none
    int result;
    QStringList keysOnDisk;      // keys that must be in the file afterwards
    QStringList keysAbsent;      // keys that must not
    // The list must be in SignalCounter's table order, e.g. {"settingsChanged:1"}.
    QStringList signalsEmitted;  // "name:count" of all signals
};

TEST_F(SettingsTest, settersWriteAndSignalByTheirRules)
{
    const auto none = [] {};
    // The "Unchanged" cases pass the default (false for main computer, true for face detector,
    // empty for wifi), so the setter returns 0, writes no key and emits nothing. showSpecialOffers
    // is written and signalled even at its default, retries are written without a signal, and
    // error setters signal even for 0.
    const SetterCase cases[] = {
        {"mainComputerUnchanged", none, [](DataManager &s) { return int(s.setMainComputer(false)); }, 0, {},
         {"isMainComputer"}, {}},
        {"mainComputerChanged", none, [](DataManager &s) { return int(s.setMainComputer(true)); }, 1,
         {"isMainComputer"}, {}, {"settingsChanged:1"}},
        {"faceDetectorUnchanged", none, [](DataManager &s) { return int(s.setIsFaceDetectorOn(true)); }, 0, {},
         {"isFaceDetectorOn"}, {}},
        {"faceDetectorChanged", none, [](DataManager &s) { return int(s.setIsFaceDetectorOn(false)); }, 1,
         {"isFaceDetectorOn"}, {}, {"settingsChanged:1"}},
        {"specialOffersAlwaysWritten", none,
         [](DataManager &s) { s.setShowSpecialOffers(true); return -1; }, -1, {"showSpecialOffers"}, {},
         {"settingsChanged:1"}},
        {"retriesWithoutSignal", none, [](DataManager &s) { s.setUpdateRetriesCount(0); return -1; }, -1,
         {"updateRetriesCount"}, {}, {}},
        {"updatingWritesFlagAndTime", none, [](DataManager &s) { s.setUpdating(false); return -1; }, -1,
         {"isUpdating", "updateRequestedAt"}, {}, {"settingsChanged:1"}},
        {"scheduledUpdateTime", none,
         [](DataManager &s) { s.setScheduledUpdateTime(QDateTime::currentDateTime()); return -1; }, -1,
         {"scheduledUpdateTime"}, {}, {"scheduledUpdateTimeChanged:1"}},
        {"wifiUnchangedEmpty", none, [](DataManager &s) { return int(s.setWifiNetwork(QString())); }, 0, {},
         {"wifiNetwork"}, {}},
        {"wifiChanged", none, [](DataManager &s) { return int(s.setWifiNetwork(QStringLiteral("Shop"))); }, 1,
         {"wifiNetwork"}, {}, {"settingsChanged:1"}},
        {"screenCodeFromStdString", none,
         [](DataManager &s) { return int(s.setScreenCode(std::string("SCR-1"))); }, 1, {"screenCode"}, {},
         {"settingsChanged:1"}},
        {"showcaseCodeSameValue", [] { preset("showcaseCode", "C1"); },
         [](DataManager &s) { return int(s.setShowcaseCode(QStringLiteral("C1"))); }, 0, {"showcaseCode"}, {}, {}},
        {"productCodeOtherValue", [] { preset("productCode", "Q"); },
         [](DataManager &s) { return int(s.setProductCode(std::string("P"))); }, 1, {"productCode"}, {},
         {"settingsChanged:1"}},
        {"setErrorsOfNothing", none, [](DataManager &s) { s.setErrors(0); return -1; }, -1, {"allErrors"}, {},
         {"errorsChanged:1"}},
        {"removeErrorsOfNothing", none, [](DataManager &s) { s.removeErrors(0); return -1; }, -1, {"allErrors"}, {},
         {"errorsChanged:1"}},
        {"clearErrors", none, [](DataManager &s) { s.clearErrors(); return -1; }, -1, {"allErrors"}, {},
         {"errorsChanged:1"}},
    };

    for (const SetterCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reads back the file at fresh.settingsPath(), so keys from one case cannot
        // satisfy the next.
        TestEnvironment fresh;
        // The preset is written before the DataManager exists, so "showcaseCodeSameValue" compares
        // against a value already on disk.
        c.preset();
        DataManager store;
        SignalCounter counter(&store);
        // Each signal finds its value already on disk.
        bool syncedBeforeSignal = true;
        // Runs synchronously inside each emission and reads the file at that moment. One missing
        // key turns the flag false for good. Cases with no signal never run it, and the flag stays
        // true.
        const auto checkDisk = [&] {
            const QString text = readTextFile(fresh.settingsPath());
            for (const QString &key : c.keysOnDisk)
                syncedBeforeSignal = syncedBeforeSignal && text.contains(key + QLatin1Char('='));
        };
        QObject::connect(&store, &DataManager::settingsChanged, checkDisk);
        QObject::connect(&store, &DataManager::errorsChanged, checkDisk);
        QObject::connect(&store, &DataManager::scheduledUpdateTimeChanged, checkDisk);

        EXPECT_EQ(c.call(store), c.result);

        const QString text = readTextFile(fresh.settingsPath());
        for (const QString &key : c.keysOnDisk)
            EXPECT_TRUE(text.contains(key + QLatin1Char('='))) << key.toStdString();
        for (const QString &key : c.keysAbsent)
            EXPECT_FALSE(text.contains(key + QLatin1Char('='))) << key.toStdString();
        // Compares the whole list, so an extra or repeated signal fails the case as well as a
        // missing one.
        EXPECT_EQ(counter.emitted(), c.signalsEmitted);
        EXPECT_TRUE(syncedBeforeSignal);
    }
}

TEST_F(SettingsTest, defaultsOfAFreshFile)
{
    DataManager store;
    // These are the values a file with no keys yields. They also fix which arguments count as
    // "unchanged" in the setter cases.
    EXPECT_EQ(store.getAllErrors(), 0);
    EXPECT_FALSE(store.isMainComputer());
    EXPECT_TRUE(store.isFaceDetectorOn());
    EXPECT_TRUE(store.showSpecialOffers());
    EXPECT_FALSE(store.isUpdating());
    EXPECT_EQ(store.updateRetriesCount(), 0);
    EXPECT_TRUE(store.wifiNetwork().isEmpty());
    EXPECT_TRUE(store.screenCode().isEmpty());
    EXPECT_TRUE(store.showcaseCode().isEmpty());
    EXPECT_TRUE(store.productCode().isEmpty());
    // Getters write no defaults back.
    EXPECT_TRUE(fileText().isEmpty());
}

TEST_F(SettingsTest, errorBitsCombine)
{
    DataManager store;
    // Each of the four calls below emits errorsChanged once, hence the count of 4.
    QSignalSpy errors(&store, &DataManager::errorsChanged);
    store.setErrors(kivara::Errors::POSSIBLE_OVERHEAT);
    store.setErrors(kivara::Errors::HAVE_NO_NETWORK | kivara::Errors::CANNOT_REACH_SERVER);
    // Removing DOWNLOAD_FROM_SERVER, which was never set, leaves the other bits as they are.
    store.removeErrors(kivara::Errors::POSSIBLE_OVERHEAT | kivara::Errors::DOWNLOAD_FROM_SERVER);
    EXPECT_EQ(store.getAllErrors(), kivara::Errors::HAVE_NO_NETWORK | kivara::Errors::CANNOT_REACH_SERVER);
    store.clearErrors();
    EXPECT_EQ(store.getAllErrors(), 0);
    EXPECT_EQ(errors.count(), 4);
}

TEST_F(SettingsTest, codesKeepUtf8Text)
{
    DataManager store;
    // Non-ASCII bytes in UTF-8. The std::string overload must decode them as UTF-8, so the same
    // text given as a QString is an unchanged value and returns false.
    const std::string utf8 = "K\xc3\xa4se-\xce\xa9";
    EXPECT_TRUE(store.setProductCode(utf8));
    EXPECT_EQ(store.productCode(), QString::fromUtf8(utf8.c_str()));
    EXPECT_FALSE(store.setProductCode(QString::fromUtf8(utf8.c_str())));
}

TEST_F(SettingsTest, updatingCountsForAtMost599999Milliseconds)
{
    // With milliseconds, so that a store dropping them fails the boundary.
    const QDateTime requested(QDate(2024, 5, 1), QTime(10, 0, 0, 500));
    DataManager store;
    setNow(requested);
    // Stores the flag with the faked "now" as updateRequestedAt, milliseconds included.
    store.setUpdating(true);

    // Stored as ISO text, never as Qt's binary date-time form.
    EXPECT_TRUE(fileText().contains(QStringLiteral("updateRequestedAt=2024-05-01T10:00:00.500")));
    EXPECT_FALSE(fileText().contains(QStringLiteral("@DateTime")));

    struct Case
    {
        qint64 ageMs;
        bool updating;
    };
    // Worked boundary: 10:00:00.500 plus 599999 ms is 10:10:00.499, still updating, while plus
    // 600000 ms is not. Had the .500 been dropped, the first instant would be 600499 ms old and
    // fail. A negative age (clock set back) still counts as updating.
    for (const Case c : {Case{0, true}, Case{599999, true}, Case{600000, false}, Case{-5000, true}}) {
        SCOPED_TRACE(c.ageMs);
        setNow(requested.addMSecs(c.ageMs));
        EXPECT_EQ(store.isUpdating(), c.updating);
    }

    setNow(requested);
    // Clearing the flag holds whatever the stored time is.
    store.setUpdating(false);
    EXPECT_FALSE(store.isUpdating());
}

TEST_F(SettingsTest, updatingWithMissingOrUnreadableTime)
{
    DataManager store;
    // The store exists before these presets, so the expectations require isUpdating() to read the
    // file at each call.
    preset("isUpdating", true);
    EXPECT_TRUE(store.isUpdating()); // no time: counts as just requested
    preset("updateRequestedAt", "not a time");
    EXPECT_TRUE(store.isUpdating()); // unreadable: age 0
    // An hour old is far past the ten-minute window.
    preset("updateRequestedAt", QDateTime::currentDateTime().addSecs(-3600).toString(Qt::ISODate));
    EXPECT_FALSE(store.isUpdating());
}

TEST_F(SettingsTest, scheduledUpdateTimeIsLocalIsoText)
{
    DataManager store;
    store.setScheduledUpdateTime(QDateTime(QDate(2024, 5, 1), QTime(22, 30, 0, 0)));
    // Local time with milliseconds as ISO text, like updateRequestedAt.
    EXPECT_TRUE(fileText().contains(QStringLiteral("scheduledUpdateTime=2024-05-01T22:30:00.000")));
    EXPECT_FALSE(fileText().contains(QStringLiteral("@DateTime")));
}

TEST_F(SettingsTest, settingsValidity)
{
    struct Case
    {
        const char *screen;
        const char *product;
        const char *showcase;
        const char *wifi;
        bool valid;
    };
    // A screen code alone makes the settings valid. Without one, product code, showcase code and
    // wifi network must all be non-empty.
    const Case cases[] = {
        {"SCR", "", "", "", true},      {"", "P", "C", "W", true},  {"", "", "C", "W", false},
        {"", "P", "", "W", false},      {"", "P", "C", "", false},  {"", "", "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.screen) + "/" + c.product + "/" + c.showcase + "/" + c.wifi);
        TestEnvironment fresh;
        DataManager store;
        store.setScreenCode(QString::fromLatin1(c.screen));
        store.setProductCode(QString::fromLatin1(c.product));
        store.setShowcaseCode(QString::fromLatin1(c.showcase));
        store.setWifiNetwork(QString::fromLatin1(c.wifi));
        EXPECT_EQ(store.settingsValid(), c.valid);
    }
}

TEST_F(SettingsTest, valueThatCannotBeSavedIsNotKeptNorSignalled)
{
    // A directory where the file belongs: nobody, root included, can save it.
    ASSERT_TRUE(!QFileInfo::exists(env.settingsPath()) || QFile::remove(env.settingsPath()));
    // The fixture's own environment is used here. Each case's store then fails to save, returns
    // false, still reads the default and emits nothing.
    ASSERT_TRUE(QDir().mkpath(env.settingsPath()));
    struct UnsavedCase
    {
        const char *name;
        std::function<bool(DataManager &)> set;
        std::function<bool(DataManager &)> readsAsBefore;
    };
    const UnsavedCase cases[] = {
        {"productCode", [](DataManager &s) { return s.setProductCode(QStringLiteral("P")); },
         [](DataManager &s) { return s.productCode().isEmpty(); }},
        {"showcaseCode", [](DataManager &s) { return s.setShowcaseCode(std::string("S")); },
         [](DataManager &s) { return s.showcaseCode().isEmpty(); }},
        {"wifiNetwork", [](DataManager &s) { return s.setWifiNetwork(QStringLiteral("Shop")); },
         [](DataManager &s) { return s.wifiNetwork().isEmpty(); }},
        {"isMainComputer", [](DataManager &s) { return s.setMainComputer(true); },
         [](DataManager &s) { return !s.isMainComputer(); }},
        {"isFaceDetectorOn", [](DataManager &s) { return s.setIsFaceDetectorOn(false); },
         [](DataManager &s) { return s.isFaceDetectorOn(); }},
        {"showSpecialOffers", [](DataManager &s) { return s.setShowSpecialOffers(false); },
         [](DataManager &s) { return s.showSpecialOffers(); }},
        {"updateRetriesCount", [](DataManager &s) { return s.setUpdateRetriesCount(3); },
         [](DataManager &s) { return s.updateRetriesCount() == 0; }},
    };
    for (const UnsavedCase &c : cases) {
        SCOPED_TRACE(c.name);
        DataManager store;
        SignalCounter counter(&store);
        // readsAsBefore checks the value is still the fresh-file default, so a value cached before
        // the failed save would show.
        EXPECT_FALSE(c.set(store));
        EXPECT_TRUE(c.readsAsBefore(store));
        EXPECT_TRUE(counter.emitted().isEmpty()) << counter.emitted().join(' ').toStdString();
    }
}

TEST(ServerDateTime, parsesWithAndWithoutCuttingTheOffset)
{
    const QDate day(2019, 10, 1);
    {
        // With true, a "+hh:mm" offset is cut and the wall-clock time is read as local time, so
        // 10:00 stays 10:00.
        const QDateTime cut = parseServerDateTime("2019-10-01T10:00:00+03:00", true);
        EXPECT_EQ(cut.timeSpec(), Qt::LocalTime);
        EXPECT_EQ(cut, QDateTime(day, QTime(10, 0)));
    }
    {
        // With false, the offset is kept: same wall-clock time, three hours east of UTC.
        const QDateTime kept = parseServerDateTime("2019-10-01T10:00:00+03:00", false);
        EXPECT_EQ(kept.offsetFromUtc(), 3 * 3600);
        EXPECT_EQ(kept.time(), QTime(10, 0));
    }
    {
        // Only a "+" is cut: a negative offset stays.
        const QDateTime negative = parseServerDateTime("2019-10-01T10:00:00-05:00", true);
        EXPECT_EQ(negative.offsetFromUtc(), -5 * 3600);
    }
    // "Z" is not cut either and gives UTC. A string without an offset gives local time.
    EXPECT_EQ(parseServerDateTime("2019-10-01T10:00:00Z", true), QDateTime(day, QTime(10, 0), Qt::UTC));
    EXPECT_EQ(parseServerDateTime("2019-10-01T10:00:00.250", false), QDateTime(day, QTime(10, 0, 0, 250)));
    // Empty or unparsable text gives an invalid QDateTime rather than a default time.
    EXPECT_FALSE(parseServerDateTime("", true).isValid());
    EXPECT_FALSE(parseServerDateTime("yesterday", false).isValid());
}

} // namespace
