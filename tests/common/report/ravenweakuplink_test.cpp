// Reports over a weak uplink (tests/support/shapedlink.h): a report that the
// server keeps taking at the link's pace is delivered, however much of it
// waits unseen in the system's send buffer, and one whose link dies half way
// ends within the bounds and stays stored.
#include "tests/common/report/raventestsupport.h"
#include "tests/support/shapedlink.h"
#include "tests/support/threadedhttpserver.h"

#include <QElapsedTimer>

#include <iostream>

using namespace raventest;

namespace {

using Answer = ThreadedHttpServer::Answer;
using Request = ThreadedHttpServer::Request;

class RavenOnWeakUplink : public RavenFixture
{
protected:
    void SetUp() override
    {
        if (!shapedlink::isAvailable())
            GTEST_SKIP() << shapedlink::unavailableReason();
        RavenFixture::SetUp();
    }

    // A client of reportServer's, named by host, on a link of
    // bytesPerSecond, with the bounds scaled to the link.
    void makeClientOnLink(const ThreadedHttpServer &reportServer, qint64 bytesPerSecond,
                          const char *host = "127.0.0.1")
    {
        ASSERT_TRUE(shapedlink::shape(reportServer.port(), bytesPerSecond)) << shapedlink::unavailableReason();
        makeRaven(dsnAt(reportServer.port()).replace(QStringLiteral("@127.0.0.1:"),
                                                     QStringLiteral("@%1:").arg(QLatin1String(host))));
        raven->setInactivityTimeout(shapedlink::InactivityMs);
        raven->setRateFloor(shapedlink::RateWindowMs, shapedlink::floorOf(bytesPerSecond));
    }
};

class RavenWeakUplink : public RavenOnWeakUplink, public ::testing::WithParamInterface<shapedlink::Case>
{
};

TEST_P(RavenWeakUplink, ReportIsDelivered)
{
    const shapedlink::Case &c = GetParam();
    ThreadedHttpServer reportServer([](const Request &) { return Answer::ok("{\"id\":\"1\"}", true); });
    ASSERT_TRUE(reportServer.listen());
    makeClientOnLink(reportServer, c.bytesPerSecond, c.host);
    QSignalSpy sent(raven.get(), &Raven::eventSent);

    QElapsedTimer took;
    took.start();
    report(QString(int(c.bodyBytes()), 'x'));
    ASSERT_TRUE(waitForEvents(sent, 1, 4 * c.seconds * 1000 + 10000));
    std::cout << "[ figures  ] " << c.name << ": a report of " << c.bodyBytes() << " bytes of text took "
              << took.elapsed() << " ms" << std::endl;

    const QStringList aborted = log->textsContaining("aborting it");
    EXPECT_TRUE(aborted.isEmpty()) << aborted.join('\n').toStdString();
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_EQ(log->textsContaining("Event sent ").size(), 1);
    ASSERT_EQ(reportServer.requests().size(), 1);
    EXPECT_GT(reportServer.requests().at(0).bodyBytes, c.bodyBytes());
}

INSTANTIATE_TEST_SUITE_P(Rates, RavenWeakUplink, ::testing::ValuesIn(shapedlink::cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The link goes down while a report that would take many seconds leaves:
// nothing is acknowledged any more, the request ends within the time-out
// (or the rate window) after that, and the report stays stored.
TEST_F(RavenOnWeakUplink, LinkThatDiesEndsTheReportWithinTheBounds)
{
    ThreadedHttpServer reportServer([](const Request &) { return Answer::ok("{\"id\":\"1\"}", true); });
    ASSERT_TRUE(reportServer.listen());
    makeClientOnLink(reportServer, shapedlink::DyingLinkRate);
    QSignalSpy sent(raven.get(), &Raven::eventSent);

    const QString id = report(QString(int(shapedlink::DyingLinkBody), 'x'));
    const qint64 afterDeath = shapedlink::msecsFromDeathToEnd([&] { return sent.count() >= 1; });
    ASSERT_GE(afterDeath, 0) << "the report did not end, or before the link died";
    std::cout << "[ figures  ] the report ended " << afterDeath << " ms after the link died" << std::endl;

    EXPECT_EQ(storedFiles(), QStringList{id});
    EXPECT_TRUE(reportServer.requests().isEmpty());
    EXPECT_LE(afterDeath, shapedlink::EndsAfterDeathWithinMs);
}

// A report given up while it waits in the system's send queue on a dead
// link stays stored, to be sent again; the system must not deliver it once
// the link is back, or the server would hold it twice. The report is one
// the system takes whole at once.
TEST_F(RavenOnWeakUplink, GivenUpReportIsNotDeliveredOnceTheLinkIsBack)
{
    ThreadedHttpServer reportServer([](const Request &) { return Answer::ok("{\"id\":\"1\"}", true); });
    ASSERT_TRUE(reportServer.listen());
    makeClientOnLink(reportServer, shapedlink::DyingLinkRate);
    QSignalSpy sent(raven.get(), &Raven::eventSent);

    const QString id = report(QString(int(4 * shapedlink::DyingLinkRate), 'x'));
    ASSERT_GE(shapedlink::msecsFromDeathToEnd([&] { return sent.count() >= 1; }), 0);
    ASSERT_EQ(storedFiles(), QStringList{id});

    ASSERT_TRUE(shapedlink::shape(reportServer.port(), 16 * 1024 * 1024)) << shapedlink::unavailableReason();
    const bool settled = QTest::qWaitFor(
        [&] { return !reportServer.requests().isEmpty() || shapedlink::connectionsTo(reportServer.port()) == 0; },
        30000);
    std::cout << "[ figures  ] after the give-up and the link back: " << reportServer.requests().size()
              << " complete reports at the server" << std::endl;
    ASSERT_TRUE(settled);
    EXPECT_TRUE(reportServer.requests().isEmpty());
    EXPECT_EQ(storedFiles(), QStringList{id});
}

// A report given up by its time-out while it waits in the system's send
// queue: the server stopped taking it (its window closed), so nothing is
// in flight, TCP has nothing to retransmit, and only the time-out ends the
// request. It stays stored; once the server reads again, the system must
// not deliver the rest of it, or the server would hold it twice.
TEST_F(RavenOnWeakUplink, ReportGivenUpByItsTimeOutIsNotDeliveredOnceTheServerReadsAgain)
{
    ThreadedHttpServer::Reading narrow;
    narrow.receiveBuffer = 4096;
    ThreadedHttpServer reportServer([](const Request &) { return Answer::ok("{\"id\":\"1\"}", true); }, narrow);
    reportServer.holdBodies(true);
    ASSERT_TRUE(reportServer.listen());
    makeRaven(dsnAt(reportServer.port()));
    raven->setInactivityTimeout(shapedlink::InactivityMs);
    // No rate window ends within the test.
    raven->setRateFloor(10 * 60 * 1000, 1);
    QSignalSpy sent(raven.get(), &Raven::eventSent);

    const QString id = report(QString(32 * 1024, 'x'));
    ASSERT_TRUE(waitForEvents(sent, 1, 30000));
    ASSERT_EQ(storedFiles(), QStringList{id});
    EXPECT_EQ(log->textsContaining("moved nothing for").size(), 1);
    EXPECT_TRUE(log->textsContaining("less than").isEmpty());

    // The give-up settles first (Qt closes the connection on its own
    // thread): a reset connection goes at once, one closed in order stays in
    // FIN-WAIT-1 with the rest queued, for the system to deliver.
    QTest::qWaitFor([&] { return shapedlink::connectionsTo(reportServer.port()) == 0; }, 3000);
    reportServer.holdBodies(false);
    const bool settled = QTest::qWaitFor(
        [&] { return !reportServer.requests().isEmpty() || shapedlink::connectionsTo(reportServer.port()) == 0; },
        30000);
    std::cout << "[ figures  ] after the time-out and the server reading again: " << reportServer.requests().size()
              << " complete reports at the server" << std::endl;
    ASSERT_TRUE(settled);
    EXPECT_TRUE(reportServer.requests().isEmpty());
    EXPECT_EQ(storedFiles(), QStringList{id});
}

// A report still on its way when the client goes (the application's exit)
// is stored, to be sent by the next process; what the system still queues
// of it must not reach the server after that, or the server would hold it
// twice. The link keeps moving, slower than the exit waits for: only the
// exit gives the report up. The report is one the system takes whole at
// once.
TEST_F(RavenOnWeakUplink, ReportUnansweredAtExitIsNotDeliveredLater)
{
    constexpr qint64 rate = 4 * 1024;
    ThreadedHttpServer reportServer([](const Request &) { return Answer::ok("{\"id\":\"1\"}", true); });
    ASSERT_TRUE(reportServer.listen());
    makeClientOnLink(reportServer, rate);
    // A packet leaves every 0.4 s: the time-out never comes, and the exit
    // waits four of them, half of what the report takes to leave.
    raven->setInactivityTimeout(1000);
    ASSERT_LT(raven->shutdownWaitLimit(), 8 * 1000 / 2 + 1000);

    const QString id = report(QString(int(8 * rate), 'x'));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shapedlink::connectionsTo(reportServer.port()) > 0; }, 5000));
    raven.reset();
    EXPECT_EQ(storedFiles(), QStringList{id});
    const QStringList aborted = log->textsContaining("aborting it");
    EXPECT_TRUE(aborted.isEmpty()) << aborted.join('\n').toStdString();
    ASSERT_TRUE(reportServer.requests().isEmpty()) << "the report left before the exit";
    // The give-up settles first (Qt closes the connection on its own
    // thread): a reset connection goes at once, one closed in order stays in
    // FIN-WAIT-1 with the rest queued, for the system to deliver.
    QTest::qWaitFor([&] { return shapedlink::connectionsTo(reportServer.port()) == 0; }, 3000);

