/*
 * Tests how the store keeps and reads a product description. `setProductInfo` writes the
 * description with its properties and hero features; `saveLogoInfo` and `saveLogoFile` record
 * logos. `productInfo` assembles these for the current showcase and product codes and the store's
 * clock. Tests build parts with the fixture's helpers, write codes through the settings file, and
 * check results by direct SQL and through the facade, on the main thread and through a
 * `StoreWorker`. They cover which parts are dropped or resolved to local paths, signal timing,
 * rollback on failed inserts, and that workers follow every change and leave no read snapshot
 * open.
 */
#include "tests/store/productdatatestenv.h"
#include "tests/support/logcapture.h"
#include "tests/support/storeworker.h"

#include "common/clock.h"

#include <functional>

#include <QUrl>

namespace {

// Adds a pinned clock, builders for properties and features, and logo storing to the product data
// fixture; `TearDown` restores the real clock.
class ProductInfoTest : public ProductDataTest
{
protected:
    void TearDown() override { Clock::setNowForTesting({}); }

    // The lambda captures `now` by value, so the store's clock stays at that instant until set
    // again or cleared in `TearDown`.
    static void setNow(const QDateTime &now) { Clock::setNowForTesting([now] { return now; }); }

    static kivara::ProductProperty property(const std::string &name, const std::string &value, const std::string &icon)
    {
        kivara::ProductProperty result;
        result.name = name;
        result.value = value;
        result.icon = icon;
        return result;
    }

    // Each id becomes a `Content` with only its id set. The description is derived from the name,
    // e.g. "kept" gives "kept described", which the round trip checks.
    static kivara::ProductFeature feature(const std::string &name, const std::string &icon, std::vector<int> contentIds)
    {
        kivara::ProductFeature result;
        result.name = name;
        result.description = name + " described";
        result.icon = icon;
        for (int id : contentIds) {
            kivara::Content item;
            item.id = id;
            result.content.push_back(item);
        }
        return result;
    }

    // Local wall-clock text `seconds` from now, as the server sends periods.
    static std::string serverTime(qint64 seconds)
    {
        // Takes the real clock, not `Clock`, so the tests using it must not pin the store's clock.
        return QDateTime::currentDateTime().addSecs(seconds).toString(Qt::ISODate).toStdString();
    }

    // The file URL of a path in the data home, the form in which logo sources come back.
    QString fileUrl(const QString &relative) const { return QUrl::fromLocalFile(dataPath(relative)).toString(); }

