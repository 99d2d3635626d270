/*
 * Checks the JSON bodies sent back to the server: screen reports of event statistics and command
 * results, download results and local links. It also checks the server names of event types and
 * two DownloadResult helpers. Body cases form one parameterized table: each case builds a
 * QJsonDocument and compares it with parsed expected text, so numbers and strings must match in
 * type as well as value.
 */
#include "tests/support/jsontext.h"
#include "serversync/downloadresult.h"
#include "serversync/reportbodies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

// The type is cast from int so cases can pass values outside the enum, such as 32 and -1.
kivara::EventStat stat(int contentId, const char *created, int type, int count)
{
    kivara::EventStat s;
    s.contentId = contentId;
    s.created = created;
    s.type = static_cast<kivara::EventType::type>(type);
    s.count = count;
    return s;
}

// Only id and source are set; local_links_body reads no other field here.
kivara::Content shareable(int id, const QString &source)
{
    kivara::Content c;
    c.id = id;
    c.source = source.toStdString();
    return c;
}

// Documents compare with their types: 7 and "7" differ.
struct BodyCase
{
    const char *name;
    std::function<QJsonDocument()> make;
    const char *expected;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

class ReportBodyTest : public ::testing::TestWithParam<BodyCase>
{
};

TEST_P(ReportBodyTest, IsExpected)
{
    const QJsonDocument body = GetParam().make();
    // On failure the actual body is printed compactly next to the comparison.
    EXPECT_EQ(body, parseJson(GetParam().expected))
        << body.toJson(QJsonDocument::Compact).toStdString();
}

// Stats are written before command results into one document; with nothing to report both keys are
// still present as empty arrays.
QJsonDocument screenBody(const QList<kivara::EventStat> &stats, const QList<Command> &commands)
{
    QJsonDocument document;
    write_event_stats(stats, document);
    write_command_results(commands, document);
    return document;
}

QJsonDocument downloadBody(const std::function<void(DownloadResult &)> &fill)
{
    // The result is built with a null argument, so fill sets every field the body shows.
    DownloadResult result(nullptr);
    fill(result);
    QJsonObject object;
    result.toJson(object);
    return QJsonDocument(object);
}

// Sources under this directory lose it in local links, keeping the rest of their path.
const QString contentDir = QStringLiteral("/data/kivara/Content");

const BodyCase bodyCases[] = {
    {"NothingToReport", [] { return screenBody({}, {}); }, R"({"stats": [], "com_results": []})"},
    {"EventStatsInStoreOrder",
     [] {
         // Input order is kept; types 0, 12 and 7 have names, while 32 and -1 both become "NOPE".
         return screenBody({stat(17, "2019-09-24T10:15:00", 0, 3), stat(0, "2019-09-24", 12, 1),
                            stat(5, "x", 32, 2), stat(6, "y", -1, 4)},
                           {});
     },
     R"({"stats": [
           {"content_id": 17, "event_count": 3, "event_date": "2019-09-24T10:15:00", "type": "PLAY"},
           {"content_id": 0, "event_count": 1, "event_date": "2019-09-24", "type": "SERVICE_START"},
           {"content_id": 5, "event_count": 2, "event_date": "x", "type": "NOPE"},
           {"content_id": 6, "event_count": 4, "event_date": "y", "type": "NOPE"}],
         "com_results": []})"},
    {"CommandResults",
     [] {
         // A command result carries only id, status and details; an empty status stays an empty
         // string.
         return screenBody({}, {Command("42", "reboot", "", "", "", true),
                                Command("7", "set_wifi", "p", Command::SUCCESS, "applied", true)});
     },
     R"({"stats": [], "com_results": [
           {"id": "42", "status": "", "details": ""},
           {"id": "7", "status": "SUCCESS", "details": "applied"}]})"},
    {"OtherKeysOfTheDocumentStay",
     [] {
         // write_event_stats replaces an existing "stats" value and leaves other keys such as
         // "keep" in place.
         QJsonDocument document(QJsonObject{{"stats", "old"}, {"keep", 1}});
         write_event_stats({stat(1, "d", 7, 1)}, document);
         return document;
     },
     R"({"keep": 1, "stats": [{"content_id": 1, "event_count": 1, "event_date": "d", "type": "RUNNING"}]})"},
    {"DownloadResultDefaults", [] { return downloadBody([](DownloadResult &) {}); },
     R"({"took_time": 0, "size": 0, "from_link": "", "broken_links": [], "wifi": "", "showcase": 0})"},
    {"DownloadResultFilled",
     [] {
         return downloadBody([](DownloadResult &r) {
             r.took_time = 2500;
             // Five billion does not fit in 32 bits; the expected body shows it kept whole.
             r.size = 5000000000LL;
             r.from_link = "http://cdn.example/b.mp4";
             r.broken_links = QStringList{"http://cdn.example/a.mp4", "http://other.example/a.mp4"};
             r.wifi = "Shop 12";
             r.showcase = 1234;
         });
     },
     R"({"took_time": 2500, "size": 5000000000, "from_link": "http://cdn.example/b.mp4",
         "broken_links": ["http://cdn.example/a.mp4", "http://other.example/a.mp4"],
         "wifi": "Shop 12", "showcase": 1234})"},
    {"LocalLinks",
     [] {
         return local_links_body({shareable(17, contentDir + "/17.m4v"), shareable(3, contentDir + "/3.zip")},
                                 "192.168.1.20", 8000, contentDir, "Shop 12");
     },
     R"([{"id": 17, "link": "http://192.168.1.20:8000/17.m4v", "wifi": "Shop 12"},
         {"id": 3, "link": "http://192.168.1.20:8000/3.zip", "wifi": "Shop 12"}])"},
    {"LocalLinksWithoutALocalAddress",
     [] { return local_links_body({shareable(17, contentDir + "/17.m4v")}, QString(), 8000, contentDir, ""); },
     R"([{"id": 17, "link": "http://:8000/17.m4v", "wifi": ""}])"},
    {"LocalLinkOutsideKeptWhole",
     [] {
         // A source that only shares contentDir's leading characters ("Content2") keeps its whole
         // path, as does one outside it.
         return local_links_body({shareable(1, "/elsewhere/1.mp4"), shareable(2, contentDir + "2/2.mp4")}, "10.0.0.1",
                                 8080, contentDir, "w");
     },
     R"([{"id": 1, "link": "http://10.0.0.1:8080/elsewhere/1.mp4", "wifi": "w"},
         {"id": 2, "link": "http://10.0.0.1:8080/data/kivara/Content2/2.mp4", "wifi": "w"}])"},
    {"NoShareableContent", [] { return local_links_body({}, "10.0.0.1", 8000, contentDir, "w"); }, "[]"},
};

