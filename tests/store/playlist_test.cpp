/*
 * Tests how the store lists playable content: `activeContent` under each filter, and
 * `shareableContent`, selected by showcase code, time window, play order and type. Each test opens
 * a migrated database, sets showcase SC1 through the store, writes rows and play-order entries
 * directly with the support helpers, and may pin the store's clock. `TearDown` clears the pinned
 * clock, so no later test inherits a fixed time. One test reads through a `StoreWorker`, whose
 * kept reads must still follow the clock and every change of the rows or the codes.
 */
#include "tests/store/contenttestsupport.h"
#include "tests/support/storeworker.h"

#include "common/clock.h"
#include "common/settings/settingsfile.h"

using namespace contenttest;

namespace {

// `env` and `store` are both built when the fixture is constructed, before `SetUp` opens the
// database; `env` is declared first, so it is built first and destroyed last.
class PlaylistTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The migrated schema must exist before any `insertRow` or store query; if this assertion
        // fails, the test body does not run.
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        // Every listing filters by this code, so rows built by `row()` are seen only while it is
        // SC1.
        store.setShowcaseCode(QStringLiteral("SC1"));
    }

    // An empty function restores the real clock; without it a pinned time would leak into the next
    // test.
    void TearDown() override { Clock::setNowForTesting({}); }

    // The lambda captures `now` by value, so the clock stays frozen at that instant until it is
    // set again.
    static void setNow(const QDateTime &now) { Clock::setNowForTesting([now] { return now; }); }

    // Expected absolute path of a listed source: the stored leading-slash path resolved against
    // the content directory, e.g. /1.m4v gives <dir>/1.m4v.
    QString content(const QString &name) const { return store.contentDirectory() + QLatin1Char('/') + name; }

    // Times pass through `stored()` so they match the text the store writes; the source is
    // /<id>.m4v, e.g. id 3 gives /3.m4v.
    static Row row(int id, const QDateTime &start, const QDateTime &finish)
    {
        Row result;
        result.id = id;
        result.start = stored(start);
        result.finish = stored(finish);
        result.source = QStringLiteral("/%1.m4v").arg(id);
        return result;
    }

    // "id:playorder" of each item.
    static QStringList idsAndOrders(const QList<kivara::Content> &items)
    {
        QStringList result;
        for (const kivara::Content &item : items)
            result.append(QStringLiteral("%1:%2").arg(item.id).arg(item.playorder));
        return result;
    }

    TestEnvironment env;
    DataManager store;
};