    // A logo as the update run leaves it: recorded, and its image in place
    // unless `downloaded` is false.
    void storeLogo(DataManager &store, const kivara::Logo &item, bool downloaded)
    {
        store.saveLogoInfo(item, QString());
        if (!downloaded)
            return;
        const QString part = env.root() + QStringLiteral("/download.part");
        QFile download(part);
        ASSERT_TRUE(download.open(QIODevice::WriteOnly));
        download.write("png");
        // Asserted so that a logo meant to be in place never silently lacks its image.
        ASSERT_TRUE(store.saveLogoFile(item, &download));
    }
};

TEST_F(ProductInfoTest, roundTripWithPropertiesFeaturesAndLogos)
{
    // Built before the rows and files exist, so the reads below cannot depend on what the store
    // saw at construction.
    DataManager store;
    // Content rows and files of the hero features.
    addContentRow(7, QStringLiteral("/7.m4v"));
    writeDataFile(QStringLiteral("Content/7.m4v"));
    // Row 8 exists, but its video file does not.
    addContentRow(8, QStringLiteral("/8.m4v")); // row without its video file
    writeDataFile(QStringLiteral("Icons/hero.png"));
    // A file name with a space, matched by the Power property's percent-encoded icon URL.
    writeDataFile(QStringLiteral("Icons/a b.png"));

    kivara::ProductInfo info = product(kProduct, "Kettle");
    info.motivation = "Buy now";
    // The offset is dropped on storing; the read gives the wall-clock time with milliseconds.
    info.motivationEnd = "2019-10-01T00:00:00+03:00";
    info.price = 1999;
    info.priceDescription = "per piece";
    info.takeawayState = kivara::TakeawayState::TAKEAWAY_LATER;
    info.priceOfferRaw = "{\"offer\":1}";
    // Not stored: it reads back empty.
    info.pricetag = "not kept";
    // Icon URLs are kept as the decoded file name with the query removed, e.g. a%20b.png?size=2
    // becomes "a b.png". An icon whose file is missing is still listed; an empty icon stays empty.
    info.properties = {property("Power", "2 kW", "http://cdn.test/icons/a%20b.png?size=2"),
                       property("Volume", "1.7 l", "http://cdn.test/icons/missing.png"),
                       property("Colour", "red", "")};
    // All but the video-less feature are stored, but only "kept" comes back. The others lack the
    // content's file, the icon file, an icon at all, or the content row.
    info.features = {feature("kept", "http://cdn.test/i/hero.png", {7, 8, 9}),
                     feature("videoFileMissing", "http://cdn.test/i/hero.png", {8}),
                     feature("iconMissing", "http://cdn.test/i/nothing.png", {7}),
                     feature("noIcon", "", {7}),
                     feature("contentRowMissing", "http://cdn.test/i/hero.png", {99}),
                     feature("withoutVideo", "http://cdn.test/i/hero.png", {})};

    ChangeSignals signalsSeen(&store);
    int committedWhenSignalled = -1;
    // At signal time, counts committed rows from a separate connection; 1 proves the commit came
    // before the emission.
    QObject::connect(&store, &DataManager::productInfoChanged,
                     [&] { committedWhenSignalled = committedRows("productInfo"); });
    store.setProductInfo(info);
    EXPECT_EQ(signalsSeen.productInfo.count(), 1);
    EXPECT_EQ(committedWhenSignalled, 1); // the signal comes after the commit
    EXPECT_EQ(rows("properties"), 3);
    EXPECT_EQ(rows("herofeatures"), 5); // the feature without video is not kept
    // Of the ids 7, 8 and 9, the row keeps 7.
    EXPECT_EQ(scalar(QStringLiteral("SELECT contentId FROM herofeatures WHERE name = 'kept'")).toInt(), 7);
    EXPECT_EQ(scalar(QStringLiteral("SELECT icon FROM properties WHERE name = 'Power'")).toString(),
              QStringLiteral("a b.png"));

    // Logos: vendor logos always, special offers inside their window only,
    // and only those whose image is in place.
    storeLogo(store, logo("http://cdn.test/l/vendor.png"), true);
    storeLogo(store, logo("http://cdn.test/l/pending.png"), false);
    // Its window is real now ±1 hour, so it is shown; "over" has ended and "soon" has not started.
    storeLogo(store, logo("http://cdn.test/l/offer.png", true, serverTime(-3600), serverTime(3600)), true);
    storeLogo(store, logo("http://cdn.test/l/over.png", true, serverTime(-7200), serverTime(-3600)), true);
    storeLogo(store, logo("http://cdn.test/l/soon.png", true, serverTime(3600), serverTime(7200)), true);
    storeLogo(store, logo("http://cdn.test/l/otherProduct.png"), true);
    // The same URL is added for P-2, yet this product's vendor list holds it only once.
    store.addLogo(logo("http://cdn.test/l/otherProduct.png"), QStringLiteral("P-2"));

    const kivara::ProductInfo read = store.productInfo();
    EXPECT_EQ(read.name, "Kettle");
    EXPECT_EQ(read.productCode, kProduct);
    EXPECT_EQ(read.motivation, "Buy now");
    EXPECT_EQ(read.motivationEnd, "2019-10-01T00:00:00.000");
    EXPECT_EQ(read.price, 1999);
    EXPECT_EQ(read.priceDescription, "per piece");
    EXPECT_EQ(read.takeawayState, kivara::TakeawayState::TAKEAWAY_LATER);
    EXPECT_EQ(read.priceOfferRaw, "{\"offer\":1}");
    EXPECT_EQ(read.pricetag, "");
    EXPECT_FALSE(read.updatedAt.empty());
    EXPECT_TRUE(read.content.empty());

    ASSERT_EQ(read.properties.size(), 3u);
    // Properties are compared by name, so their order of return does not matter.
    std::map<std::string, std::string> icons;
    for (const kivara::ProductProperty &p : read.properties)
        icons[p.name] = p.icon;
    EXPECT_EQ(icons["Power"], dataPath(QStringLiteral("Icons/a b.png")).toStdString());
    EXPECT_EQ(icons["Volume"], dataPath(QStringLiteral("Icons/missing.png")).toStdString()); // listed though missing
    EXPECT_EQ(icons["Colour"], "");

    // Only "kept" remains, for the reasons listed where the features were built.
    ASSERT_EQ(read.features.size(), 1u);
    EXPECT_EQ(read.features[0].name, "kept");
    EXPECT_EQ(read.features[0].description, "kept described");
    EXPECT_EQ(read.features[0].icon, dataPath(QStringLiteral("Icons/hero.png")).toStdString());
    EXPECT_EQ(read.features[0].videoFile, dataPath(QStringLiteral("Content/7.m4v")).toStdString());
    EXPECT_EQ(read.features[0].featureContentId, 7);
    EXPECT_TRUE(read.features[0].content.empty());

    QStringList vendor, offers;
    for (const kivara::Logo &l : read.vendorLogos)
        vendor << QString::fromStdString(l.source);
    for (const kivara::Logo &l : read.specialOfferLogos)
        offers << QString::fromStdString(l.source);
    // Sorted because the vendor logos' order is not fixed by this test.
    vendor.sort();
    EXPECT_EQ(vendor, QStringList({fileUrl(QStringLiteral("Logos/otherProduct.png")),
                                   fileUrl(QStringLiteral("Logos/vendor.png"))}));
    EXPECT_EQ(offers, QStringList{fileUrl(QStringLiteral("Logos/offer.png"))});
}

TEST_F(ProductInfoTest, nothingStoredGivesTheDefaultStruct)
{
    DataManager store;
    // Even a logo of the product does not make a description.
    store.saveLogoInfo(logo("http://cdn.test/l/vendor.png"), QString());

    LogCapture log;
    const kivara::ProductInfo read = store.productInfo();
    // The logo has no image saved, so the whole answer equals a default `ProductInfo`.
    EXPECT_EQ(read, kivara::ProductInfo());
    EXPECT_EQ(read.takeawayState, kivara::TakeawayState::_NO_DATA);
    // A recorded logo alone does not count as a description.
    EXPECT_FALSE(store.hasProductInfo());
    // Before the first run there is nothing to show, which is no fault.
    EXPECT_EQ(log.texts(QtCriticalMsg), QStringList());
    EXPECT_EQ(log.texts(QtWarningMsg), QStringList());
}

TEST_F(ProductInfoTest, productWithoutDescriptionStillShowsItsLogos)
{
    DataManager store;
    storeLogo(store, logo("http://cdn.test/l/vendor.png"), true);
    storeLogo(store, logo("http://cdn.test/l/pending.png"), false);
    storeLogo(store, logo("http://cdn.test/l/offer.png", true, serverTime(-3600), serverTime(3600)), true);
    storeLogo(store, logo("http://cdn.test/l/over.png", true, serverTime(-7200), serverTime(-3600)), true);

    const kivara::ProductInfo read = store.productInfo();
    ASSERT_EQ(read.vendorLogos.size(), 1u);
    // Only the logos with images in place are shown: the pending one and the ended offer are not.
    EXPECT_EQ(QString::fromStdString(read.vendorLogos[0].source), fileUrl(QStringLiteral("Logos/vendor.png")));
    ASSERT_EQ(read.specialOfferLogos.size(), 1u);
    EXPECT_EQ(QString::fromStdString(read.specialOfferLogos[0].source), fileUrl(QStringLiteral("Logos/offer.png")));

    // Apart from the logos the answer is the default struct: no data.
    kivara::ProductInfo withoutLogos = read;
    withoutLogos.vendorLogos.clear();
    withoutLogos.specialOfferLogos.clear();
    // Clearing the logo lists leaves exactly the default struct.
    EXPECT_EQ(withoutLogos, kivara::ProductInfo());
    EXPECT_EQ(read.takeawayState, kivara::TakeawayState::_NO_DATA);
    EXPECT_FALSE(store.hasProductInfo());
}

// An RPC worker keeps the description it read with its connection: each
// answer must still follow every change of the rows made through the store
// (on any connection) and of the codes at once, and the changes made around
// the store (rows, files) once what was kept has aged.
TEST_F(ProductInfoTest, aWorkersAnswerFollowsEveryChange)
{
    DataManager store;
    store.setProductInfo(product(kProduct, "Kettle"));
    storeLogo(store, logo("http://cdn.test/l/vendor.png"), true);

    StoreWorker worker;
    // Reads on the worker's thread and reduces the answer to the name and the number of vendor
    // logos.
    const auto answer = [&] {
        const kivara::ProductInfo read = worker.run([&] { return store.productInfo(); });
        return std::make_pair(read.name, read.vendorLogos.size());
    };
    ASSERT_EQ(answer().first, "Kettle");

    struct Change
    {
        const char *what;
        std::function<void()> change;
        std::string name;
        size_t logos;
        bool aroundTheStore;
    };
    // Applied in order, each from the previous state. A direct UPDATE and the removed image happen
    // around the store. Switching to P-2 leaves no name and no logo, since the stored logo belongs
    // to P-1. Switching back restores "Mug".
    const Change changes[] = {
        {"stored through the store", [&] { store.setProductInfo(product(kProduct, "Teapot")); }, "Teapot", 1, false},
        {"changed outside the store", [] { exec(QStringLiteral("UPDATE productInfo SET name = 'Jug'")); }, "Jug", 1,
         true},
        {"stored on the worker's own connection",
         [&] { worker.run([&] { store.setProductInfo(product(kProduct, "Mug")); return 0; }); }, "Mug", 1, false},
        {"another product", [] { setCodes(QLatin1String(kShowcase), QStringLiteral("P-2")); }, "", 0, false},
        {"the product again", [] { setCodes(QLatin1String(kShowcase), QLatin1String(kProduct)); }, "Mug", 1, false},
        {"the logo's image gone", [&] { ASSERT_TRUE(QFile::remove(dataPath(QStringLiteral("Logos/vendor.png")))); },
         "Mug", 0, true},
        {"the logo stored again", [&] { storeLogo(store, logo("http://cdn.test/l/vendor.png"), true); }, "Mug", 1,
         false},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        // Read now, so that the change meets a kept answer.
        answer();
        c.change();
        const auto expected = std::make_pair(c.name, c.logos);
        if (c.aroundTheStore)
            EXPECT_TRUE(seenOnceKeptReadsAge(answer, expected));
        // After the change, every answer must show it.
        EXPECT_EQ(answer(), expected);
    }
}

// A worker's reads end their snapshot when they answer, also those that
// stop after one row or answer from what was kept: a snapshot held on an
// idle connection would keep the write-ahead log from being checkpointed,
// and it would grow without bound.
TEST_F(ProductInfoTest, aWorkersReadsLeaveNoSnapshotOpen)
{
    DataManager store;
    store.setProductInfo(product(kProduct, "Kettle"));
    storeLogo(store, logo("http://cdn.test/l/vendor.png"), true);

    StoreWorker worker;
    // A second round checks that the first round's reads left no reader behind either.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Read afresh, then answered from what was kept.
        EXPECT_EQ(worker.run([&] { return store.productInfo(); }).name, "Kettle");
        EXPECT_EQ(worker.run([&] { return store.productInfo(); }).name, "Kettle");
        // A no-op UPDATE puts a frame into the write-ahead log, so the checkpoint has something to
        // copy.
        ASSERT_TRUE(exec(QStringLiteral("UPDATE productInfo SET name = name")));
        QSqlQuery checkpoint(QSqlDatabase::database());
        // SQLite returns one row whose first column is 1 if a reader blocked the checkpoint and 0
        // otherwise.
        ASSERT_TRUE(checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) && checkpoint.next());
        EXPECT_EQ(checkpoint.value(0).toInt(), 0) << "a reader still holds the log";
    }
}

