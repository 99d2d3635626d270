// The manager's POST over a weak uplink (tests/support/shapedlink.h): a
// body that the server keeps taking at the link's pace is sent to its end,
// however much of it waits unseen in the system's send buffer, and one whose
// link dies half way ends within the bounds.
#include "serversync/knetworkaccessmanager.h"
#include "tests/support/logcapture.h"
#include "tests/support/managerundertest.h"
#include "tests/support/shapedlink.h"
#include "tests/support/threadedhttpserver.h"
#include "tests/support/updaterdevice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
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

// A request given up while its body waits in the system's send queue on a
// dead link must not be finished by the system once the link is back: the
// server would take a body whose answer nobody reads (a screen request's
// events, reported again by the next run). Its connection is reset, so the
// queue is dropped; once no connection to the server is left, nothing of
// the body can arrive any more. The body is one the system takes whole at
// once, as a screen request's events are: all of it waits in the system.
TEST_F(OnWeakUplink, GivenUpRequestIsNotDeliveredOnceTheLinkIsBack)
{
    KNetworkAccessManager::setRateFloor(shapedlink::RateWindowMs, shapedlink::floorOf(shapedlink::DyingLinkRate));
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{\"a\":1}"); });
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(shapedlink::shape(server.port(), shapedlink::DyingLinkRate)) << shapedlink::unavailableReason();

    QNetworkReply *reply = manager.postJson(server.url(QStringLiteral("/api/v4/screen/1")),
                                            QByteArray(int(4 * shapedlink::DyingLinkRate), ' '));
    ASSERT_GE(shapedlink::msecsFromDeathToEnd([&] { return manager.hasFinished(reply); }), 0);
    ASSERT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    ASSERT_TRUE(server.requests().isEmpty());

    // Back, and fast: what the system still held would arrive in moments.
    ASSERT_TRUE(shapedlink::shape(server.port(), 16 * 1024 * 1024)) << shapedlink::unavailableReason();
    QElapsedTimer back;
    back.start();
    const bool settled = QTest::qWaitFor(
        [&] { return !server.requests().isEmpty() || shapedlink::connectionsTo(server.port()) == 0; }, 30000);
    std::cout << "[ figures  ] after the give-up and the link back: " << server.requests().size()
              << " complete bodies at the server, " << shapedlink::connectionsTo(server.port())
              << " connections of the client left after " << back.elapsed() << " ms" << std::endl;
    ASSERT_TRUE(settled);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(shapedlink::connectionsTo(server.port()), 0);
}

// A request given up by its time-out while its body waits in the system's
// send queue: the server stopped taking it (its window closed), so nothing
// is in flight, TCP has nothing to retransmit, and only the time-out ends
// the request. Once the server reads again, the system must not deliver
// the rest of the body: its connection was reset.
TEST_F(OnWeakUplink, RequestGivenUpByItsTimeOutIsNotDeliveredOnceTheServerReadsAgain)
{
    // No rate window ends within the test.
    KNetworkAccessManager::setRateFloor(10 * 60 * 1000, 1);
    ThreadedHttpServer::Reading narrow;
    narrow.receiveBuffer = 4096;
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{\"a\":1}"); }, narrow);
    server.holdBodies(true);
    ASSERT_TRUE(server.listen());

    LogCapture log;
    const QByteArray body(32 * 1024, ' ');
    QNetworkReply *reply = manager.postJson(server.url(QStringLiteral("/api/v4/screen/1")), body);
    qint64 handed = 0;
    // The abort reports 0 of 0.
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [&](qint64 sent, qint64) { handed = qMax(handed, sent); });
    ASSERT_TRUE(waitForFinished(reply, 30000));
    ASSERT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    ASSERT_EQ(handed, body.size()) << "the system did not take the whole body";
    EXPECT_EQ(log.textsContaining(QStringLiteral("timed out in")).size(), 1);
    EXPECT_TRUE(log.textsContaining(QStringLiteral("less than")).isEmpty());

    // The give-up settles first (Qt closes the connection on its own
    // thread): a reset connection goes at once, one closed in order stays in
    // FIN-WAIT-1 with the rest queued, for the system to deliver.
    QTest::qWaitFor([&] { return shapedlink::connectionsTo(server.port()) == 0; }, 3000);
    server.holdBodies(false);
    const bool settled = QTest::qWaitFor(
        [&] { return !server.requests().isEmpty() || shapedlink::connectionsTo(server.port()) == 0; }, 30000);
    std::cout << "[ figures  ] after the time-out and the server reading again: " << server.requests().size()
              << " complete bodies at the server" << std::endl;
    ASSERT_TRUE(settled);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(shapedlink::connectionsTo(server.port()), 0);
}

// The rate floor counts each window on its own: a body that started at a
// good rate and falls to a trickle below the floor is ended, however much
// went out before.
TEST_F(OnWeakUplink, BodyThatFallsToATrickleEndsAtTheFloor)
{
    constexpr qint64 rate = 32 * 1024;
    KNetworkAccessManager::setRateFloor(shapedlink::RateWindowMs, shapedlink::floorOf(rate));
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{\"a\":1}"); });
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(shapedlink::shape(server.port(), rate)) << shapedlink::unavailableReason();

    LogCapture log;
    QNetworkReply *reply = manager.postJson(server.url(QStringLiteral("/api/v4/screen/1")), QByteArray(int(10 * rate), ' '));
    // A packet every 0.7 s at a trickle of 2 KiB/s: within the time-out,
    // so only the floor can end it.
    QTimer::singleShot(2500, [] { EXPECT_TRUE(shapedlink::changeRate(2 * 1024)) << shapedlink::unavailableReason(); });
    EXPECT_TRUE(waitForFinished(reply, 15000));
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(log.textsContaining(QStringLiteral("less than")).size(), 1);
    EXPECT_TRUE(log.textsContaining(QStringLiteral("timed out")).isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
}

