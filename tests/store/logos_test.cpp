#include "tests/store/productdatatestenv.h"

#include "common/clock.h"

namespace {

class LogosTest : public ProductDataTest
{
protected:
    void TearDown() override { Clock::setNowForTesting({}); }

    // A finished download of the logo, as the update run hands it over.
    std::unique_ptr<QFile> download(const QByteArray &data = QByteArrayLiteral("png"))
    {
        auto file = std::make_unique<QFile>(env.root() + QStringLiteral("/logo.part"));
        EXPECT_TRUE(file->open(QIODevice::WriteOnly | QIODevice::Truncate));
        file->write(data);
        return file;
    }

    static QStringList activeUrls(const QList<kivara::Logo> &logos)
    {
        QStringList names;
        for (const kivara::Logo &l : logos)
            names << QFileInfo(QString::fromStdString(l.source)).fileName();
        names.sort();
        return names;
    }

    static QVariant column(const char *name, const char *url)
    {
        return scalar(QStringLiteral("SELECT %1 FROM logos WHERE sourceUrl = '%2'")
                          .arg(QLatin1String(name), QLatin1String(url)));
    }
};

TEST_F(LogosTest, aNewLogoIsRecordedThenFilledByItsDownload)
{
    DataManager store;
    ChangeSignals signalsSeen(&store);
    const kivara::Logo vendor = logo("http://cdn.test/img/vendor.png");

    EXPECT_TRUE(store.saveLogoInfo(vendor, QString()));
    EXPECT_EQ(signalsSeen.logos.count(), 0); // the insert has nothing to show yet
    EXPECT_EQ(rows("logos"), 1);
    EXPECT_EQ(column("source", "http://cdn.test/img/vendor.png").toString(), QString());
    EXPECT_TRUE(column("start", "http://cdn.test/img/vendor.png").isNull());
    EXPECT_EQ(column("productCode", "http://cdn.test/img/vendor.png").toString(), QLatin1String(kProduct));
    EXPECT_FALSE(store.hasLogo(vendor, QString()));
    // Not downloaded yet: asked again, it still wants its image.
    EXPECT_TRUE(store.saveLogoInfo(vendor, QString()));
    EXPECT_EQ(signalsSeen.logos.count(), 1); // the refresh

    // A second product using the same URL gets its own row.
    EXPECT_TRUE(store.saveLogoInfo(vendor, QStringLiteral("P-2")));
    EXPECT_EQ(rows("logos"), 2);

    auto file = download();
    EXPECT_TRUE(store.saveLogoFile(vendor, file.get()));
    EXPECT_EQ(signalsSeen.logos.count(), 2);
    EXPECT_TRUE(QFileInfo(dataPath(QStringLiteral("Logos/vendor.png"))).isFile());
    EXPECT_FALSE(QFile::exists(env.root() + QStringLiteral("/logo.part")));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM logos WHERE source = '/vendor.png'")).toInt(), 2);
    EXPECT_TRUE(store.hasLogo(vendor, QString()));
    EXPECT_TRUE(store.hasLogo(vendor, QStringLiteral("P-2")));
    EXPECT_FALSE(store.saveLogoInfo(vendor, QString()));

    const QList<kivara::Logo> active = store.activeLogos(QString());
    ASSERT_EQ(active.size(), 1);
    EXPECT_EQ(active[0].source, dataPath(QStringLiteral("Logos/vendor.png")).toStdString());
    EXPECT_FALSE(active[0].specialOffer);

    // The card lost the image: the row is kept, and the image is wanted again.
    ASSERT_TRUE(QFile::remove(dataPath(QStringLiteral("Logos/vendor.png"))));
    EXPECT_FALSE(store.hasLogo(vendor, QString()));
    EXPECT_TRUE(store.saveLogoInfo(vendor, QString()));
    EXPECT_EQ(rows("logos"), 2);
}

TEST_F(LogosTest, specialOffersAreActiveInsideTheirWindowOnly)
{
    DataManager store;
    const QDateTime now = QDateTime::currentDateTime();
    const auto at = [&now](qint64 seconds) { return now.addSecs(seconds).toString(Qt::ISODate).toStdString(); };
    struct Case
    {
        const char *url;
        bool specialOffer;
        std::string start;
        std::string finish;
        bool active;
    };
    const Case cases[] = {
        {"http://cdn.test/o/now.png", true, at(-3600), at(3600), true},
        {"http://cdn.test/o/over.png", true, at(-7200), at(-3600), false},
        {"http://cdn.test/o/soon.png", true, at(3600), at(7200), false},
        {"http://cdn.test/o/noStart.png", true, "", at(3600), false},
        // nine-digit epoch seconds: compared as numbers, not as text
        {"http://cdn.test/o/since2000.png", true, "2000-01-01T00:00:00", at(3600), true},
        {"http://cdn.test/o/unreadable.png", true, "soon", at(3600), false},
        {"http://cdn.test/o/vendorWithOldDates.png", false, at(-7200), at(-3600), true},
    };
    QStringList expected;
    for (const Case &c : cases) {
        store.saveLogoInfo(logo(c.url, c.specialOffer, c.start, c.finish), QString());
        if (c.active)
            expected << QFileInfo(QString::fromLatin1(c.url)).fileName();
    }
    // Rows not yet downloaded name the Logos directory; the product
    // information leaves those out, this list does not.
    const QList<kivara::Logo> active = store.activeLogos(QString());
    for (const kivara::Logo &l : active)
        EXPECT_EQ(l.source, dataPath(QStringLiteral("Logos")).toStdString());
    EXPECT_EQ(active.size(), expected.size());
    EXPECT_TRUE(column("finish", "http://cdn.test/o/vendorWithOldDates.png").isNull());
    EXPECT_TRUE(column("start", "http://cdn.test/o/unreadable.png").isNull());

    // Another product's logos are not this product's.
    EXPECT_TRUE(store.activeLogos(QStringLiteral("P-2")).isEmpty());
    EXPECT_EQ(store.activeLogos(QLatin1String(kProduct)).size(), expected.size());
}

TEST_F(LogosTest, windowIncludesBothEnds)
{
    DataManager store;
    // The store's clock, pinned far from the real time and inside a second:
    // a window of that one second is active, one a second off either side is
    // not, however long the queries take.
    const QDateTime now(QDate(2031, 3, 14), QTime(12, 0, 0));
    Clock::setNowForTesting([now] { return now.addMSecs(750); });
    const auto at = [&now](qint64 seconds) { return now.addSecs(seconds).toString(Qt::ISODate).toStdString(); };
    struct Case
    {
        const char *name;
        std::string start;
        std::string finish;
        bool active;
    };
    const Case cases[] = {
        {"thisSecondOnly", at(0), at(0), true},
        {"startsNow", at(0), at(3600), true},
        {"endsNow", at(-3600), at(0), true},
        {"startsInASecond", at(1), at(3600), false},
        {"endedASecondAgo", at(-3600), at(-1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec(QStringLiteral("DELETE FROM logos"));
        store.saveLogoInfo(logo("http://cdn.test/o/edge.png", true, c.start, c.finish), QString());
        EXPECT_EQ(store.activeLogos(QString()).size(), c.active ? 1 : 0);
    }
}

TEST_F(LogosTest, periodIsStoredAsTheServersWallClockTime)
{
    DataManager store;
    store.saveLogoInfo(logo("http://cdn.test/o/dec.png", true, "2019-12-01T00:00:00+03:00", "2019-12-31T23:59:59.5"),
                       QString());
    EXPECT_EQ(column("start", "http://cdn.test/o/dec.png").toString(), QStringLiteral("2019-12-01T00:00:00.000"));
    EXPECT_EQ(column("finish", "http://cdn.test/o/dec.png").toString(), QStringLiteral("2019-12-31T23:59:59.500"));

    // A refresh renews the period and moves the rows to the current showcase;
    // the kind stays as first stored.
    store.saveLogoInfo(logo("http://cdn.test/o/dec.png", true, "2020-01-01T00:00:00", "2020-01-02T00:00:00"),
                       QString());
    setCodes(QStringLiteral("SC-2"), QLatin1String(kProduct));
    store.saveLogoInfo(logo("http://cdn.test/o/dec.png", false), QString());
    EXPECT_EQ(column("start", "http://cdn.test/o/dec.png").toString(), QStringLiteral("2020-01-01T00:00:00.000"));
    EXPECT_EQ(column("showcaseCode", "http://cdn.test/o/dec.png").toString(), QStringLiteral("SC-2"));
    EXPECT_TRUE(column("specialOffer", "http://cdn.test/o/dec.png").toBool());
    EXPECT_EQ(rows("logos"), 1);
}

TEST_F(LogosTest, removeLogoDeletesEveryRowOfTheUrlAndKeepsTheFile)
{
    DataManager store;
    const kivara::Logo shared = logo("http://cdn.test/img/shared.png");
    store.saveLogoInfo(shared, QString());
    store.saveLogoInfo(shared, QStringLiteral("P-2"));
    store.saveLogoInfo(logo("http://cdn.test/img/other.png"), QString());
    auto file = download();
    ASSERT_TRUE(store.saveLogoFile(shared, file.get()));

    ChangeSignals signalsSeen(&store);
    EXPECT_TRUE(store.removeLogo(shared));
    EXPECT_EQ(signalsSeen.logos.count(), 1);
    EXPECT_EQ(rows("logos"), 1);
    EXPECT_TRUE(QFile::exists(dataPath(QStringLiteral("Logos/shared.png"))));
}

// A logo link may carry a password and a signed query; the store's lines
// about it show neither, whether it keeps the image or refuses its name.
TEST_F(LogosTest, linesAboutALogoShowNoSecretOfItsLink)
{
    struct Case
    {
        const char *url;
        bool saved;
        const char *shown;
    };
    const Case cases[] = {
        {"http://cdn-user:s3cret@cdn.test/img/signed.png?sig=abc", true, "http://cdn.test/img/signed.png?\u2026"},
        {"http://cdn-user:s3cret@cdn.test/img/?sig=abc", false, "http://cdn.test/img/?\u2026"},
    };
    DataManager store;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const kivara::Logo signedLogo = logo(c.url);
        store.saveLogoInfo(signedLogo, QString());
        auto file = download();
        LogCapture log;

        EXPECT_EQ(store.saveLogoFile(signedLogo, file.get()), c.saved);

        EXPECT_TRUE(log.contains(QString::fromUtf8(c.shown))) << log.texts().join('\n').toStdString();
        for (const char *secret : {"cdn-user", "s3cret", "sig=abc"})
            EXPECT_FALSE(log.contains(QLatin1String(secret))) << log.texts().join('\n').toStdString();
    }
}

TEST_F(LogosTest, aDownloadThatCannotBePlacedChangesNoRow)
{
    DataManager store;
    const kivara::Logo hostile = logo("http://cdn.test/img/..");
    store.saveLogoInfo(hostile, QString());
    ChangeSignals signalsSeen(&store);
    auto file = download();
    EXPECT_FALSE(store.saveLogoFile(hostile, file.get()));
    EXPECT_TRUE(QFile::exists(env.root() + QStringLiteral("/logo.part"))); // nothing downloaded is lost
    EXPECT_EQ(column("source", "http://cdn.test/img/..").toString(), QString());
    EXPECT_EQ(signalsSeen.total(), 0);

    // A failed row update leaves the image in place and the row empty.
    const kivara::Logo good = logo("http://cdn.test/img/good.png");
    store.saveLogoInfo(good, QString());
    exec(QStringLiteral("CREATE TRIGGER broken_update BEFORE UPDATE ON logos BEGIN SELECT RAISE(ABORT, "
                        "'broken'); END"));
    LogCapture log;
    auto second = download();
    EXPECT_FALSE(store.saveLogoFile(good, second.get()));
    EXPECT_TRUE(log.contains(QtCriticalMsg, {"saveLogoFile -> updateLogo query failed"}));
    EXPECT_TRUE(QFile::exists(dataPath(QStringLiteral("Logos/good.png"))));
    EXPECT_FALSE(store.hasLogo(good, QString()));
    EXPECT_EQ(signalsSeen.total(), 0);
}

} // namespace
