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

// An outage of a few seconds while the body leaves: no acknowledgement
// comes until TCP's retransmission after the link is back, later than the
// time-out; the request waits for that retransmission and its answer, and
// the body is sent to its end.
class OutageOnUplink : public OnWeakUplink, public ::testing::WithParamInterface<shapedlink::OutageCase>
{
};

TEST_P(OutageOnUplink, BodyIsSentToItsEndOnceTheLinkComesBack)
{
    const shapedlink::OutageCase &c = GetParam();
    KNetworkAccessManager::setRateFloor(shapedlink::OutageRateWindowMs, shapedlink::outageFloorOf(c.bytesPerSecond));
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{\"a\":1}"); });
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(shapedlink::shape(server.port(), shapedlink::outageLine(c.bytesPerSecond)))
        << shapedlink::unavailableReason();

    LogCapture log;
    QNetworkReply *reply = manager.postJson(server.url(QStringLiteral("/api/v4/screen/1")),
                                            QByteArray(int(c.bodyBytes()), ' '));
    const qint64 afterOutage =
        shapedlink::msecsFromOutageToEnd(c.outageMs, [&] { return manager.hasFinished(reply); }, 90000);
    ASSERT_GE(afterOutage, 0) << "the request did not end, or before the outage";
    std::cout << "[ figures  ] " << c.name << ": the request ended " << afterOutage << " ms after the outage began, "
              << log.textsContaining(QStringLiteral("for TCP's retransmission")).size()
              << " waits for a retransmission" << std::endl;

    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().at(0).bodyBytes, c.bodyBytes());
    EXPECT_TRUE(log.textsContaining(QStringLiteral("less than")).isEmpty());
    EXPECT_TRUE(log.textsContaining(QStringLiteral("timed out")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageOnUplink, ::testing::ValuesIn(shapedlink::outageCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// An outage while an answer arrives over a weak downlink: the server's TCP
// retransmits and backs off, and this side sees silence alone; the answer
// is read to its end.
class OutageOnDownlink : public OnWeakUplink, public ::testing::WithParamInterface<shapedlink::OutageCase>
{
};

TEST_P(OutageOnDownlink, AnswerArrivesToItsEndOnceTheLinkComesBack)
{
    const shapedlink::OutageCase &c = GetParam();
    KNetworkAccessManager::setRateFloor(shapedlink::OutageRateWindowMs, shapedlink::outageFloorOf(c.bytesPerSecond));
    const QByteArray answer = "[" + QByteArray(int(c.bodyBytes()) - 2, ' ') + "]";
    ThreadedHttpServer server([&answer](const Request &) { return Answer::ok(answer); });
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(shapedlink::shape(server.port(), shapedlink::outageLine(c.bytesPerSecond, true)))
        << shapedlink::unavailableReason();

    LogCapture log;
    QNetworkReply *reply = manager->get(QNetworkRequest(server.url(QStringLiteral("/api/v4/screen/1/content"))));
    const qint64 afterOutage =
        shapedlink::msecsFromOutageToEnd(c.outageMs, [&] { return manager.hasFinished(reply); }, 90000);
    ASSERT_GE(afterOutage, 0) << "the request did not end, or before the outage";
    std::cout << "[ figures  ] " << c.name << ": the answer ended " << afterOutage << " ms after the outage began"
              << std::endl;

    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(KNetworkAccessManager::takeAnswer(reply).size(), answer.size());
    EXPECT_TRUE(log.textsContaining(QStringLiteral("less than")).isEmpty());
    EXPECT_TRUE(log.textsContaining(QStringLiteral("timed out")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageOnDownlink, ::testing::ValuesIn(shapedlink::downlinkOutageCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A link that never comes back, with the bounds of the outages: the wait
// for TCP's retransmissions ends with the rate floor, within two windows
// of the link's death, for a body going out and for an answer coming in.
TEST_F(OnWeakUplink, LinkThatStaysDeadEndsWithinTwoRateWindows)
{
    const qint64 rate = 8 * 1024;
    KNetworkAccessManager::setRateFloor(shapedlink::OutageRateWindowMs, shapedlink::outageFloorOf(rate));
    for (const bool downlink : {false, true}) {
        SCOPED_TRACE(downlink ? "an answer" : "a body");
        const QByteArray answer = downlink ? QByteArray(int(20 * rate), ' ') : QByteArray("{}");
        ThreadedHttpServer server([&answer](const Request &) { return Answer::ok(answer); });
        ASSERT_TRUE(server.listen());
        ASSERT_TRUE(shapedlink::shape(server.port(), shapedlink::outageLine(rate, downlink)))
            << shapedlink::unavailableReason();
        const QUrl url = server.url(QStringLiteral("/api/v4/screen/1"));
        QNetworkReply *reply = downlink ? manager->get(QNetworkRequest(url))
                                        : manager.postJson(url, QByteArray(int(20 * rate), ' '));
        const qint64 afterDeath =
            shapedlink::msecsFromOutageToEnd(-1, [&] { return manager.hasFinished(reply); }, 60000);
        ASSERT_GE(afterDeath, 0) << "the request did not end, or before the link died";
        std::cout << "[ figures  ] " << (downlink ? "an answer" : "a body") << " ended " << afterDeath
                  << " ms after the link died" << std::endl;
        EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
        EXPECT_LE(afterDeath, 2 * shapedlink::OutageRateWindowMs + 1000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    return shapedlink::main(argc, argv);
}
