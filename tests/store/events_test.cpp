/*
 * Tests the event statistics DataManager builds from the events table. aggregatedEvents groups
 * rows by type, day and contentId into counts, listing first one entry for each load type and then
 * the regular events. EventsTest inserts rows with chosen created times straight through the
 * default connection. The later tests record events through recordEvent, remove them with
 * clearEvents or clearEventsThrough, and check what each call returns and logs once the table has
 * been dropped.
 */
#include "tests/store/productdatatestenv.h"

#include <QDate>

#include <set>
#include <tuple>

namespace {

using Stat = std::tuple<int, std::string, int, int>; // type, created, contentId, count

Stat asTuple(const kivara::EventStat &stat)
{
    // Tuples compare as a whole and can sit in a std::set, so expected statistics can be matched
    // without depending on their order.
    return Stat(int(stat.type), stat.created, stat.contentId, stat.count);
}

class EventsTest : public ProductDataTest
{
protected:
    static void insertEvents(int type, int value, const char *created, int times)
    {
        // Each row is a separate INSERT, and the ASSERT stops this helper at the first failed
        // insert.
        for (int i = 0; i < times; ++i) {
            QSqlQuery query(QSqlDatabase::database());
            query.prepare(QStringLiteral("INSERT INTO events (eventType, contentId, created) VALUES (?, ?, ?)"));
            query.addBindValue(type);
            query.addBindValue(value);
            query.addBindValue(QLatin1String(created));
            ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
        }
    }
};

TEST_F(EventsTest, aggregationGivesLoadEntriesFirstThenDailyCounts)
{
    const int PLAY = kivara::EventType::PLAY;
    const int CPU = kivara::EventType::CPU_LOAD;
    const int GPU_T = kivara::EventType::GPU_TEMPERATURE;
    struct Recorded
    {
        int type;
        int value;
        const char *created;
        int times;
    };
    // PLAY for content 7 has 3 + 2 rows on the 24th at different hours, which must fold into one
    // day count of 5, plus 2 on the 25th.
    const Recorded table[] = {
        {PLAY, 7, "2019-09-24 09:00:00", 3}, {PLAY, 7, "2019-09-24 18:30:00", 2}, {PLAY, 7, "2019-09-25 08:00:00", 2},
        {PLAY, 8, "2019-09-24 10:00:00", 1}, {kivara::EventType::OPEN, 7, "2019-09-24 10:00:00", 1},
        {40, 3, "2019-09-24 11:00:00", 1}, // a type the enum does not know
        {CPU, 40, "2019-09-24 12:00:00", 2}, {CPU, 55, "2019-09-24 12:01:00", 1}, {CPU, 60, "2019-09-25 12:00:00", 1},
        {GPU_T, 70, "2019-09-24 12:00:00", 1},
    };
    for (const Recorded &r : table)
        insertEvents(r.type, r.value, r.created, r.times);

    DataManager store;
    const QList<kivara::EventStat> stats = store.aggregatedEvents();
    // 7 entries: 2 load entries (CPU and GPU_T) and 5 regular day counts.
    ASSERT_EQ(stats.size(), 7);

    // One entry per load type, carrying one of that type's day/value counts.
    const std::set<Stat> cpuCandidates = {Stat(CPU, "2019-09-24T00:00:00", 40, 2),
                                          Stat(CPU, "2019-09-24T00:00:00", 55, 1),
                                          Stat(CPU, "2019-09-25T00:00:00", 60, 1)};
    std::set<int> loadTypes;
    // Which of the CPU day/value counts becomes the single CPU entry is not fixed, so any of the
    // three candidates is accepted.
    for (int i = 0; i < 2; ++i) {
        const Stat stat = asTuple(stats.at(i));
        loadTypes.insert(std::get<0>(stat));
        if (std::get<0>(stat) == CPU)
            EXPECT_TRUE(cpuCandidates.count(stat)) << std::get<1>(stat) << " " << std::get<2>(stat);
        else
            EXPECT_EQ(stat, Stat(GPU_T, "2019-09-24T00:00:00", 70, 1));
    }
    EXPECT_EQ(loadTypes, (std::set<int>{CPU, GPU_T}));

    std::set<Stat> regular;
    // The regular entries are compared as a set because their order is not fixed; the unknown type
    // 40 is still counted.
    for (int i = 2; i < stats.size(); ++i)
        regular.insert(asTuple(stats.at(i)));
    EXPECT_EQ(regular, (std::set<Stat>{Stat(PLAY, "2019-09-24T00:00:00", 7, 5), Stat(PLAY, "2019-09-25T00:00:00", 7, 2),
                                       Stat(PLAY, "2019-09-24T00:00:00", 8, 1),
                                       Stat(kivara::EventType::OPEN, "2019-09-24T00:00:00", 7, 1),
                                       Stat(40, "2019-09-24T00:00:00", 3, 1)}));
}

TEST_F(EventsTest, recordedEventsAreCountedForTodayAndCleared)
{
    DataManager store;
    EXPECT_TRUE(store.aggregatedEvents().isEmpty());

    EXPECT_TRUE(store.recordEvent(kivara::EventType::PLAY, 7));
    EXPECT_TRUE(store.recordEvent(kivara::EventType::PLAY, 7));
    EXPECT_TRUE(store.recordEvent(kivara::EventType::APP_VERSION_CHANGED, 2751));
    EXPECT_EQ(rows("events"), 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT eventType FROM events WHERE contentId = 2751")).toString(),
              QString::number(kivara::EventType::APP_VERSION_CHANGED));

    // The day of the insert, by the database's local clock.
    const std::string today =
        scalar(QStringLiteral("SELECT date(created) FROM events LIMIT 1")).toString().toStdString() + "T00:00:00";
    std::set<Stat> stats;
    for (const kivara::EventStat &stat : store.aggregatedEvents())
        stats.insert(asTuple(stat));
    EXPECT_EQ(stats, (std::set<Stat>{Stat(kivara::EventType::PLAY, today, 7, 2),
                                     Stat(kivara::EventType::APP_VERSION_CHANGED, today, 2751, 1)}));

    EXPECT_TRUE(store.clearEvents());
    EXPECT_EQ(rows("events"), 0);
    EXPECT_TRUE(store.aggregatedEvents().isEmpty());
}

TEST_F(EventsTest, failuresAreLoggedAndLoseNothingElse)
{
    DataManager store;
    // With the table dropped, every query of the three calls fails.
    exec(QStringLiteral("DROP TABLE events"));
    LogCapture log;
    EXPECT_FALSE(store.recordEvent(kivara::EventType::PLAY, 1));
    EXPECT_TRUE(log.contains(QtCriticalMsg, {"recordEvent query failed"}));
    EXPECT_TRUE(store.aggregatedEvents().isEmpty());
    EXPECT_TRUE(log.contains(QtWarningMsg, {"Aggregate load mode query failed. Error: ", ". Query: "}));
    EXPECT_TRUE(log.contains(QtWarningMsg, {"Aggregate regular events query failed. Error: "}));
    EXPECT_FALSE(store.clearEvents());
    EXPECT_TRUE(log.contains(QtCriticalMsg, {"clearEvents query failed"}));
}

TEST_F(EventsTest, onlyTheReportedRowsAreCleared)
{
    DataManager store;
    qint64 lastId = -1;
    // Starting lastId at -1 shows the call writes it; on an empty table it becomes 0, and clearing
    // through 0 succeeds while removing nothing.
    EXPECT_TRUE(store.aggregatedEventsThrough(lastId).isEmpty());
    EXPECT_EQ(lastId, 0);
    EXPECT_TRUE(store.clearEventsThrough(lastId));

    store.recordEvent(kivara::EventType::PLAY, 7);
    store.recordEvent(kivara::EventType::PLAY, 7);
    store.recordEvent(kivara::EventType::OPEN, 8);
    const QList<kivara::EventStat> reported = store.aggregatedEventsThrough(lastId);
    // lastId becomes the largest id included in the report.
    EXPECT_EQ(lastId, scalar(QStringLiteral("SELECT MAX(id) FROM events")).toLongLong());
    // 2 entries: PLAY for content 7 with count 2, and OPEN for content 8 with count 1.
    EXPECT_EQ(reported.size(), 2);

    // Recorded while the report is on its way: not in it, so not cleared.
    store.recordEvent(kivara::EventType::PLAY, 7);
    // Only rows with ids up to lastId are deleted, so the row recorded after the report survives.
    EXPECT_TRUE(store.clearEventsThrough(lastId));
    EXPECT_EQ(rows("events"), 1);
    const QList<kivara::EventStat> next = store.aggregatedEventsThrough(lastId);
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next.at(0).type, kivara::EventType::PLAY);
    EXPECT_EQ(next.at(0).count, 1);

    exec(QStringLiteral("DROP TABLE events"));
    LogCapture log;
    // On a failed query, lastId is reset to 0 and the list comes back empty.
    EXPECT_TRUE(store.aggregatedEventsThrough(lastId).isEmpty());
    EXPECT_EQ(lastId, 0);
    EXPECT_TRUE(log.contains(QtWarningMsg, {"aggregatedEventsThrough query failed"}));
    EXPECT_FALSE(store.clearEventsThrough(5));
    EXPECT_TRUE(log.contains(QtCriticalMsg, {"clearEventsThrough query failed"}));
}

} // namespace
