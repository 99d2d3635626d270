/*
 * Checks how parse_showcase_info and parse_update_slots_info read a screen answer's
 * "product_info", with the device held at UTC+3 by the DeviceAtUtcPlus3 fixture that both reader
 * suites share. Each test walks a table of JSON snippets, parses each one inside a fresh
 * LogCapture, and compares the result and the logged lines with the table. The showcase tests
 * cover the time zone (given, or worked out from two clocks), the action and its time, and the
 * defaults when no showcase is present. The schedule tests cover how groups are numbered, how
 * times are rounded, which offset is subtracted, and each way a time can fail to convert.
 */
#include "tests/support/jsontext.h"
#include "tests/support/logcapture.h"

#include "common/clock.h"
#include "serversync/replyreaders.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <time.h>
#include <vector>

namespace {

// Runs a test on a device three hours east of UTC (no daylight saving), and
// puts the process's time zone back afterwards.
class DeviceAtUtcPlus3 : public ::testing::Test
{
protected:
    // "UTC-3" is POSIX form, so its sign is the opposite of the offset: three hours east. The
    // assert stops the test if the zone did not take effect.
    void SetUp() override
    {
        m_tzWasSet = qEnvironmentVariableIsSet("TZ");
        m_tz = qgetenv("TZ");
        qputenv("TZ", "UTC-3");
        tzset();
        ASSERT_EQ(QDateTime::currentDateTime().offsetFromUtc(), 10800);
    }

    void TearDown() override
    {
        // Drops any clock override a test installed, so later tests read the real clock again;
        // this happens before TZ is restored.
        Clock::setNowForTesting({});
        if (m_tzWasSet)
            qputenv("TZ", m_tz);
        else
            qunsetenv("TZ");
        tzset();
    }

