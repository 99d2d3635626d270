// The manager's POST over a weak uplink (tests/support/shapedlink.h): a
// body that the server keeps taking at the link's pace is sent to its end,
// however much of it waits unseen in the system's send buffer, and one whose
// link dies half way ends within the bounds.
#include "serversync/knetworkaccessmanager.h"
#include "tests/support/logcapture.h"
#include "tests/support/managerundertest.h"
#include "tests/support/shapedlink.h"
#include "tests/support/threadedhttpserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <iostream>

namespace {

using Answer = ThreadedHttpServer::Answer;
using Request = ThreadedHttpServer::Request;

class OnWeakUplink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!shapedlink::isAvailable())
            GTEST_SKIP() << shapedlink::unavailableReason();
        KNetworkAccessManager::setInactivityTimeout(shapedlink::InactivityMs);
    }

    // Spins the event loop until reply finished or waitMs passed.
    bool waitForFinished(QNetworkReply *reply, int waitMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (!manager.hasFinished(reply) && waited.elapsed() < waitMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return manager.hasFinished(reply);
    }

    ManagerUnderTest manager;
};

class WeakUplink : public OnWeakUplink, public ::testing::WithParamInterface<shapedlink::Case>
{
};

TEST_P(WeakUplink, BodyIsSentToItsEnd)
{
    const shapedlink::Case &c = GetParam();
    KNetworkAccessManager::setRateFloor(shapedlink::RateWindowMs, shapedlink::floorOf(c.bytesPerSecond));
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{\"a\":1}"); });
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(shapedlink::shape(server.port(), c.bytesPerSecond)) << shapedlink::unavailableReason();

    LogCapture log;
    QElapsedTimer took;
    took.start();
    QUrl url = server.url(QStringLiteral("/api/v4/screen/1"));
    url.setHost(QString::fromLatin1(c.host));
    QNetworkReply *reply = manager.postJson(url, QByteArray(int(c.bodyBytes()), ' '));
    qint64 handedAllAt = -1;
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&](qint64 sent, qint64 total) {
        if (sent == total && handedAllAt < 0)
            handedAllAt = took.elapsed();
    });
    ASSERT_TRUE(waitForFinished(reply, 4 * c.seconds * 1000 + 10000));
    std::cout << "[ figures  ] " << c.name << ": " << c.bodyBytes() << " bytes, the system took the last at "
              << handedAllAt << " ms, the request ended after " << took.elapsed() << " ms" << std::endl;

    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(KNetworkAccessManager::takeAnswer(reply), QByteArray("{\"a\":1}"));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().at(0).bodyBytes, c.bodyBytes());
    EXPECT_TRUE(log.textsContaining(QStringLiteral("less than")).isEmpty());
    EXPECT_TRUE(log.textsContaining(QStringLiteral("timed out")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rates, WeakUplink, ::testing::ValuesIn(shapedlink::cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The link goes down while a body that would take many seconds leaves: no
// byte is acknowledged any more, and the request ends within the time-out
// (or the rate window) after that.
TEST_F(OnWeakUplink, LinkThatDiesEndsTheRequestWithinTheBounds)
{
    KNetworkAccessManager::setRateFloor(shapedlink::RateWindowMs, shapedlink::floorOf(shapedlink::DyingLinkRate));
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{\"a\":1}"); });
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(shapedlink::shape(server.port(), shapedlink::DyingLinkRate)) << shapedlink::unavailableReason();

    QNetworkReply *reply = manager.postJson(server.url(QStringLiteral("/api/v4/screen/1")),
                                            QByteArray(int(shapedlink::DyingLinkBody), ' '));
    const qint64 afterDeath = shapedlink::msecsFromDeathToEnd([&] { return manager.hasFinished(reply); });
    ASSERT_GE(afterDeath, 0) << "the request did not end, or before the link died";
    std::cout << "[ figures  ] the request ended " << afterDeath << " ms after the link died" << std::endl;

    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_LE(afterDeath, shapedlink::EndsAfterDeathWithinMs);
}

} // namespace

int main(int argc, char **argv)
{
    return shapedlink::main(argc, argv);
}
