/*
 * Checks which application update the store offers. Each case stores content rows and package
 * files, swaps the version reader for a map from cleaned file path to product and version, and
 * sets the first-run setting against a clock pinned to m_now. It then calls getActualAppUpdate.
 * TearDown puts back the default reader and the real clock, so the reader that store_ installs
 * never leaks into the next test. The table-driven cases show that only the newest qualifying
 * package decides. The other tests cover a missing file, the platform's own reader and a query
 * that fails.
 */
#include "tests/store/contenttestsupport.h"

#include "common/clock.h"
#include "common/settings/settingsfile.h"
#include "store/appupdateversion.h"

#include <QMap>

using namespace contenttest;

namespace {

// The version the running application reports. A package carrying it is not offered, and the
// platform-reader test expects it after "Current KV version: " in the log.
const QString kRunning = QStringLiteral("1.0.1909.24.2751ZQ");

// A stored package: its row (type UPDATE, own rotation) and, when wanted,
// its file, with what the version reader says of it.
struct Package
{
    int id;
    // Days before m_now at which the row's rotation starts. A value of -1 starts it tomorrow, so
    // the row is not yet current.
    int startDaysAgo;
    QString source;
    QString product = QStringLiteral("Kivara");
    QString version = QStringLiteral("2.0");
    // False leaves the row without a file on disk, while the reader still answers for its path.
    bool file = true;
    int type = kivara::ContentType::UPDATE;
    // A value of 0 puts the row outside what the offer considers, as the case with id 11 shows.
    int selfUsed = 1;
    bool special = false;
    QString showcase = QStringLiteral("SC1");
};

class AppUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        store.setShowcaseCode(QStringLiteral("SC1"));
        // The offer goes by the store's clock, pinned far from the real time.
        Clock::setNowForTesting([this] { return m_now; });
    }
    void TearDown() override
    {
        // An empty reader puts back the default one. Without this, the lambda holding one test's
        // version map would still answer in the next test.
        AppUpdateVersion::setReaderForTesting({});
        Clock::setNowForTesting({});
    }

    // Sources begin with a slash, so "/8.exe" becomes the content directory followed by "/8.exe".
    QString content(const QString &name) const { return store.contentDirectory() + name; }

    void setFirstRunDaysAgo(int days)
    {
        // firstRunAt is saved as ISO text, days before m_now. With a first run 2 days ago,
        // packages started 5 and 6 days ago are not offered.
        ASSERT_TRUE(SettingsFile().save(SettingsChange().set(QStringLiteral("firstRunAt"),
                                                             m_now.addDays(-days).toString(Qt::ISODate))));
    }

    // Stores the packages and reads their product and version through the
    // test's reader.
    void store_(const QList<Package> &packages)
    {
        // Every call starts from an empty table and content directory, so looped cases never see
        // each other's rows or files.
        exec(QStringLiteral("DELETE FROM content"));
        QDir(store.contentDirectory()).removeRecursively();
        QMap<QString, QPair<QString, QString>> versions;
        for (const Package &p : packages) {
            Row row;
            row.id = p.id;
            row.start = stored(m_now.addDays(-p.startDaysAgo));
            // Each row ends 30 days after m_now, so only the start decides whether the row is
            // current.
            row.finish = stored(m_now.addDays(30));
            row.source = p.source;
            row.type = p.type;
            row.selfUsed = p.selfUsed;
            row.special = p.special;
            row.showcase = p.showcase;
            insertRow(row);
            if (p.file)
                ASSERT_TRUE(writeFile(content(p.source), "package"));
            // Keyed by the cleaned path. An entry is added even when no file is written. A path
            // missing from the map reads as an empty product and version.
            versions.insert(QDir::cleanPath(content(p.source)), qMakePair(p.product, p.version));
        }
        // The map is captured by value, so it outlives this call.
        AppUpdateVersion::setReaderForTesting([versions](const QString &path) {
            return versions.value(path);
        });
    }

    // The single instant from which starts, finishes, the first run and the pinned clock are all
    // derived, so results never depend on the real time.
    const QDateTime m_now{QDate(2031, 3, 14), QTime(12, 0, 0)};
    TestEnvironment env;
    DataManager store;
};