    ASSERT_TRUE(shapedlink::shape(reportServer.port(), 16 * 1024 * 1024)) << shapedlink::unavailableReason();
    const bool settled = QTest::qWaitFor(
        [&] { return !reportServer.requests().isEmpty() || shapedlink::connectionsTo(reportServer.port()) == 0; },
        30000);
    std::cout << "[ figures  ] after the exit and the link back: " << reportServer.requests().size()
              << " complete reports at the server" << std::endl;
    ASSERT_TRUE(settled);
    EXPECT_TRUE(reportServer.requests().isEmpty());
    EXPECT_EQ(storedFiles(), QStringList{id});
}

// An outage of a few seconds while a report leaves: no acknowledgement
// comes until TCP's retransmission after the link is back, later than the
// time-out; the report waits for it and is delivered.
class RavenOutageOnUplink : public RavenOnWeakUplink, public ::testing::WithParamInterface<shapedlink::OutageCase>
{
};

TEST_P(RavenOutageOnUplink, ReportIsDeliveredOnceTheLinkComesBack)
{
    const shapedlink::OutageCase &c = GetParam();
    ThreadedHttpServer reportServer([](const Request &) { return Answer::ok("{\"id\":\"1\"}", true); });
    ASSERT_TRUE(reportServer.listen());
    ASSERT_TRUE(shapedlink::shape(reportServer.port(), shapedlink::outageLine(c.bytesPerSecond)))
        << shapedlink::unavailableReason();
    makeRaven(dsnAt(reportServer.port()));
    raven->setInactivityTimeout(shapedlink::InactivityMs);
    raven->setRateFloor(shapedlink::OutageRateWindowMs, shapedlink::outageFloorOf(c.bytesPerSecond));
    QSignalSpy sent(raven.get(), &Raven::eventSent);

    report(QString(int(c.bodyBytes()), 'x'));
    const qint64 afterOutage = shapedlink::msecsFromOutageToEnd(c.outageMs, [&] { return sent.count() >= 1; }, 90000);
    ASSERT_GE(afterOutage, 0) << "the report did not end, or before the outage";
    std::cout << "[ figures  ] " << c.name << ": the report ended " << afterOutage << " ms after the outage began"
              << std::endl;

    const QStringList aborted = log->textsContaining("aborting it");
    EXPECT_TRUE(aborted.isEmpty()) << aborted.join('\n').toStdString();
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_EQ(log->textsContaining("Event sent ").size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Outages, RavenOutageOnUplink, ::testing::ValuesIn(shapedlink::outageCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A link that never comes back: the wait for TCP's retransmissions ends
// with the rate floor, within two windows of the link's death, and the
// report stays stored.
TEST_F(RavenOnWeakUplink, LinkThatStaysDeadEndsTheReportWithinTwoRateWindows)
{
    const qint64 rate = 8 * 1024;
    ThreadedHttpServer reportServer([](const Request &) { return Answer::ok("{\"id\":\"1\"}", true); });
    ASSERT_TRUE(reportServer.listen());
    ASSERT_TRUE(shapedlink::shape(reportServer.port(), shapedlink::outageLine(rate))) << shapedlink::unavailableReason();
    makeRaven(dsnAt(reportServer.port()));
    raven->setInactivityTimeout(shapedlink::InactivityMs);
    raven->setRateFloor(shapedlink::OutageRateWindowMs, shapedlink::outageFloorOf(rate));
    QSignalSpy sent(raven.get(), &Raven::eventSent);

    const QString id = report(QString(int(20 * rate), 'x'));
    const qint64 afterDeath = shapedlink::msecsFromOutageToEnd(-1, [&] { return sent.count() >= 1; }, 60000);
    ASSERT_GE(afterDeath, 0) << "the report did not end, or before the link died";
    std::cout << "[ figures  ] the report ended " << afterDeath << " ms after the link died" << std::endl;

    EXPECT_EQ(storedFiles(), QStringList{id});
    EXPECT_LE(afterDeath, 2 * shapedlink::OutageRateWindowMs + 1000);
}

} // namespace

int main(int argc, char **argv)
{
    return shapedlink::main(argc, argv);
}
