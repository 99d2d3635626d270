/*
 * Tests the upkeep methods of DataManager against a freshly migrated database whose showcase code
 * is SC1. Helpers write logo and content rows straight into the tables with SQL and build the
 * input vectors the store takes. Signal spies count the change notifications. Each test checks the
 * rows afterwards with plain queries. Together the tests show which calls look at the showcase
 * (the counts) and which touch rows of every showcase (the logo removals and clears).
 */
#include "tests/store/contenttestsupport.h"

#include "common/clock.h"
#include "store/datamanagerprivate.h"

#include <QSignalSpy>

using namespace contenttest;

namespace {

class UpkeepTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Later assertions rely on SC1 being the store's showcase: SC2 rows are the ones the
        // counts must leave out.
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        store.setShowcaseCode(QStringLiteral("SC1"));
    }

    // Clears the clock pinned by the special-video test so a pinned time never leaks into the next
    // test.
    void TearDown() override { Clock::setNowForTesting({}); }

    // Every row gets the same source path, so only sourceUrl and showcaseCode tell the logos
    // apart.
    static void insertLogo(const QString &url, const QString &showcase = QStringLiteral("SC1"))
    {
        QSqlQuery query(QSqlDatabase::database());
        query.prepare(QStringLiteral("INSERT INTO logos (source, sourceUrl, showcaseCode) VALUES (?, ?, ?)"));
        query.addBindValue(QStringLiteral("/file.png"));
        query.addBindValue(url);
        query.addBindValue(showcase);
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
    }

    // Only source is filled, and it carries the URL, so the removal must match it against the
    // sourceUrl column.
    static std::vector<kivara::Logo> logos(const QStringList &urls)
    {
        std::vector<kivara::Logo> result;
        for (const QString &url : urls) {
            kivara::Logo logo;
            logo.source = url.toStdString();
            result.push_back(logo);
        }
        return result;
    }

    static QStringList logoUrls() { return selectRows(QStringLiteral("SELECT sourceUrl FROM logos ORDER BY id")); }

    // The source follows from the id, for example id 5 gives "/5.m4v".
    static void insertContentRow(int id, int selfUsed, bool special = false,
                                 const QString &showcase = QStringLiteral("SC1"))
    {
        Row row;
        row.id = id;
        row.selfUsed = selfUsed;
        row.special = special;
        row.showcase = showcase;
        row.source = QStringLiteral("/%1.m4v").arg(id);
        insertRow(row);
    }

    static std::vector<kivara::Content> contents(std::initializer_list<int> ids)
    {
        std::vector<kivara::Content> result;
        for (int id : ids)
            result.push_back(item(id, kivara::ContentType::VIDEO));
        return result;
    }

    TestEnvironment env;
    DataManager store;
};