// Special offers come and go with the store's clock, also for a worker that
// keeps what it read.
TEST_F(ProductInfoTest, specialOffersFollowTheClock)
{
    DataManager store;
    store.setProductInfo(product(kProduct, "Kettle"));
    // The window is given as wall-clock text without an offset and compared against the pinned
    // clock.
    storeLogo(store, logo("http://cdn.test/l/offer.png", true, "2031-05-20T10:00:00", "2031-05-20T12:00:00"), true);
    StoreWorker worker;

    const QDate day(2031, 5, 20);
    // The bounds are inclusive, so 10:00:00 and 12:00:00 both show the offer. Setting the clock
    // back to 11:00 must show it again after 12:00:01 hid it.
    const std::pair<QTime, size_t> moments[] = {
        {QTime(9, 59, 59), 0}, {QTime(10, 0, 0), 1}, {QTime(12, 0, 0), 1},
        {QTime(12, 0, 1), 0}, {QTime(11, 0, 0), 1}, // the clock set back
    };
    for (const auto &moment : moments) {
        SCOPED_TRACE(moment.first.toString().toStdString());
        setNow(QDateTime(day, moment.first));
        EXPECT_EQ(worker.run([&] { return store.productInfo(); }).specialOfferLogos.size(), moment.second);
        EXPECT_EQ(store.productInfo().specialOfferLogos.size(), moment.second); // main thread
    }
}