// Case names become test names, so they must stay unique and valid as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Bodies, ReportBodyTest, ::testing::ValuesIn(bodyCases),
                         [](const ::testing::TestParamInfo<BodyCase> &info) { return std::string(info.param.name); });

TEST(EventTypeTest, ServerNamesOfEveryValue)
{
    // Indexed by enum value, 0 to 31.
    const char *const names[32] = {
        "PLAY", "OPEN", "CLOSE", "PRICE_LIST", "UPDATE_STARTED", "UPDATE_FINISHED", "UPDATE_FAILED", "RUNNING",
        "LOCKER_STARTED", "LOCKER_DIALOG_OPENED", "LOCKER_UNLOCKED_CODE", "LOCKER_UNLOCKED_MASTER", "SERVICE_START",
        "SERVICE_SHUTDOWN", "BATTERY_LOW", "BATTERY_OK", "CHARGING_OFF", "CHARGING_ON", "LOCKER_UNBIND",
        "MANUAL_SCHEDULED_SLEEP", "MANUAL_SCHEDULED_WAKE", "LOCKER_RUNNING", "SPECIAL_CONTENT_BUTTON",
        "SPECIAL_CONTENT_FACE", "CPU_LOAD", "GPU_TEMPERATURE", "GPU_UTILIZATION", "APP_AUTOUPDATE_STARTED",
        "APP_VERSION_CHANGED", "FACE_ON_GROUP", "FACE_ON_VIDEO", "DETECTOR_PAUSED_LONG_PASS",
    };
    for (int value = 0; value < 32; ++value) {
        const QString name = event_type(static_cast<kivara::EventType::type>(value));
        EXPECT_EQ(name, QString::fromLatin1(names[value])) << value;
        // Every name but the service start's is the schema's own.
        const QString schemaName = QString::fromLatin1(kivara::_EventType_VALUES_TO_NAMES.at(value));
        // Value 12 differs from the schema table, so its expected name is given here.
        EXPECT_EQ(name, value == 12 ? QStringLiteral("SERVICE_START") : schemaName) << value;
    }
    // Ties the 32 names above to the schema's table size.
    EXPECT_EQ(kivara::_EventType_VALUES_TO_NAMES.size(), 32u);
}

TEST(EventTypeTest, UnknownValuesAreNope)
{
    // Includes the smallest int, so no range check can overflow.
    for (int value : {-1, 32, 33, 1000, -2147483647 - 1})
        EXPECT_EQ(event_type(static_cast<kivara::EventType::type>(value)), QStringLiteral("NOPE")) << value;
}

TEST(DownloadResultTest, ShowcaseNumberOfTheShowcaseCode)
{
    const struct
    {
        const char *code;
        int expected;
    } cases[] = {{"1234", 1234}, {"0", 0}, {"12a", 0}, {"abc", 0}, {"", 0}, {"99999999999", 0}, {"2147483647", 2147483647}};
    for (const auto &c : cases)
        EXPECT_EQ(DownloadResult::showcaseNumber(QString::fromLatin1(c.code)), c.expected) << c.code;
}

TEST(DownloadResultTest, LinkTextDropsQueryAndFragmentAndEncodesBlanks)
{
    // fromUserInput takes the raw space in the path; linkText must drop the query and fragment and
    // percent-encode the space as %20.
    const QUrl url = QUrl::fromUserInput("http://cdn.example:8080/shop files/17.m4v?did=abc&mac=00:11#part");
    EXPECT_EQ(DownloadResult::linkText(url), QStringLiteral("http://cdn.example:8080/shop%20files/17.m4v"));
}

TEST(CommandResultTest, IdStaysAStringEvenWhenItIsDigits)
{
    // Keys come back sorted, as QJsonObject keeps them, and "0042" must not turn into the number
    // 42.
    const QJsonObject result = Command("0042", "n", "p", Command::FAILED, "no such network", true).resultToJson();
    EXPECT_TRUE(result.value("id").isString());
    EXPECT_EQ(result.value("id").toString(), QStringLiteral("0042"));
    EXPECT_EQ(result.keys(), (QStringList{"details", "id", "status"}));
}

} // namespace