TEST_F(UpkeepTest, removeLogosNotInListMatchesUrlsAsPlainText)
{
    // Quotes, commas, parentheses and SQL fragments must all survive as exact text, not be read as
    // syntax or as list separators.
    const QStringList kept = {
        QStringLiteral("http://a.test/it's \"quoted\".png"),
        QStringLiteral("http://a.test/a,b,c.png"),
        QStringLiteral("http://a.test/(x) OR 1=1 --.png"),
        QStringLiteral("http://a.test/x');DELETE FROM logos;--"),
    };
    for (const QString &url : kept)
        insertLogo(url);
    insertLogo(QStringLiteral("http://a.test/gone.png"));
    // A prefix of a kept URL is removed, so matching is exact equality, not a prefix or LIKE test.
    insertLogo(QStringLiteral("http://a.test/a"));           // the start of a kept URL
    // This SC2 logo goes too, even though it is not listed: the removal does not filter by
    // showcase.
    insertLogo(QStringLiteral("http://other.test/x.png"), QStringLiteral("SC2"));
    QSignalSpy changed(&store, &DataManager::logosChanged);

    // The first URL is passed twice, and the duplicate changes nothing. One call gives exactly one
    // logosChanged.
    EXPECT_TRUE(store.removeLogosNotInList(logos(kept + QStringList{kept.first()})));

    EXPECT_EQ(logoUrls(), kept);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(UpkeepTest, removeLogosNotInListWithAnEmptyListDeletesEveryLogo)
{
    insertLogo(QStringLiteral("http://a.test/1.png"));
    insertLogo(QStringLiteral("http://a.test/2.png"), QStringLiteral("SC2"));
    QSignalSpy changed(&store, &DataManager::logosChanged);

    // An empty list removes the logos of every showcase and still emits one signal.
    EXPECT_TRUE(store.removeLogosNotInList({}));

    EXPECT_EQ(logoUrls(), QStringList());
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(UpkeepTest, removeLogosNotInListKeepsExactlyTheListedUrlsOfALongList)
{
    QStringList listed;
    // The list is three times the bound-value limit, so the URLs cannot all be bound in one
    // statement at once.
    for (int i = 0; i < DataManagerPrivate::kMaxBoundLogoUrls * 3; ++i)
        listed.append(QStringLiteral("http://a.test/%1.png").arg(i));
    // Entry 7 lies in the first third and the last entry in the final third, so a URL from each
    // end of the list must be found.
    insertLogo(listed.at(7));
    insertLogo(QStringLiteral("http://a.test/unlisted.png"));
    insertLogo(listed.last());

    EXPECT_TRUE(store.removeLogosNotInList(logos(listed)));

    EXPECT_EQ(logoUrls(), QStringList({listed.at(7), listed.last()}));
    // The helper table is gone again.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT name FROM sqlite_temp_master")), QStringList());
}

// Rows are never deleted here. Unlisted rows only get selfUsed set to 0, special ones included.
TEST_F(UpkeepTest, removeContentNotInListOnlyClearsTheOwnUseFlag)
{
    insertContentRow(5, 1);
    insertContentRow(9, 0);
    insertContentRow(11, 1, true);
    insertContentRow(12, 0);
    QSignalSpy changed(&store, &DataManager::contentChanged);

    // After this call, 11 drops from 1 to 0, 5 stays 1 because it is listed, and 9 and 12 were
    // already 0.
    EXPECT_TRUE(store.removeContentNotInList(contents({5, 9})));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, selfUsed FROM content ORDER BY id")),
              QStringList({"5|1", "9|0", "11|0", "12|0"}));

    EXPECT_TRUE(store.removeContentNotInList({}));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, selfUsed FROM content ORDER BY id")),
              QStringList({"5|0", "9|0", "11|0", "12|0"}));
    // Each call emits one contentChanged, two in all.
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(UpkeepTest, saveContentPlayorderReplacesTheOrder)
{
    insertPlayorder(1, 0);
    insertPlayorder(2, 1);

    // The order follows list positions 0, 1, 2, and a repeated id keeps both places. The earlier
    // rows for 1 and 2 are gone.
    store.saveContentPlayorder(contents({9, 5, 9}));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT contentId, \"order\" FROM playorder ORDER BY \"order\"")),
              QStringList({"9|0", "5|1", "9|2"}));

    store.saveContentPlayorder({});
    EXPECT_EQ(selectRows(QStringLiteral("SELECT contentId FROM playorder")), QStringList());
}

TEST_F(UpkeepTest, aFailedPlayorderKeepsThePreviousOne)
{
    store.saveContentPlayorder(contents({1, 2}));
    // From here on, inserts into playorder fail. The delete of the old order must not stick
    // without them.
    refuseInserts("playorder");
    LogCapture log;

    store.saveContentPlayorder(contents({3}));

    EXPECT_EQ(selectRows(QStringLiteral("SELECT contentId FROM playorder ORDER BY \"order\"")),
              QStringList({"1", "2"}));
    EXPECT_TRUE(log.contains(QtCriticalMsg, {QStringLiteral("saveContentPlayorder query failed")}));
}

