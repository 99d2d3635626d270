// An answer of the report server sent as fast as loopback goes: the client
// refuses it holding no more than its read buffer, the process stays small,
// and the next report goes through.
#include "tests/common/report/raventestsupport.h"
#include "tests/support/processmemory.h"
#include "tests/support/threadedhttpserver.h"

#include <QFile>
#include <QNetworkReply>
#include <QSet>

#include <atomic>
#include <chrono>
#include <thread>
#include <ostream>

using namespace raventest;

namespace {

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
// What the process may grow by while it refuses the flood: the answer cap,
// the reply's buffer, what Qt's network thread reads ahead and what the
// allocator keeps, some 300 KiB; a chunked answer adds a chunk, which Qt's
// network thread reads whole while the socket has bytes (1 MiB here).
constexpr long MemoryMarginKb = 1024;
constexpr long ChunkKb = 1024;
// How long the client's thread is kept from its event loop.
constexpr int BusyMs = 500;

using Answer = ThreadedHttpServer::Answer;
using Request = ThreadedHttpServer::Request;

// The most the client keeps in a reply, the 16 KiB it promises.
constexpr qint64 HeldAtMost = 16 * 1024;

// What each reply of the client held whenever a piece of its answer came,
// seen before the client read it: the client reads at every readyRead, so
// what a reply holds between two events is nothing, and what Qt handed it
// at once is what its read buffer let through. The reply's first child
// (the keeper of its read buffer, made as soon as the reply is) is the
// first moment it is known, before the client connects to it, so that the
// look comes first.
class ArrivalSampler : public QObject
{
public:
    ArrivalSampler() { QCoreApplication::instance()->installEventFilter(this); }
    ~ArrivalSampler() override { QCoreApplication::instance()->removeEventFilter(this); }

    qint64 most() const { return m_most; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::ChildAdded)
            return false;
        auto *reply = qobject_cast<QNetworkReply *>(watched);
        if (!reply || m_watched.contains(reply))
            return false;
        m_watched.insert(reply);
        connect(reply, &QObject::destroyed, this, [this, reply] { m_watched.remove(reply); });
        connect(reply, &QIODevice::readyRead, this, [this, reply] { m_most = qMax(m_most, reply->bytesAvailable()); });
        return false;
    }

private:
    QSet<QObject *> m_watched;
    qint64 m_most = 0;
};

// How the flood's body is framed.
enum class Framing {
    ToTheClose, // raw bytes; the close ends the body
    Chunks,     // chunks of ThreadedHttpServer::BlockSize each
};

struct FloodCase
{
    const char *name;
    Framing framing;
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
    const Framing framing = GetParam().framing;
    const bool redirected = GetParam().redirected;
    // The first report is delivered, so that what the client sets up once
    // (Qt's network thread, its connection) is in place before the flood;
    // then the flood, after a redirect in one case; then deliveries again.
    const int floodRequest = redirected ? 2 : 1;
    std::atomic<int> requests{0};
    std::atomic<bool> flooding{false};
    // Every answer ends its connection, so that each report comes on a
    // connection of its own, the flood's too.
    ThreadedHttpServer flooder([&](const Request &) {
        const int number = requests++;
        if (number == floodRequest - 1 && redirected)
            return Answer::redirect("/moved/api/5/store/", "307 Temporary Redirect");
        if (number == floodRequest) {
            flooding = true;
            return framing == Framing::ToTheClose ? Answer::endlessToTheClose() : Answer::endlessChunked();
        }
        return Answer::ok("{\"id\":\"1\"}", true);
    });
    flooder.setLimit(FloodBytes);
    ASSERT_TRUE(flooder.listen());
    makeRaven(dsnAt(flooder.port()));
    QSignalSpy sent(raven.get(), &Raven::eventSent);
    report(QStringLiteral("before the flood"));
    ASSERT_TRUE(waitForEvents(sent, 1));
    ASSERT_TRUE(storedFiles().isEmpty());

    const bool peakReset = resetPeakMemory();
    const long rssBefore = ownStatusKb("VmRSS");
    const long peakBefore = ownStatusKb("VmHWM");
    const long anonBefore = ownStatusKb("RssAnon");
    std::atomic<long> anonPeak{anonBefore};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            anonPeak = qMax(anonPeak.load(), ownStatusKb("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ArrivalSampler held;
    const QString floodedId = report(QStringLiteral("flooded"));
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
            return sent.count() >= 2;
        },
        120000);
    const long peakAfter = ownStatusKb("VmHWM");
    sampling = false;
    sampler.join();
    ASSERT_TRUE(answered);

    EXPECT_EQ(storedFiles(), QStringList{floodedId});
    EXPECT_EQ(log->textsContaining("Refused the answer of the report server").size(), 1);
    EXPECT_GT(held.most(), 0) << "no piece of the answer was seen arriving";
    EXPECT_LE(held.most(), HeldAtMost);
    EXPECT_LT(flooder.bytesSent(), FloodBytes) << "the client took the whole flood";
    // VmHWM is the process's peak, code pages included: with the peak reset
    // it is this delivery's, otherwise at least its start is.
    const long peakGrowthKb = peakAfter - (peakReset ? rssBefore : peakBefore);
    const long anonGrowthKb = anonPeak.load() - anonBefore;
    std::printf("while refusing the flood: VmHWM grew by %ld KiB, RssAnon by at most %ld KiB, a reply held at "
                "most %lld bytes\n",
                peakGrowthKb, anonGrowthKb, static_cast<long long>(held.most()));
    const long marginKb = MemoryMarginKb + (framing == Framing::ToTheClose ? 0 : ChunkKb);
    // Under AddressSanitizer the process's figures are the sanitizer's; what
    // a reply holds still tells.
    if (kAnonymousMemoryTellsHoldings) {
        EXPECT_LE(peakGrowthKb, marginKb);
        EXPECT_LE(anonGrowthKb, marginKb);
    }

    // The client still delivers.
    report(QStringLiteral("after the flood"));
    ASSERT_TRUE(waitForEvents(sent, 3, 20000));
    EXPECT_EQ(storedFiles(), QStringList{floodedId});
    EXPECT_EQ(log->textsContaining("Event sent ").size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Raven, RavenAnswerFlood,
                         ::testing::Values(FloodCase{"chunked", Framing::Chunks, false},
                                           FloodCase{"toTheClose", Framing::ToTheClose, false},
                                           FloodCase{"chunkedAfterARedirect", Framing::Chunks, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