TEST_F(ProductInfoTest, descriptionBelongsToItsShowcaseAndProduct)
{
    DataManager store;
    store.setProductInfo(product(kProduct, "Kettle"));
    EXPECT_TRUE(store.hasProductInfo());

    struct Case
    {
        const char *showcase;
        const char *product;
        bool found;
    };
    const Case cases[] = {{"SC-2", kProduct, false}, {kShowcase, "P-2", false}, {kShowcase, kProduct, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.showcase) + "/" + c.product);
        // Written through the settings file, not a store setter; the store must pick up the new
        // codes on its next read.
        setCodes(QLatin1String(c.showcase), QLatin1String(c.product));
        EXPECT_EQ(store.hasProductInfo(), c.found);
        EXPECT_EQ(store.productInfo().name, c.found ? "Kettle" : "");
    }
}

TEST_F(ProductInfoTest, newestDescriptionWinsAlsoWithinOneSecond)
{
    DataManager store;
    store.setProductInfo(product(kProduct, "first"));
    store.setProductInfo(product(kProduct, "second"));
    // Both in the same second, whatever the clock did meanwhile.
    exec(QStringLiteral("UPDATE productInfo SET updatedAt = '2024-05-01 10:00:00'"));
    EXPECT_EQ(store.productInfo().name, "second");
    EXPECT_EQ(rows("productInfo"), 2); // older descriptions stay

    // A newer write after the tie must still win.
    store.setProductInfo(product(kProduct, "third"));
    EXPECT_EQ(store.productInfo().name, "third");
}