TEST_F(AppUpdateTest, theNewestQualifyingPackageDecidesAlone)
{
    struct Case
    {
        const char *name;
        int firstRunDaysAgo;     // -1: "firstRunAt" not set
        QList<Package> packages;
        int expectedId;          // -1: no offer
        QString expectedVersion;
    };
    // Right product, version 1.5, started 3 days ago. It wins only when the newer package from 1
    // day ago is passed over, as in the suffix, missing-file and product-name cases that expect id
    // 7.
    const Package older{7, 3, QStringLiteral("/7.exe"), QStringLiteral("Kivara"), QStringLiteral("1.5")};
    // A newest package at 0.9 is still offered, so the version only has to differ from the running
    // one. A newest package at the running version or with an empty version blocks the older one
    // instead of yielding to it. The ".EXE" suffix and the lower-case product are passed over, so
    // both comparisons are case-sensitive.
    const Case cases[] = {
        {"newerVersionOffered", 10, {{8, 1, "/8.exe"}, older}, 8, "2.0"},
        {"lowerVersionOfferedToo", 10, {{8, 1, "/8.exe", "Kivara", "0.9"}}, 8, "0.9"},
        {"runningVersionNotOffered", 10, {{8, 1, "/8.exe", "Kivara", kRunning}, older}, -1, ""},
        {"emptyVersionNotOffered", 10, {{8, 1, "/8.exe", "Kivara", ""}, older}, -1, ""},
        {"startedBeforeFirstRunNotOffered", 2, {{8, 5, "/8.exe"}, {7, 6, "/7.exe"}}, -1, ""},
        {"withoutFirstRunNoOffer", -1, {{8, 1, "/8.exe"}}, -1, ""},
        {"capitalSuffixPassedOver", 10, {{8, 1, "/8.EXE"}, older}, 7, "1.5"},
        {"otherSuffixPassedOver", 10, {{8, 1, "/8.deb"}, older}, 7, "1.5"},
        {"missingFilePassedOver", 10, {{8, 1, "/8.exe", "Kivara", "2.0", false}, older}, 7, "1.5"},
        {"otherProductPassedOver", 10, {{8, 1, "/8.exe", "kivara"}, older}, 7, "1.5"},
        {"videoTemplateAndOtherCollectionsNeverTakePart",
         10,
         {{9, 1, "/9.exe", "Kivara", "3.0", true, kivara::ContentType::VIDEO},
          {10, 1, "/10.exe", "Kivara", "3.0", true, kivara::ContentType::TEMPLATE},
          {11, 1, "/11.exe", "Kivara", "3.0", true, kivara::ContentType::UPDATE, 0},
          {12, 1, "/12.exe", "Kivara", "3.0", true, kivara::ContentType::UPDATE, 1, true},
          {13, 1, "/13.exe", "Kivara", "3.0", true, kivara::ContentType::UPDATE, 1, false, "SC2"},
          {14, -1, "/14.exe", "Kivara", "3.0"},   // starts tomorrow
          older},
         7,
         "1.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A negative value removes the setting, so the store starts without any first run.
        if (c.firstRunDaysAgo < 0) {
            ASSERT_TRUE(SettingsFile().save(SettingsChange().remove(QStringLiteral("firstRunAt"))));
        } else {
            setFirstRunDaysAgo(c.firstRunDaysAgo);
        }
        store_(c.packages);

        const kivara::AppUpdate update = store.getActualAppUpdate();

        EXPECT_EQ(update.contentId, c.expectedId);
        EXPECT_EQ(QString::fromStdString(update.version), c.expectedVersion);
        // An offer carries the absolute source path: for id 7, the content directory followed by
        // "/7.exe".
        if (c.expectedId >= 0) {
            EXPECT_EQ(update.product, "Kivara");
            EXPECT_EQ(QString::fromStdString(update.source),
                      store.contentDirectory() + QStringLiteral("/%1.exe").arg(c.expectedId));
        } else {
            // With no offer, every string is empty as well as contentId being -1.
            EXPECT_TRUE(update.source.empty());
            EXPECT_TRUE(update.product.empty());
        }
    }
}

TEST_F(AppUpdateTest, aMissingPackageIsLoggedAndPassedOver)
{
    setFirstRunDaysAgo(10);
    // The row exists and the reader knows its path, but no file is written.
    store_({{8, 1, "/8.exe", "Kivara", "2.0", false}});
    LogCapture log;

    EXPECT_EQ(store.getActualAppUpdate().contentId, -1);
    EXPECT_TRUE(log.contains(QtWarningMsg, {QStringLiteral("Update file at "), content(QStringLiteral("/8.exe")),
                                            QStringLiteral(" does not exists. Skipping")}));
}

TEST_F(AppUpdateTest, thePlatformReaderNeverOffersAnUpdate)
{
    setFirstRunDaysAgo(10);
    store_({{8, 1, "/8.exe"}});
    // Resetting the reader here leaves the store with the platform reader. That reader gives an
    // empty product and version for this package, so nothing is offered although the row and file
    // qualify.
    AppUpdateVersion::setReaderForTesting({});
    LogCapture log;

    const kivara::AppUpdate update = store.getActualAppUpdate();

    EXPECT_EQ(update.contentId, -1);
    EXPECT_TRUE(update.version.empty() && update.product.empty() && update.source.empty());
    EXPECT_EQ(getAppUpdateVersion(content(QStringLiteral("/8.exe"))), qMakePair(QString(), QString()));
    // Path, product and version are still logged under the "[UPD-LOG]" tag even when they are
    // empty.
    EXPECT_TRUE(log.contains(QtDebugMsg, {QStringLiteral("[UPD-LOG]"), QStringLiteral("LocalPath: "),
                                          QStringLiteral("/8.exe")}));
    EXPECT_TRUE(log.contains(QtDebugMsg, {QStringLiteral("[UPD-LOG]"), QStringLiteral("Product: "),
                                          QStringLiteral(" / Version: ")}));
    EXPECT_TRUE(log.contains(QtDebugMsg, {QStringLiteral("Current KV version: "), kRunning}));
}

TEST_F(AppUpdateTest, aFailingQueryGivesTheDefaultOffer)
{
    // Dropping the table makes the query fail. The caller then gets the default update with
    // contentId -1.
    exec(QStringLiteral("DROP TABLE content"));
    EXPECT_EQ(store.getActualAppUpdate().contentId, -1);
}

} // namespace
