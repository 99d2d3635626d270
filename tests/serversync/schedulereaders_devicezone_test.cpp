// The showcase's time zone worked out from the server's clock is the same on
// a device in any zone: the device's own offset never creeps into it.
#include "tests/support/jsontext.h"

#include "serversync/replyreaders.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <time.h>
#include <tuple>

namespace {

// Names one device zone a case runs under; SetUp checks that `offsetSecs` is really the offset
// local time has at noon on 2031-05-20 once `tz` is in force.
struct DeviceZone
{
    const char *name;
    const char *tz; // POSIX form: the sign is the opposite of the offset's
    int offsetSecs; // east of UTC, in May 2031
};

// One pair of clocks from the server's answer and the whole-hour zone expected from them; for
// example, "west" has the device clock 5 h 30 min behind the server's, and that half-hour gap is
// expected to round away from zero to -6.
struct WorkedOutCase
{
    const char *name;
    const char *serverTimeUtc;
    const char *supposedLocalNow;
    int timezone;
};

// gtest prints a parameter through these, so a failing test names its zone and case instead of
// dumping the struct's bytes.
void PrintTo(const DeviceZone &zone, std::ostream *os) { *os << zone.name; }
void PrintTo(const WorkedOutCase &c, std::ostream *os) { *os << c.name; }

// Covers both ends of the valid range (+14 and -12) and one zone with daylight saving, which is in
// force (+2 h) on the date all cases use.
const DeviceZone kDeviceZones[] = {
    {"utc", "UTC0", 0},
    {"utcMinus3", "<-03>3", -3 * 3600},
    {"utcPlus5", "<+05>-5", 5 * 3600},
    {"utcPlus14", "<+14>-14", 14 * 3600},
    {"utcMinus12", "<-12>12", -12 * 3600},
    {"berlinSummer", "CET-1CEST,M3.5.0,M10.5.0/3", 2 * 3600},
};

// Every case runs under every zone in kDeviceZones, so each expected `timezone` must come out the
// same six times.
const WorkedOutCase kWorkedOutCases[] = {
    {"bothWithZones", "2031-05-20T10:00:00Z", "2031-05-20T13:00:00+03:00", 3},
    {"localWithoutZone", "2031-05-20T10:00:00Z", "2031-05-20T13:00:00", 3},
    {"serverWithoutZone", "2031-05-20T10:00:00", "2031-05-20T13:00:00+03:00", 3},
    {"neitherWithZone", "2031-05-20T10:00:00", "2031-05-20T13:00:00", 3},
    {"serverOffset", "2031-05-20T12:00:00+02:00", "2031-05-20T13:00:00+03:00", 3},
    {"west", "2031-05-20T10:00:00Z", "2031-05-20T04:30:00-05:30", -6},
    {"tonga", "2031-05-20T10:00:00Z", "2031-05-20T23:00:00+13:00", 13},
    {"lineIslands", "2031-05-20T10:00:00Z", "2031-05-21T00:00:00+14:00", 14},
    {"bakerIsland", "2031-05-20T10:00:00Z", "2031-05-19T22:00:00-12:00", -12},
    {"noSuchZone", "2031-05-20T10:00:00Z", "2031-05-21T01:00:00", ShowcaseInfo::NoTimezone},
};

using Param = std::tuple<DeviceZone, WorkedOutCase>;

// Puts the process into one device zone for the test and restores the caller's zone afterwards.
class WorkedOutTimezone : public ::testing::TestWithParam<Param>
{
protected:
    void SetUp() override
    {
        // Records whether TZ was set at all, so TearDown can unset it instead of leaving it set to
        // an empty value.
        m_tzWasSet = qEnvironmentVariableIsSet("TZ");
        m_tz = qgetenv("TZ");
        const DeviceZone &zone = std::get<0>(GetParam());
        qputenv("TZ", zone.tz);
        // The C library reads TZ only here, and Qt's local time depends on it; without this call
        // the new TZ would have no effect.
        tzset();
        // Stops the test if the zone did not take effect, since a pass under the wrong zone would
        // prove nothing.
        ASSERT_EQ(QDateTime(QDate(2031, 5, 20), QTime(12, 0), Qt::LocalTime).offsetFromUtc(), zone.offsetSecs);
    }

    void TearDown() override
    {
        if (m_tzWasSet)
            qputenv("TZ", m_tz);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool m_tzWasSet = false;
    QByteArray m_tz;
};

TEST_P(WorkedOutTimezone, isTheShowcasesOffset)
{
    const WorkedOutCase &c = std::get<1>(GetParam());
    // The JSON is built by plain concatenation, which works only because no case string holds a
    // quote or backslash.
    const QByteArray productInfo = QByteArray("{\"server_time_utc\": \"") + c.serverTimeUtc
        + "\", \"showcase_info\": {\"supposed_local_now\": \"" + c.supposedLocalNow + "\"}}";
    const ShowcaseInfo info = parse_showcase_info(parseJson("{\"product_info\": " + productInfo + "}"));
    EXPECT_EQ(info.timezone(), c.timezone);
}

// 6 zones × 10 cases give 60 tests, named like "berlinSummer_west"; every name uses only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Zones, WorkedOutTimezone,
                         ::testing::Combine(::testing::ValuesIn(kDeviceZones), ::testing::ValuesIn(kWorkedOutCases)),
                         [](const ::testing::TestParamInfo<Param> &info) {
                             return std::string(std::get<0>(info.param).name) + "_"
                                 + std::get<1>(info.param).name;
                         });

} // namespace