    // A screen answer with the given "product_info".
    static QJsonDocument withProductInfo(const QByteArray &productInfo)
    {
        // Wraps a "product_info" object in the outer object the readers expect.
        return parseJson("{\"product_info\": " + productInfo + "}");
    }

private:
    bool m_tzWasSet = false;
    QByteArray m_tz;
};

using ShowcaseReader = DeviceAtUtcPlus3;

TEST_F(ShowcaseReader, TimeZoneIsTakenOrWorkedOutFromTheServersClock)
{
    struct Case
    {
        const char *productInfo;
        int timezone;
        bool workedOut; // the reader logged that it works the zone out
        bool compared;  // the debug line with both clocks was written
    };
    // Expected rules: a "timezone" that is an integer from -12 to 14 is taken as it is. Anything
    // else is worked out as supposed_local_now minus server_time_utc, rounded to the nearest hour
    // with halves away from zero: 3 h 30 min gives 4, -5 h 30 min gives -6, 12 h 29 min gives 12
    // and 12 h 30 min gives 13. A result outside -12..14, a missing clock or an unreadable clock
    // gives 24. The debug line comparing the two clocks is expected only when server_time_utc is
    // present and not null.
    const std::vector<Case> cases = {
        {R"({"showcase_info": {"timezone": 3}})", 3, false, false},
        {R"({"showcase_info": {"timezone": -12}})", -12, false, false},
        {R"({"showcase_info": {"timezone": 12}})", 12, false, false},
        {R"({"showcase_info": {"timezone": 0}})", 0, false, false},
        {R"({"showcase_info": {"timezone": 13}})", 13, false, false},
        {R"({"showcase_info": {"timezone": 14}})", 14, false, false},
        {R"({"showcase_info": {"timezone": 15}})", 24, true, false},
        {R"({"showcase_info": {"timezone": -13}})", 24, true, false},
        {R"({"showcase_info": {"timezone": 2.5}})", 24, true, false},
        {R"({"showcase_info": {"timezone": "3"}})", 24, true, false},
        // Not taken modulo 2^16: 65539 is no time zone, not 3 hours.
        {R"({"showcase_info": {"timezone": 65539}})", 24, true, false},
        {R"({"showcase_info": {"timezone": 1e300}})", 24, true, false},
        {R"({"server_time_utc": "2031-05-20T10:00:00",
             "showcase_info": {"supposed_local_now": "2031-05-20T13:00:00"}})", 3, true, true},
        {R"({"server_time_utc": "2031-05-20T10:00:00",
             "showcase_info": {"timezone": 15, "supposed_local_now": "2031-05-20T13:00:00"}})", 3, true, true},
        {R"({"server_time_utc": "2031-05-20T10:00:00",
             "showcase_info": {"supposed_local_now": "2031-05-20T13:30:00"}})", 4, true, true},
        {R"({"server_time_utc": "2031-05-20T10:00:00",
             "showcase_info": {"supposed_local_now": "2031-05-20T04:30:00"}})", -6, true, true},
        {R"({"server_time_utc": "2031-05-20T10:00:00",
             "showcase_info": {"supposed_local_now": "2031-05-20T23:00:00"}})", 13, true, true},
        {R"({"server_time_utc": "2031-05-20T10:00:00",
             "showcase_info": {"supposed_local_now": "2031-05-21T01:00:00"}})", 24, true, true},
        {R"({"server_time_utc": "2031-05-20T10:00:00",
             "showcase_info": {"supposed_local_now": "2031-05-20T22:29:00"}})", 12, true, true},
        {R"({"server_time_utc": "2031-05-20T10:00:00",
             "showcase_info": {"supposed_local_now": "2031-05-20T22:30:00"}})", 13, true, true},
        {R"({"server_time_utc": "2031-05-20T10:00:00",
             "showcase_info": {"supposed_local_now": "2031-05-19T22:00:00"}})", -12, true, true},
        // The server's zone suffix is not applied: its time is read as written.
        {R"({"server_time_utc": "2031-05-20T10:00:00Z",
             "showcase_info": {"supposed_local_now": "2031-05-20T15:00:00"}})", 5, true, true},
        // Years apart: no time zone, and no overflow on the way.
        {R"({"server_time_utc": "0001-01-01T00:00:00",
             "showcase_info": {"supposed_local_now": "9999-12-31T23:00:00"}})", 24, true, true},
        {R"({"showcase_info": {"supposed_local_now": "2031-05-20T13:00:00"}})", 24, true, false},
        {R"({"server_time_utc": null, "showcase_info": {"supposed_local_now": "2031-05-20T13:00:00"}})", 24, true,
         false},
        {R"({"server_time_utc": "2031-05-20T10:00:00", "showcase_info": {"supposed_local_now": "at noon"}})", 24,
         true, true},
        {R"({"server_time_utc": 1000, "showcase_info": {"supposed_local_now": "2031-05-20T13:00:00"}})", 24, true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.productInfo);
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        const ShowcaseInfo info = parse_showcase_info(withProductInfo(c.productInfo));
        EXPECT_EQ(info.timezone(), c.timezone);
        // Expected whenever the "timezone" given was missing or refused, even if no zone could be
        // worked out.
        EXPECT_EQ(log.contains(QtInfoMsg, QStringLiteral("No timezone passed - trying to calculate timezone")),
                  c.workedOut);
        EXPECT_EQ(log.contains(QtDebugMsg, QStringLiteral("Local DateTime: server ")), c.compared);
    }
}

TEST_F(ShowcaseReader, ActionAndItsTime)
{
    struct Case
    {
        const char *showcaseInfo;
        int action;
        QTime time;
    };
    // Expected: the action is accepted only as an integer 0, 1 or 2; any other value or type gives
    // 3, and 4294967297 does not wrap to 1. The time must be "HH:mm:ss" and a real time of day. A
    // null action also leaves the time invalid, while a missing or out-of-range action does not.
    const std::vector<Case> cases = {
        {R"({"action": 1, "action_time": "22:30:00"})", 1, QTime(22, 30)},
        {R"({"action": 0, "action_time": "07:05:09"})", 0, QTime(7, 5, 9)},
        {R"({"action": 2, "action_time": "22:30"})", 2, QTime()},
        {R"({"action": 1, "action_time": "25:00:00"})", 1, QTime()},
        {R"({"action": 1, "action_time": 81000})", 1, QTime()},
        {R"({"action": 5, "action_time": "22:30:00"})", 3, QTime(22, 30)},
        {R"({"action": null, "action_time": "22:30:00"})", 3, QTime()},
        {R"({"action_time": "22:30:00"})", 3, QTime(22, 30)},
        {R"({"action": 1.5})", 3, QTime()},
        {R"({"action": "1"})", 3, QTime()},
        {R"({"action": 4294967297})", 3, QTime()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.showcaseInfo);
        const ShowcaseInfo info =
            parse_showcase_info(withProductInfo(QByteArray("{\"showcase_info\": ") + c.showcaseInfo + "}"));
        EXPECT_EQ(info.action(), c.action);
        EXPECT_EQ(info.actionTime(), c.time);
    }
}

