// The default tags that the RPC handler's settings update sets on the
// application's error-report client. RPC workers set them while the
// application may be deleting the client, so the handler must never use a
// client that is gone.
#include "tests/kivod/handlertestenv.h"
#include "tests/kivod/holderapplication.h"
#include "common/report/raven.h"
#include "common/report/ravenholder.h"
#include "kivod/kivoserviceasynchandler.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

kivara::KivaraSettings settingsWithCodes(const std::string &product, const std::string &showcase)
{
    kivara::KivaraSettings settings;
    settings.productCode = product;
    settings.showcaseCode = showcase;
    settings.isMainComputer = true;
    return settings;
}

class ReportTag : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(env.databaseReady()); }
    void TearDown() override { holder().setRaven(nullptr); }

    HandlerTestEnvironment env;
    KivoServiceAsyncHandler handler;
};

TEST_F(ReportTag, settingsUpdateTagsTheApplicationsClient)
{
    Raven client{QString()};
    holder().setRaven(&client);
    handler.updateSettings(settingsWithCodes("P-1", "S-1"));
    handler.updateSettings(settingsWithCodes("P-2", "S-2"));
    const QJsonObject tags = client(Raven::Info, QStringLiteral("check")).tags();
    EXPECT_EQ(tags.value(QStringLiteral("product_code")).toString(), QStringLiteral("P-2"));
    EXPECT_EQ(tags.value(QStringLiteral("showcase_code")).toString(), QStringLiteral("S-2"));
    EXPECT_EQ(tags.value(QStringLiteral("is_main_computer")).toString(), QStringLiteral("1"));
}

// The state of a worker that read the holder's pointer just before the
// application cleared it and deleted the client.
TEST_F(ReportTag, clientThatIsGoneIsLeftAlone)
{
    alignas(Raven) unsigned char storage[sizeof(Raven)];
    Raven *client = new (storage) Raven(QString());
    holder().setRaven(client);
    client->~Raven();
    // What is left where the client was: any use of it writes here.
    std::memset(storage, 0, sizeof(storage));

    handler.updateSettings(settingsWithCodes("P-3", "S-3"));
    EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char byte) { return byte == 0; }));
}

} // namespace

int main(int argc, char **argv)
{
    HolderApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "moc_holderapplication.cpp"