// What the server acknowledged of a body is progress of the update run as
// the bytes Qt hands over are: a body the system took whole at once keeps
// the run's progress (dataMoved) coming while it leaves.
TEST_F(OnWeakUplink, AcknowledgementsAreProgressOfTheRun)
{
    constexpr qint64 rate = 8 * 1024;
    KNetworkAccessManager::setRateFloor(shapedlink::RateWindowMs, shapedlink::floorOf(rate));
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{\"a\":1}"); });
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(shapedlink::shape(server.port(), rate)) << shapedlink::unavailableReason();

    QElapsedTimer took;
    took.start();
    QNetworkReply *reply = manager.postJson(server.url(QStringLiteral("/api/v4/screen/1")), QByteArray(int(4 * rate), ' '));
    qint64 handedAllAt = -1;
    qint64 headAt = -1;
    QList<qint64> movedAt;
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&](qint64 sent, qint64 total) {
        if (sent == total && total > 0 && handedAllAt < 0)
            handedAllAt = took.elapsed();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        if (headAt < 0)
            headAt = took.elapsed();
    });
    QObject::connect(manager.get(), &KNetworkAccessManager::dataMoved, manager.get(),
                     [&] { movedAt.append(took.elapsed()); });
    ASSERT_TRUE(waitForFinished(reply, 20000));
    ASSERT_EQ(reply->error(), QNetworkReply::NoError);
    ASSERT_GE(handedAllAt, 0);
    ASSERT_GT(headAt, handedAllAt + 2000) << "the system did not hold the body's tail";

    // Between the last byte Qt handed over and the answer: only
    // acknowledgements. One a second at the least.
    const auto whileLeaving = std::count_if(movedAt.cbegin(), movedAt.cend(),
                                            [&](qint64 at) { return at > handedAllAt && at < headAt; });
    EXPECT_GE(whileLeaving, (headAt - handedAllAt) / 1000);
}

// End to end: the screen request of a run carries the events recorded so
// far; the link dies while it is on its way, the run gives it up, the link
// comes back, and the next run reports them again. The server must hold
// every event once: the given-up body is not delivered by the system once
// the link is back.
TEST(UpdateRunOnWeakUplink, EveryEventReachesTheServerOnce)
{
    if (!shapedlink::isAvailable())
        GTEST_SKIP() << shapedlink::unavailableReason();
    constexpr int Events = 300;
    constexpr qint64 Rate = 4 * 1024;
    updatertest::UpdaterDevice device;
    device.answer(updatertest::ScreenAnswer());
    device.schedule(UpdateSlot::Meta);
    for (int content = 1; content <= Events; ++content)
        ASSERT_TRUE(device.store->recordEvent(kivara::EventType::PLAY, content));
    KNetworkAccessManager::setInactivityTimeout(shapedlink::InactivityMs);
    KNetworkAccessManager::setRateFloor(shapedlink::RateWindowMs, shapedlink::floorOf(Rate));
    const quint16 port = device.server.http().port();
    ASSERT_TRUE(shapedlink::shape(port, Rate)) << shapedlink::unavailableReason();

    // The screen request is the run's first; its events take seconds to
    // leave at this rate, and the link dies while they do.
    QTimer::singleShot(shapedlink::DiesAfterMs, [] { EXPECT_TRUE(shapedlink::setUp(false)); });
    const updatertest::UpdateRunRecord cut = device.run();
    ASSERT_TRUE(cut.ended);
    EXPECT_EQ(cut.count("finished"), 0);

    ASSERT_TRUE(shapedlink::shape(port, 16 * 1024 * 1024)) << shapedlink::unavailableReason();
    const auto screenRequests = [&] {
        return device.server.apiRequests(QStringLiteral("/screen/") + QLatin1String(updatertest::kScreen));
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screenRequests().isEmpty() || shapedlink::connectionsTo(port) == 0; },
                                30000));
    const int deliveredAfterTheGiveUp = screenRequests().size();

    const updatertest::UpdateRunRecord next = device.run();
    ASSERT_TRUE(next.ended);
    EXPECT_EQ(next.count("finished"), 1);

    QMap<int, int> reported;
    for (const HttpRequest &request : screenRequests()) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        for (const QJsonValue &value : body.value(QStringLiteral("stats")).toArray()) {
            const QJsonObject stat = value.toObject();
            const int content = stat.value(QStringLiteral("content_id")).toInt();
            // The runs' own events besides.
            if (content >= 1 && content <= Events)
                reported[content] += stat.value(QStringLiteral("event_count")).toInt();
        }
    }
    int twice = 0;
    for (int count : reported)
        twice += count > 1 ? 1 : 0;
    std::cout << "[ figures  ] " << Events << " events: " << deliveredAfterTheGiveUp
              << " screen requests delivered after the give-up, " << reported.size() << " events at the server, "
              << twice << " of them more than once" << std::endl;
    EXPECT_EQ(deliveredAfterTheGiveUp, 0);
    EXPECT_EQ(reported.size(), Events);
    EXPECT_EQ(twice, 0);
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