TEST_F(ProductInfoTest, emptyDescriptionStoresOneRow)
{
    DataManager store;
    // Empty texts are texts: the NOT NULL columns take them.
    store.setProductInfo(product(kProduct, ""));
    EXPECT_EQ(rows("productInfo"), 1);
    EXPECT_EQ(rows("properties"), 0);
    EXPECT_EQ(rows("herofeatures"), 0);
    EXPECT_TRUE(store.hasProductInfo());
    const kivara::ProductInfo read = store.productInfo();
    EXPECT_EQ(read.takeawayState, kivara::TakeawayState::_NO_DATA); // as the server sent it
    // An empty end is read back as empty text.
    EXPECT_EQ(read.motivationEnd, "");
}

TEST_F(ProductInfoTest, motivationEndIsStoredAsItsOwnWallClockTime)
{
    DataManager store;
    // The offset or Z is dropped and the wall-clock time gets three fraction digits, e.g.
    // "10:20:30" becomes "10:20:30.000". Empty and unparseable texts both read back empty.
    const std::pair<const char *, const char *> cases[] = {
        {"2019-10-01T00:00:00+03:00", "2019-10-01T00:00:00.000"},
        {"2019-10-01T10:20:30.456Z", "2019-10-01T10:20:30.456"},
        {"2019-10-01T10:20:30", "2019-10-01T10:20:30.000"},
        {"", ""},
        {"next week", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        kivara::ProductInfo info = product(kProduct, "Kettle");
        info.motivationEnd = c.first;
        store.setProductInfo(info);
        EXPECT_EQ(store.productInfo().motivationEnd, c.second);
    }
    // The empty and the "next week" cases store NULL.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM productInfo WHERE motivationEnd IS NULL")).toInt(), 2);
}

TEST_F(ProductInfoTest, failedInsertLeavesNoPart)
{
    const std::pair<const char *, const char *> cases[] = {
        {"properties", "setProductInfo[property] query failed"},
        {"herofeatures", "setProductInfo[herofeatures] query failed"},
        {"productInfo", "setProductInfo query failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // Clears the three tables, so each case starts with only the old description below.
        for (const char *table : {"productInfo", "properties", "herofeatures"})
            exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)));
        DataManager store;
        store.setProductInfo(product(kProduct, "old"));
        // Broken only after the old description is stored, so that write succeeds.
        breakInserts(c.first);

        kivara::ProductInfo info = product(kProduct, "new");
        info.properties = {property("Power", "2 kW", "")};
        // One property and one feature make the store attempt an insert into each of the three
        // tables.
        info.features = {feature("hero", "http://cdn.test/i/hero.png", {7})};
        ChangeSignals signalsSeen(&store);
        LogCapture log;
        store.setProductInfo(info);

        // No signal may announce a write that was rolled back.
        EXPECT_EQ(signalsSeen.total(), 0);
        EXPECT_TRUE(log.contains(QtCriticalMsg, {c.second}));
        // Only the old row remains: the old description had no properties or features, so 0 rows
        // means the new ones were rolled back.
        EXPECT_EQ(rows("productInfo"), 1);
        EXPECT_EQ(rows("properties"), 0);
        EXPECT_EQ(rows("herofeatures"), 0);
        EXPECT_EQ(store.productInfo().name, "old");
        // Dropped so the next case's old description can be stored.
        exec(QStringLiteral("DROP TRIGGER broken_%1").arg(QLatin1String(c.first)));
    }
}

} // namespace