TEST_F(PlaylistTest, activeContentListsTheCollectionsRowsOnShowNowInPlayOrder)
{
    // The store's clock stands still, so that the windows at the edges of
    // now are read in the second they were written for, however long the
    // writes take.
    const QDateTime now = nowSecond();
    // Pinned before any insert, so now-1, now and now+1 are all judged against this exact second.
    setNow(now);
    const QDateTime hourAgo = now.addSecs(-3600), inAnHour = now.addSecs(3600);
    insertRow(row(1, hourAgo, inAnHour));                    // listed twice in playorder
    insertRow(row(2, now.addSecs(1), inAnHour));             // starts a second from now
    insertRow(row(3, hourAgo, now.addSecs(-1)));             // ended a second ago
    insertRow(row(4, hourAgo, inAnHour));                    // no play-order entry
    // Active and in play order, but under SC2, so no list for SC1 shows it.
    Row otherShowcase = row(5, hourAgo, inAnHour);
    otherShowcase.showcase = QStringLiteral("SC2");
    insertRow(otherShowcase);
    // Special rows appear only under the Special filter and under Any.
    Row specialRow = row(6, hourAgo, inAnHour);
    specialRow.special = true;
    insertRow(specialRow);
    // `selfUsed` 0 moves the row from SelfUsed to SharedOnly.
    Row shared = row(7, hourAgo, inAnHour);
    shared.selfUsed = 0;
    insertRow(shared);
    insertRow(row(8, now, inAnHour));                        // starts this second
    insertRow(row(9, hourAgo, now));                         // ends this second
    // A template's source is a directory with a trailing slash; it comes back without the slash,
    // under the content directory.
    Row tmpl = row(10, hourAgo, inAnHour);
    tmpl.type = kivara::ContentType::TEMPLATE;
    tmpl.source = QStringLiteral("/template_10/");
    insertRow(tmpl);
    // An empty start keeps the row out even though its finish is still ahead.
    Row noDates = row(11, hourAgo, inAnHour);
    noDates.start = QStringLiteral("");
    insertRow(noDates);
    // Pairs of content id and play order. Every row has an entry except 4, yet only 1, 6, 7, 8, 9
    // and 10 pass the other filters; id 1's two entries list it twice.
    const int orders[][2] = {{1, 1}, {1, 5}, {8, 2}, {9, 3}, {6, 0}, {7, 4}, {2, 6}, {3, 7}, {5, 8}, {10, 9},
                             {11, 10}};
    for (const auto &entry : orders)
        insertPlayorder(entry[0], entry[1]);

    // All four read the same rows; Any is expected to be SelfUsed, Special and SharedOnly merged
    // by play order.
    const QList<kivara::Content> selfUsed = store.activeContent(DataManager::SelfUsed);
    const QList<kivara::Content> special = store.activeContent(DataManager::Special);
    const QList<kivara::Content> sharedOnly = store.activeContent(DataManager::SharedOnly);
    const QList<kivara::Content> any = store.activeContent(DataManager::Any);

    // Ascending play order; row 8, starting this second, and row 9, ending this second, are both
    // in, so both window edges are inclusive.
    EXPECT_EQ(idsAndOrders(selfUsed), QStringList({"1:1", "8:2", "9:3", "1:5", "10:9"}));
    EXPECT_EQ(idsAndOrders(special), QStringList({"6:0"}));
    EXPECT_EQ(idsAndOrders(sharedOnly), QStringList({"7:4"}));
    EXPECT_EQ(idsAndOrders(any), QStringList({"6:0", "1:1", "8:2", "9:3", "7:4", "1:5", "10:9"}));

    ASSERT_EQ(selfUsed.size(), 5);
    // Index 0 is id 1 and index 4 is template 10, by the order checked above.
    EXPECT_EQ(QString::fromStdString(selfUsed.at(0).source), content(QStringLiteral("1.m4v")));
    EXPECT_EQ(QString::fromStdString(selfUsed.at(4).source), content(QStringLiteral("template_10")));
    EXPECT_EQ(selfUsed.at(4).type, kivara::ContentType::TEMPLATE);
    // The listing leaves checksum and links empty.
    EXPECT_TRUE(selfUsed.at(0).checksum.empty());
    EXPECT_TRUE(selfUsed.at(0).links.empty());
    EXPECT_TRUE(special.at(0).isSpecial);
}

TEST_F(PlaylistTest, storedItemsComeBackWithWholeSecondsAndNoZone)
{
    kivara::Content video = item(5, kivara::ContentType::VIDEO, QStringLiteral("c"));
    // The +03:00 offset is dropped, not converted: the wall-clock 10:00 is what comes back.
    video.start = "2019-09-24T10:00:00+03:00";
    // The .250 fraction is cut, leaving whole seconds.
    video.finish = "2099-01-01T00:00:00.250";
    video.name = "Five";
    video.isSpecial = false;
    ASSERT_TRUE(store.addContent(video, content(QStringLiteral("5.m4v")), DataManager::SelfUsed));
    // Play orders are list positions, so the single item gets 0.
    store.saveContentPlayorder({video});

    const QList<kivara::Content> active = store.activeContent(DataManager::SelfUsed);

    ASSERT_EQ(active.size(), 1);
    EXPECT_EQ(active.at(0).start, "2019-09-24T10:00:00");
    EXPECT_EQ(active.at(0).finish, "2099-01-01T00:00:00");
    EXPECT_EQ(active.at(0).name, "Five");
    EXPECT_EQ(active.at(0).playorder, 0);
}

