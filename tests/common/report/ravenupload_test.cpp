// A report that takes several inactivity time-outs to leave: the bytes the
// server takes are progress, for the inactivity time-out and for the rate
// floor, though nothing comes back until the whole report is in.
#include "tests/common/report/raventestsupport.h"
#include "tests/support/threadedhttpserver.h"

using namespace raventest;

namespace {

constexpr int Inactivity = 1000; // ms
// Over a window, a tenth of what the server takes.
constexpr int RateWindow = Inactivity;
constexpr qint64 MinimumRate = 8 * 1024;
// The server takes at most a piece every 20 ms through a receive buffer of
// 4 KiB (set before listen) and Ethernet-sized segments: some 130 KB/s,
// which the client sees as 32 KiB taken every quarter of a second or so.
// Its first SlowBytes take some six inactivity time-outs; the rest, and
// what the client's system holds of it, it takes as fast as it comes, so
// that the answer follows the last byte at once.
constexpr int ReadPiece = 16 * 1024;
constexpr int ReadEveryMs = 20;
constexpr int ServerReceiveBuffer = 4096;
constexpr int ServerSegment = 1400;
constexpr qint64 SlowBytes = 768 * 1024;
constexpr int ReportText = 1024 * 1024;

class RavenUploadTest : public RavenFixture
{
};

TEST_F(RavenUploadTest, SlowlyReadReportIsDelivered)
{
    ThreadedHttpServer::Reading reading;
    reading.slowBytes = SlowBytes;
    reading.pieceSize = ReadPiece;
    reading.pauseMs = ReadEveryMs;
    reading.receiveBuffer = ServerReceiveBuffer;
    reading.maxSegment = ServerSegment;
    ThreadedHttpServer slowReader(
        [](const ThreadedHttpServer::Request &) { return ThreadedHttpServer::Answer::ok("{\"id\":\"1\"}", true); },
        reading);
    ASSERT_TRUE(slowReader.listen());
    makeRaven(dsnAt(slowReader.port()));
    raven->setInactivityTimeout(Inactivity);
    raven->setRateFloor(RateWindow, MinimumRate);
    QSignalSpy sent(raven.get(), &Raven::eventSent);

    report(QString(ReportText, 'x'));
    ASSERT_TRUE(waitForEvents(sent, 1, 120000));
    EXPECT_TRUE(storedFiles().isEmpty());
    const QStringList aborted = log->textsContaining("aborting it");
    EXPECT_TRUE(aborted.isEmpty()) << aborted.join('\n').toStdString();
    EXPECT_EQ(log->textsContaining("Event sent ").size(), 1);
}

} // namespace
