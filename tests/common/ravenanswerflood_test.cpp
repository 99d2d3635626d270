// An answer of the report server sent as fast as loopback goes: the client
// refuses it holding no more than its read buffer, the process stays small,
// and the next report goes through.
#include "tests/common/raventestsupport.h"
#include "tests/common/threadedrawserver.h"

#include <QFile>
#include <QNetworkReply>

#include <atomic>
#include <chrono>
#include <thread>
#include <ostream>

using namespace raventest;

namespace {

// A field of /proc/self/status in KiB, -1 when it is missing.
long ownStatusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Sets VmHWM back to the present VmRSS, so that the peak seen later is the
// peak of what follows.
bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// Far more than the client would ever hold if it stopped reading; sent in
// a few seconds on loopback when nobody reads.
constexpr qint64 FloodBytes = qint64(2) << 30;
// What the process may grow by while it refuses the flood: the answer cap
// and the reply's buffer, Qt's socket buffer and what the allocator keeps.
constexpr long MemoryMarginKb = 8 * 1024;
// How long the client's thread is kept from its event loop.
constexpr int BusyMs = 500;

struct FloodCase
{
    const char *name;
    bool chunked;    // else without a length, to the close
    bool redirected; // on the hop after a redirect (a request of its own)
};

void PrintTo(const FloodCase &floodCase, std::ostream *out)
{
    *out << floodCase.name;
}

class RavenAnswerFlood : public RavenFixture, public ::testing::WithParamInterface<FloodCase>
{
};

TEST_P(RavenAnswerFlood, IsRefusedWithinTheReadBuffer)
{
    const bool chunked = GetParam().chunked;
    const bool redirected = GetParam().redirected;
    std::atomic<int> connections{0};
    std::atomic<qint64> flooded{0};
    std::atomic<bool> flooding{false};
    ThreadedRawServer flooder([&](ThreadedRawServer::Connection &connection) {
        if (connection.readRequest().isEmpty())
            return;
        const int number = connections++;
        if (redirected && number == 0) {
            connection.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: /moved/api/5/store/\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (number == (redirected ? 1 : 0)) {
            connection.send(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
                            + (chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n") + "\r\n");
            flooding = true;
            flooded = connection.flood(FloodBytes, chunked);
        } else {
            connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
                            "Connection: close\r\n\r\n{\"id\":\"1\"}");
        }
    });
    ASSERT_TRUE(flooder.listen());
    makeRaven(dsnAt(flooder.port()));
    QSignalSpy sent(raven.get(), &Raven::eventSent);

    const bool peakReset = resetPeakMemory();
    const long rssBefore = ownStatusKb("VmRSS");
    const long peakBefore = ownStatusKb("VmHWM");
    const QString flooded_id = report(QStringLiteral("flooded"));
    // What a reply holds, whenever the test's thread gets to look.
    qint64 mostHeld = 0;
    bool paused = false;
    const bool answered = waitUntil(
        [&] {
            // The client's thread busy for a while once the answer flows,
            // as a daemon's is while it writes its database or a slow board
            // always is: whatever Qt's network thread reads meanwhile waits
            // for the client, and a fast sender fills it at once.
            if (flooding.load() && !paused) {
                paused = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(BusyMs));
            }
            for (const QNetworkReply *reply : raven->findChildren<QNetworkReply *>())
                mostHeld = qMax(mostHeld, reply->bytesAvailable());
            return sent.count() >= 1;
        },
        120000);
    const long peakAfter = ownStatusKb("VmHWM");
    ASSERT_TRUE(answered);

    EXPECT_EQ(storedFiles(), QStringList{flooded_id});
    EXPECT_EQ(log->textsContaining("Refused the answer of the report server").size(), 1);
    EXPECT_LE(mostHeld, Raven::AnswerReadBufferSize);
    EXPECT_LT(flooded.load(), FloodBytes) << "the client took the whole flood";
    // VmHWM is the process's peak: with the peak reset it is this
    // delivery's, otherwise at least its start is.
    const long growthKb = peakAfter - (peakReset ? rssBefore : peakBefore);
    std::printf("peak growth while refusing the flood: %ld KiB\n", growthKb);
    EXPECT_LE(growthKb, MemoryMarginKb);

    // The client still delivers.
    const QString next = report(QStringLiteral("after the flood"));
    ASSERT_TRUE(waitForEvents(sent, 2, 20000));
    EXPECT_EQ(storedFiles(), QStringList{flooded_id});
    EXPECT_EQ(log->textsContaining("Event sent ").size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Raven, RavenAnswerFlood,
                         ::testing::Values(FloodCase{"chunked", true, false}, FloodCase{"toTheClose", false, false},
                                           FloodCase{"chunkedAfterARedirect", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