TEST_F(PlaylistTest, anEmptyShowcaseCodeListsOnlyRowsOfTheEmptyCode)
{
    // Removes the key from the settings file after `SetUp` set SC1; the same store must then
    // report a null code.
    ASSERT_TRUE(SettingsFile().save(SettingsChange().remove(QStringLiteral("showcaseCode"))));
    DataManager &unset = store;
    ASSERT_TRUE(unset.showcaseCode().isNull());

    kivara::Content video = item(5, kivara::ContentType::VIDEO, QStringLiteral("c"));
    // Seconds before September 2001 have nine digits: compared as numbers.
    video.start = "2000-01-01T00:00:00";
    video.finish = "2099-01-01T00:00:00";
    ASSERT_TRUE(unset.addContent(video, unset.contentDirectory() + QStringLiteral("/5.m4v"), DataManager::SelfUsed));
    // Uses the real clock, which `TearDown` restored, so a day either side puts now inside the
    // window.
    Row other = row(6, QDateTime::currentDateTime().addDays(-1), QDateTime::currentDateTime().addDays(1));
    insertRow(other);   // of showcase SC1
    // Both items get play orders, so row 6 is left out only by its showcase code.
    unset.saveContentPlayorder({video, item(6, kivara::ContentType::VIDEO)});

    EXPECT_EQ(idsAndOrders(unset.activeContent(DataManager::SelfUsed)), QStringList({"5:0"}));
    // The count applies the same code filter, so the SC1 row is not counted.
    EXPECT_EQ(unset.contentCount(DataManager::Any), 1);
}

TEST_F(PlaylistTest, shareableListsUnendedTemplatesAsZip)
{
    // The store's clock, far from the real time.
    const QDateTime now(QDate(2031, 3, 14), QTime(12, 0, 0));
    // Far from the real time, so a result taken from the real clock instead of `Clock` would
    // differ.
    setNow(now);
    const QDateTime past = now.addDays(-2), yesterday = now.addDays(-1), tomorrow = now.addDays(1);
    // Starts tomorrow yet is listed: a shareable row only needs a window that has not ended.
    Row notStarted = row(1, tomorrow, tomorrow.addDays(1));
    notStarted.playorder = 3;
    insertRow(notStarted);
    Row missingFile = row(2, yesterday, tomorrow);   // no file: listed all the same
    missingFile.playorder = 1;
    // `selfUsed` 0 does not keep a row from sharing.
    missingFile.selfUsed = 0;
    insertRow(missingFile);
    insertRow(row(3, past, yesterday));             // ended
    // With template_4.zip beside it, this template is listed with the archive as its source.
    Row tmpl = row(4, yesterday, tomorrow);
    tmpl.type = kivara::ContentType::TEMPLATE;
    tmpl.source = QStringLiteral("/template_4/");
    tmpl.playorder = 2;
    insertRow(tmpl);
    ASSERT_TRUE(writeFile(content(QStringLiteral("template_4.zip")), "zip"));
    // Only the unpacked directory exists, with no archive, so this template is left out.
    Row tmplWithoutArchive = row(5, yesterday, tomorrow);
    tmplWithoutArchive.type = kivara::ContentType::TEMPLATE;
    tmplWithoutArchive.source = QStringLiteral("/template_5/");
    QDir().mkpath(content(QStringLiteral("template_5")));
    insertRow(tmplWithoutArchive);
    // Rows of the INVALID type are not shared.
    Row invalid = row(6, yesterday, tomorrow);
    invalid.type = kivara::ContentType::INVALID;
    insertRow(invalid);
    Row otherShowcase = row(7, yesterday, tomorrow);
    otherShowcase.showcase = QStringLiteral("SC2");
    insertRow(otherShowcase);

    const QList<kivara::Content> shareable = store.shareableContent();

    // Ordered by the `playorder` fields set above: 2 at 1, 4 at 2, 1 at 3.
    EXPECT_EQ(idsAndOrders(shareable), QStringList({"2:1", "4:2", "1:3"}));
    ASSERT_EQ(shareable.size(), 3);
    EXPECT_EQ(QString::fromStdString(shareable.at(0).source), content(QStringLiteral("2.m4v")));
    EXPECT_EQ(QString::fromStdString(shareable.at(1).source), content(QStringLiteral("template_4.zip")));
    const DataManager &constStore = store;
    // The const overload must give the same list.
    EXPECT_EQ(idsAndOrders(constStore.shareableContent()), idsAndOrders(shareable));
}