TEST_F(ShowcaseReader, AMissingOrMalformedShowcaseGivesTheDefaults)
{
    struct Case
    {
        const char *document;
        QtMsgType type;
        const char *line;
    };
    // A missing, empty or non-object "product_info" is treated the same as a missing
    // "showcase_info". Only a null "showcase_info" is logged at debug level instead of as a
    // warning.
    const std::vector<Case> cases = {
        {R"({"product_info": {}})", QtWarningMsg, "parse_showcase_info() -> 'showcase_info' is undefined"},
        {R"({})", QtWarningMsg, "parse_showcase_info() -> 'showcase_info' is undefined"},
        {R"({"product_info": []})", QtWarningMsg, "parse_showcase_info() -> 'showcase_info' is undefined"},
        {R"({"product_info": {"showcase_info": null}})", QtDebugMsg, "parse_showcase_info() -> 'showcase_info' is null"},
        {R"({"product_info": {"showcase_info": [1]}})", QtWarningMsg,
         "parse_showcase_info() -> 'showcase_info' is not an object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        LogCapture log;
        const ShowcaseInfo info = parse_showcase_info(parseJson(c.document));
        EXPECT_EQ(info.action(), ShowcaseInfo::InvalidAction);
        EXPECT_EQ(info.timezone(), ShowcaseInfo::NoTimezone);
        EXPECT_FALSE(info.actionTime().isValid());
        EXPECT_FALSE(info.localTime().isValid());
        EXPECT_TRUE(log.contains(c.type, QString::fromLatin1(c.line)));
        // A warning case must log exactly one warning, and the null case none.
        EXPECT_TRUE(log.texts(QtWarningMsg).size() == (c.type == QtWarningMsg ? 1 : 0));
    }
}

TEST_F(ShowcaseReader, KeepsTheSupposedLocalTime)
{
    // The timezone given here is not applied to supposed_local_now: it is expected back as the
    // same wall-clock time in local time.
    const ShowcaseInfo info = parse_showcase_info(
        withProductInfo(R"({"showcase_info": {"timezone": 3, "supposed_local_now": "2031-05-20T13:00:00"}})"));
    EXPECT_EQ(info.localTime(), QDateTime(QDate(2031, 5, 20), QTime(13, 0)));
}

using UpdateScheduleReader = DeviceAtUtcPlus3;

// A slot as its type, group and second since the epoch.
struct Slot
{
    int type;
    int group;
    qint64 second; // since the epoch
};

// Turns slots into values gtest can compare and print. On the way it checks that every slot has id
// -1 and is held in local time.
std::vector<Slot> slotsOf(const QList<UpdateSlot> &list)
{
    std::vector<Slot> result;
    for (const UpdateSlot &s : list) {
        EXPECT_EQ(s.id(), -1);
        EXPECT_EQ(s.datetime().timeSpec(), Qt::LocalTime);
        result.push_back({s.type(), s.group(), s.datetime().toMSecsSinceEpoch() / 1000});
    }
    return result;
}

bool operator==(const Slot &a, const Slot &b)
{
    return a.type == b.type && a.group == b.group && a.second == b.second;
}

void PrintTo(const Slot &s, std::ostream *out)
{
    *out << "{type " << s.type << ", group " << s.group << ", " << s.second << "}";
}

// Every schedule below uses this timestamp unless it tests the timestamp itself.
constexpr qint64 T = 2000000000; // 2033-05-18
// The fixture's three hours east, in seconds.
constexpr qint64 kUtcOffset = 10800;

TEST_F(UpdateScheduleReader, NumbersGroupsAcrossMetadataAndContent)
{
    struct Case
    {
        const char *schedule;
        std::vector<Slot> expected;
        std::vector<const char *> warnings;
    };
    // Every expected second is the timestamp plus the slot's delta minus the device offset, so the
    // base is T minus three hours.
    const qint64 B = T - kUtcOffset;
    // Expected numbering: one counter, starting at 2, runs through "metadata" (type 1) and then
    // "content" (type 0), and advances once for each inner array that has entries. An empty inner
    // array, or an element that is not an array, takes no number. An inner array whose entries are
    // all refused still takes its number. Warnings name an element by its index in its array, not
    // by its group number. Deltas may be strings. Zero, non-numeric and 1e300 deltas are refused.
    // Fractions round half upward, so -0.5 gives 0 and 180.5 gives 181.
    const std::vector<Case> cases = {
        {R"({"timestamp": 2000000000, "metadata": [[3600, 7200], [], [10800]], "content": [[1800]]})",
         {{1, 2, B + 3600}, {1, 2, B + 7200}, {1, 3, B + 10800}, {0, 4, B + 1800}},
         {}},
        // A zero offset is refused; its group keeps its number.
        {R"({"timestamp": 2000000000, "metadata": [[0, 60]], "content": [["abc"], [120]]})",
         {{1, 2, B + 60}, {0, 4, B + 120}},
         {"parse_update_slots_array() -> unable to parse time delta from ",
          "parse_update_slots_array() -> unable to parse time delta from "}},
        {R"({"timestamp": "2000000000", "content": [[60, "120", 180.5, -30]]})",
         {{0, 2, B + 60}, {0, 2, B + 120}, {0, 2, B + 181}, {0, 2, B - 30}},
         {"parse_update_slots_info() -> 'metadata' is null or not an array"}},
        // Halves go upwards, towards positive infinity.
        {R"({"timestamp": -0.5, "content": [[1.5, -1.5, 1e300, 60]]})",
         {{0, 2, 0 - kUtcOffset + 2}, {0, 2, 0 - kUtcOffset - 1}, {0, 2, 0 - kUtcOffset + 60}},
         {"parse_update_slots_info() -> 'metadata' is null or not an array",
          "parse_update_slots_array() -> unable to parse time delta from "}},
        {R"({"timestamp": 2000000000, "metadata": [], "content": null})",
         {},
         {"parse_update_slots_array() -> array for  1  is empty",
          "parse_update_slots_info() -> 'content' is null or not an array"}},
        {R"({"timestamp": 2000000000, "metadata": [5, [60], {"a": 1}, [120]]})",
         {{1, 2, B + 60}, {1, 3, B + 120}},
         {"parse_update_slots_array() -> element for type  1  at group  0  is null or invalid",
          "parse_update_slots_array() -> element for type  1  at group  2  is null or invalid",
          "parse_update_slots_info() -> 'content' is null or not an array"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.schedule);
        LogCapture log;
        const QList<UpdateSlot> result =
            parse_update_slots_info(parseJson(QByteArray("{\"product_info\": {\"update_schedule\": ") + c.schedule + "}}"),
                                    ShowcaseInfo());
        EXPECT_EQ(slotsOf(result), c.expected);
        QStringList expectedWarnings;
        for (const char *w : c.warnings)
            expectedWarnings.append(QString::fromLatin1(w));
        const QStringList warnings = log.texts(QtWarningMsg);
        // The warning count must match exactly, and each warning is then matched by its prefix, in
        // order.
        ASSERT_EQ(warnings.size(), expectedWarnings.size()) << warnings.join('\n').toStdString();
        for (int i = 0; i < warnings.size(); ++i)
            EXPECT_TRUE(warnings.at(i).startsWith(expectedWarnings.at(i))) << warnings.at(i).toStdString();
    }
}

TEST_F(UpdateScheduleReader, TheDevicesOffsetNotTheShowcasesIsApplied)
{
    ShowcaseInfo showcase;
    // A showcase zone of -5 is set only to show that it is ignored: the expected second still
    // subtracts the device's three hours.
    showcase.setTimezone(-5);
    const QList<UpdateSlot> result = parse_update_slots_info(
        withProductInfo(R"({"update_schedule": {"timestamp": 2000000000, "content": [[60]]}})"), showcase);
    EXPECT_EQ(slotsOf(result), (std::vector<Slot>{{0, 2, T - kUtcOffset + 60}}));
}

TEST_F(UpdateScheduleReader, TheOffsetIsTheOneOfTheClocksPresentTime)
{
    // The clock's time carries the offset; a fixed offset of two hours
    // stands for a device clock in another zone.
    Clock::setNowForTesting([] { return QDateTime(QDate(2031, 5, 20), QTime(12, 0), Qt::OffsetFromUTC, 7200); });
    const QList<UpdateSlot> result = parse_update_slots_info(
        withProductInfo(R"({"update_schedule": {"timestamp": 2000000000, "content": [[60]]}})"), ShowcaseInfo());
    EXPECT_EQ(slotsOf(result), (std::vector<Slot>{{0, 2, T - 7200 + 60}}));
}

TEST_F(UpdateScheduleReader, UnconvertibleTimesGiveNoSlots)
{
    // Each case must give no slots and exactly one warning. This includes 2^63, which is just past
    // the signed 64-bit range whether written as a number or as a string, and the 64-bit minimum,
    // which only overflows once the offset is subtracted.
    const std::vector<const char *> schedules = {
        R"({"metadata": [[60]]})",
        R"({"timestamp": null, "metadata": [[60]]})",
        R"({"timestamp": "12a", "metadata": [[60]]})",
        R"({"timestamp": "", "metadata": [[60]]})",
        R"({"timestamp": [2000000000], "metadata": [[60]]})",
        R"({"timestamp": {}, "metadata": [[60]]})",
        R"({"timestamp": true, "metadata": [[60]]})",
        R"({"timestamp": 1e300, "metadata": [[60]]})",
        R"({"timestamp": -1e300, "metadata": [[60]]})",
        R"({"timestamp": 9223372036854775808, "metadata": [[60]]})",
        R"({"timestamp": "9223372036854775808", "metadata": [[60]]})",
        // The device's offset would take it below the 64-bit range.
        R"({"timestamp": -9223372036854775808, "metadata": [[60]]})",
    };
    for (const char *schedule : schedules) {
        SCOPED_TRACE(schedule);
        LogCapture log;
        EXPECT_TRUE(parse_update_slots_info(
                        parseJson(QByteArray("{\"product_info\": {\"update_schedule\": ") + schedule + "}}"),
                        ShowcaseInfo())
                        .isEmpty());
        EXPECT_EQ(log.texts(QtWarningMsg),
                  QStringList{QStringLiteral("parse_update_slots_info() -> 'timestamp' cannot be converted to long")});
    }
}

TEST_F(UpdateScheduleReader, SlotsBeyondTheTimesASlotCanHoldAreRefused)
{
    // Each timestamp converts, but the slot built from it cannot hold the time. The expected
    // warning names type 0 at index 0.
    const std::vector<const char *> schedules = {
        // The sum overflows 64 bits.
        R"({"timestamp": 9223372036854775807, "content": [[9223372036854775807, 60]]})",
        // Seconds fit, milliseconds would not.
        R"({"timestamp": 2000000000, "content": [[9223372036854775807]]})",
        R"({"timestamp": "-9223372036854000000", "content": [[60]]})",
        // Past the year 9999, in UTC or only in local time.
        R"({"timestamp": 253402400000, "content": [[60]]})",
        R"({"timestamp": 253402300800, "content": [[60]]})",
    };
    for (const char *schedule : schedules) {
        SCOPED_TRACE(schedule);
        LogCapture log;
        const QList<UpdateSlot> result = parse_update_slots_info(
            parseJson(QByteArray("{\"product_info\": {\"update_schedule\": ") + schedule + "}}"), ShowcaseInfo());
        EXPECT_TRUE(result.isEmpty());
        EXPECT_TRUE(log.contains(QtWarningMsg,
                                 QStringLiteral("parse_update_slots_array() -> invalid update slot constructed for "
                                                "type  0  at group  0")));
    }
}

TEST_F(UpdateScheduleReader, AScheduleThatIsNoObjectGivesNoSlots)
{
    // A missing, null or array "update_schedule" must give no slots and exactly one warning.
    for (const char *productInfo : {R"({})", R"({"update_schedule": null})", R"({"update_schedule": [1]})"}) {
        SCOPED_TRACE(productInfo);
        LogCapture log;
        EXPECT_TRUE(parse_update_slots_info(withProductInfo(productInfo), ShowcaseInfo()).isEmpty());
        EXPECT_EQ(log.texts(QtWarningMsg),
                  QStringList{QStringLiteral(
                      "parse_update_slots_info() -> 'update_schedule' is null,undefined or not an object.")});
    }
}

} // namespace
