// The query items of the server requests as they arrive at the server: texts
// with "%" and "+" keep their characters, and "upd_type"/"upd_cause" name
// the slot that the run was started for.

#include "tests/support/localhttpserver.h"
#include "tests/support/testenvironment.h"

#include "connectivity/connectivitymanager.h"
#include "serversync/kivaraapi.h"
#include "serversync/knetworkaccessmanager.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QDateTime>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

// A device with its own store and settings whose client asks the local
// server for the screen once.
class QueryDevice
{
public:
    QueryDevice(const QString &apiRoot, const QString &productCode, const QString &showcaseCode)
    {
        EXPECT_TRUE(env.openDefaultDatabase(run_migrations));
        env.setEnv("KIVOD_CONNECTIVITY", QStringLiteral("test"));
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"), apiRoot);
        settings.setValue(QStringLiteral("apiToken"), QStringLiteral("token-q"));
        settings.setValue(QStringLiteral("productCode"), productCode);
        settings.setValue(QStringLiteral("showcaseCode"), showcaseCode);
        settings.sync();
        store = std::make_unique<DataManager>();
    }

    ~QueryDevice()
    {
        manager.reset();
        store.reset();
    }

    // The query of the one screen request, as the server received it.
    bool askForScreen(LocalHttpServer &server, HttpRequest *received)
    {
        manager = std::make_unique<KNetworkAccessManager>();
        auto *api = new KivaraApi(manager.get());
        QSignalSpy finished(manager.get(), &QNetworkAccessManager::finished);
        api->getScreenInfo(QStringLiteral("S-1"));
        if (!QTest::qWaitFor([&] { return finished.count() > 0; }, 10000) || server.requestCount() != 1)
            return false;
        *received = server.request(0);
        return true;
    }

    TestEnvironment env;
    std::unique_ptr<DataManager> store;
    std::unique_ptr<KNetworkAccessManager> manager;
};

class KivaraApiQueryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qRegisterMetaType<QNetworkReply *>();
        ASSERT_TRUE(server.listen());
        server.setDefaultResponse(HttpResponse::ok("{}"));
    }

    QString apiRoot() const { return server.url(QStringLiteral("/api/v4")).toString(); }

    LocalHttpServer server;
};

// The raw text of one item of a query as sent, "" when it is missing.
QByteArray rawItem(const QByteArray &target, const QByteArray &key)
{
    const int start = target.indexOf('?');
    if (start < 0)
        return QByteArray();
    for (const QByteArray &item : target.mid(start + 1).split('&')) {
        if (item.startsWith(key + '='))
            return item.mid(key.size() + 1);
    }
    return QByteArray();
}

} // namespace

TEST_F(KivaraApiQueryTest, PercentAndPlusArriveAsTheDeviceHasThem)
{
    // Codes are whatever the settings hold; a server reads "+" as a blank and
    // "%41" as "A" unless they are encoded.
    const QString product = QStringLiteral("50%41+off 2");
    const QString showcase = QStringLiteral("7+%");
    QueryDevice device(apiRoot(), product, showcase);
    HttpRequest received;
    ASSERT_TRUE(device.askForScreen(server, &received));

    const QUrlQuery query = received.query();
    EXPECT_EQ(query.queryItemValue(QStringLiteral("c"), QUrl::FullyDecoded), product);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("channel"), QUrl::FullyDecoded), QStringLiteral("s") + showcase);
    // A literal "+" would be a blank to the server.
    EXPECT_EQ(rawItem(received.target, "c"), QByteArray("50%2541%2Boff%202"));
    EXPECT_EQ(rawItem(received.target, "channel"), QByteArray("s7%2B%25"));
}

namespace {

struct SlotCase
{
    const char *name;
    // Makes the store's scheduled slot what the case needs.
    std::function<void(DataManager &)> schedule;
    QByteArray updType;
    QByteArray updCause;
};

void PrintTo(const SlotCase &c, std::ostream *out)
{
    *out << c.name;
}

void serverSlot(DataManager &store, UpdateSlot::Type type, int group)
{
    store.saveUpdateSchedule({UpdateSlot(QDateTime::currentDateTime().addSecs(3600), type, group, -1)});
    QSettings settings;
    settings.setValue(QStringLiteral("debugReloadUpdateSlot"), true);
    settings.sync();
}

class UpdateSlotItemsTest : public KivaraApiQueryTest, public ::testing::WithParamInterface<SlotCase>
{
};

} // namespace

TEST_P(UpdateSlotItemsTest, NameTheSlotOfTheRun)
{
    const SlotCase &c = GetParam();
    QueryDevice device(apiRoot(), QStringLiteral("P-1"), QStringLiteral("17"));
    c.schedule(*device.store);
    HttpRequest received;
    ASSERT_TRUE(device.askForScreen(server, &received));

    EXPECT_EQ(rawItem(received.target, "upd_type"), c.updType);
    EXPECT_EQ(rawItem(received.target, "upd_cause"), c.updCause);
    // They come last, in this order.
    EXPECT_TRUE(received.target.endsWith("&upd_type=" + c.updType + "&upd_cause=" + c.updCause)) << received.target.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Slots, UpdateSlotItemsTest,
    ::testing::Values(
        // A run in progress keeps the slot it started with; a store that
        // never had one has none.
        SlotCase{"InvalidSlot", [](DataManager &store) { store.setUpdating(true); }, "f", "i"},
        SlotCase{"ServerMetaSlot", [](DataManager &store) { serverSlot(store, UpdateSlot::Meta, 3); }, "m", "s"},
        SlotCase{"ServerFullSlot", [](DataManager &store) { serverSlot(store, UpdateSlot::Full, 2); }, "f", "s"},
        SlotCase{"ManualFullSlot",
                 [](DataManager &store) { store.rescheduleUpdate(UpdateScheduler::UpdateRequested); }, "f", "m"}),
    [](const ::testing::TestParamInfo<SlotCase> &info) { return std::string(info.param.name); });