// An RPC worker keeps what it read with its connection: what it lists must
// still change as the windows open and close by the store's clock, in both
// directions, and with every change of the rows or the codes (those made
// around the store once what was kept has aged).
TEST_F(PlaylistTest, aWorkersActiveContentFollowsTheClockAndEveryChange)
{
    const QDate day(2031, 5, 20);
    // Every moment lies on one fixed day, so moments differ only in clock time.
    const auto at = [&day](int hour, int minute, int second) { return QDateTime(day, QTime(hour, minute, second)); };
    insertRow(row(1, at(10, 0, 0), at(12, 0, 0)));
    insertRow(row(2, at(11, 0, 0), at(13, 0, 0)));
    insertPlayorder(1, 1);
    insertPlayorder(2, 2);

    StoreWorker worker;
    // Runs `activeContent` on the worker's thread and returns its id:playorder strings.
    const auto listed = [&] { return idsAndOrders(worker.run([&] { return store.activeContent(DataManager::SelfUsed); })); };

    struct Moment
    {
        QDateTime now;
        QStringList expected;
    };
    // Row 1 covers 10:00–12:00 and row 2 11:00–13:00. At 12:00:00 both are listed because finish
    // is inclusive; at 12:00:01 only row 2. Going back to 10:30 must reopen row 1 and close row 2
    // after a later read.
    const Moment moments[] = {
        {at(9, 59, 59), {}},
        {at(10, 0, 0), {"1:1"}},
        {at(11, 0, 0), {"1:1", "2:2"}},
        {at(12, 0, 0), {"1:1", "2:2"}},
        {at(12, 0, 1), {"2:2"}},
        {at(13, 0, 1), {}},
        {at(10, 30, 0), {"1:1"}},   // the clock set back
    };
    for (const Moment &moment : moments) {
        SCOPED_TRACE(moment.now.toString(Qt::ISODate).toStdString());
        setNow(moment.now);
        EXPECT_EQ(listed(), moment.expected);
        // The main thread must give the same answer as the worker.
        EXPECT_EQ(idsAndOrders(store.activeContent(DataManager::SelfUsed)), moment.expected); // main thread
    }

    // Inside both windows, so each change below alters what is listed.
    setNow(at(11, 30, 0));
    ASSERT_EQ(listed(), QStringList({"1:1", "2:2"}));
    struct Change
    {
        const char *what;
        std::function<void()> change;
        QStringList expected;
        // Marks changes the store does not make itself; a worker may show them only once what it
        // kept has aged.
        bool aroundTheStore = false;
    };
    // Applied in order, each from the previous state. Deleting row 2's entry leaves 1:1. Saving
    // {2, 1} gives 2:0 and 1:1. SC2 empties the list. Writing SC1 through a fresh settings object,
    // not the store's setter, restores it.
    const Change changes[] = {
        {"a row changed outside the store", [] { exec(QStringLiteral("DELETE FROM playorder WHERE contentId = 2")); },
         {"1:1"}, true},
        {"the play order written by the store", [&] { store.saveContentPlayorder({item(2, kivara::ContentType::VIDEO), item(1, kivara::ContentType::VIDEO)}); },
         {"2:0", "1:1"}},
        {"another showcase", [&] { store.setShowcaseCode(QStringLiteral("SC2")); }, {}},
        {"the showcase written through another object of the file", [] {
             SettingsFile().save(SettingsChange().set(QStringLiteral("showcaseCode"), QStringLiteral("SC1")));
         },
         {"2:0", "1:1"}},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        if (c.aroundTheStore)
            EXPECT_TRUE(seenOnceKeptReadsAge(listed, c.expected));
        // After the change, every answer must show it.
        EXPECT_EQ(listed(), c.expected);
    }
}

TEST_F(PlaylistTest, aFailingQueryGivesAnEmptyList)
{
    // Dropping the play-order table makes the content query fail.
    exec(QStringLiteral("DROP TABLE playorder"));
    LogCapture log;
    EXPECT_TRUE(store.activeContent(DataManager::SelfUsed).isEmpty());
    // The failure may surface at prepare or at execution, so either logged message is accepted.
    EXPECT_TRUE(log.contains(QtWarningMsg, {QStringLiteral("Cannot prepare statement on execContentQuery >> ")}) ||
                log.contains(QtCriticalMsg, {QStringLiteral("execContentQuery query failed")}));
}

} // namespace