TEST_F(UpkeepTest, hasSpecialVideosAtTheEdgesOfTheWindow)
{
    struct Case
    {
        const char *name;
        int startOffset;   // seconds from now
        int finishOffset;
        bool special;
        int selfUsed;
        QString showcase;
        bool expected;
    };
    // Each case moves one field away from a matching row: a special, own-use SC1 row whose window
    // holds the pinned second.
    const Case cases[] = {
        {"startsNow", 0, 3600, true, 1, "SC1", true},
        {"endsNow", -3600, 0, true, 1, "SC1", true},
        {"startsInASecond", 1, 3600, true, 1, "SC1", false},
        {"endedASecondAgo", -3600, -1, true, 1, "SC1", false},
        {"notSpecial", -3600, 3600, false, 1, "SC1", false},
        {"sharedOnly", -3600, 3600, true, 0, "SC1", false},
        {"otherShowcase", -3600, 3600, true, 1, "SC2", false},
    };
    // The store's clock, pinned far from the real time and inside a second:
    // the windows are those of the pinned second, however long a query takes.
    const QDateTime now(QDate(2031, 3, 14), QTime(12, 0, 0));
    // The clock reads 750 ms into the second. In endsNow, a finish of 12:00:00.000 lies before
    // 12:00:00.750 yet still counts, so the window is compared in whole seconds and includes both
    // ends.
    Clock::setNowForTesting([now] { return now.addMSecs(750); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, so only its own row can decide the result.
        exec(QStringLiteral("DELETE FROM content"));
        Row row;
        row.id = 3;
        row.start = stored(now.addSecs(c.startOffset));
        row.finish = stored(now.addSecs(c.finishOffset));
        row.special = c.special;
        row.selfUsed = c.selfUsed;
        row.showcase = c.showcase;
        insertRow(row);
        EXPECT_EQ(store.hasSpecialVideos(), c.expected);
    }

    // A window that began before September 2001 is compared by its number.
    exec(QStringLiteral("DELETE FROM content"));
    Row old;
    old.id = 4;
    old.start = QStringLiteral("2000-01-01T00:00:00.000");
    // The finish lies far ahead, so only the way the early start is handled decides the result.
    old.finish = QStringLiteral("2099-01-01T00:00:00.000");
    old.special = true;
    insertRow(old);
    EXPECT_TRUE(store.hasSpecialVideos());
}

TEST_F(UpkeepTest, countsAndClearsWholeTables)
{
    insertContentRow(1, 1);
    insertContentRow(2, 0);
    insertContentRow(3, 1, true);
    insertContentRow(4, 0, false, QStringLiteral("SC2"));
    insertLogo(QStringLiteral("http://a.test/1.png"));
    insertLogo(QStringLiteral("http://a.test/2.png"));
    insertLogo(QStringLiteral("http://a.test/3.png"), QStringLiteral("SC2"));

    // The SC2 row is left out, giving 3 in all. The other kinds split SC1's rows: row 3 is own-use
    // and special but counts only as Special.
    EXPECT_EQ(store.contentCount(DataManager::Any), 3);
    EXPECT_EQ(store.contentCount(DataManager::SelfUsed), 1);
    EXPECT_EQ(store.contentCount(DataManager::SharedOnly), 1);
    EXPECT_EQ(store.contentCount(DataManager::Special), 1);
    // The SC2 logo is not counted.
    EXPECT_EQ(store.logosCount(), 2);

    QSignalSpy contentChanged(&store, &DataManager::contentChanged);
    QSignalSpy logosChanged(&store, &DataManager::logosChanged);
    EXPECT_TRUE(store.clearContent());
    EXPECT_TRUE(store.clearLogos());
    EXPECT_EQ(selectRows(QStringLiteral("SELECT COUNT(*) FROM content")), QStringList({"0"}));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT COUNT(*) FROM logos")), QStringList({"0"}));
    EXPECT_EQ(contentChanged.count(), 1);
    EXPECT_EQ(logosChanged.count(), 1);
}

TEST_F(UpkeepTest, failuresLeaveTheTablesAndAreReported)
{
    insertLogo(QStringLiteral("http://a.test/1.png"));
    insertContentRow(1, 1);
    // These triggers abort every delete and update, so each upkeep query fails inside SQLite.
    exec(QStringLiteral("CREATE TRIGGER refuse_logo_delete BEFORE DELETE ON logos BEGIN SELECT RAISE(ABORT, 'no'); END"));
    exec(QStringLiteral("CREATE TRIGGER refuse_content_update BEFORE UPDATE ON content BEGIN SELECT RAISE(ABORT, 'no'); "
                        "END"));
    exec(QStringLiteral("CREATE TRIGGER refuse_content_delete BEFORE DELETE ON content BEGIN SELECT RAISE(ABORT, 'no'); "
                        "END"));
    QSignalSpy contentChanged(&store, &DataManager::contentChanged);
    QSignalSpy logosChanged(&store, &DataManager::logosChanged);
    LogCapture log;

    // Each method returns false, emits no signal and logs "<its name> query failed" as critical,
    // and the rows stay as they were.
    EXPECT_FALSE(store.removeLogosNotInList({}));
    EXPECT_FALSE(store.clearLogos());
    EXPECT_FALSE(store.removeContentNotInList({}));
    EXPECT_FALSE(store.clearContent());

    EXPECT_EQ(logoUrls(), QStringList({"http://a.test/1.png"}));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, selfUsed FROM content")), QStringList({"1|1"}));
    EXPECT_EQ(contentChanged.count(), 0);
    EXPECT_EQ(logosChanged.count(), 0);
    for (const char *message : {"removeLogosNotInList query failed", "clearLogos query failed",
                                "removeContentNotInList query failed", "clearContent query failed"})
        EXPECT_TRUE(log.contains(QtCriticalMsg, {QLatin1String(message)})) << message;

    // Counting on a table that is gone gives -1, not 0.
    exec(QStringLiteral("DROP TABLE logos"));
    // The count returns -1 when its query fails, so a failure can be told apart from an empty
    // table.
    EXPECT_EQ(store.logosCount(), -1);
}

} // namespace
