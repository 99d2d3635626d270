// Request heads that no client should send, as a network scanner sends them:
// each is answered 400 or closed, and the server goes on serving.

#include "tests/serversync/fileserver/fileserverfixture.h"
#include "tests/support/logcapture.h"
#include "tests/support/rawexchange.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "serversync/fileserver/maincomputerservice.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QSettings>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

::testing::Environment *const settingsEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramTestEnvironment);

class MalformedHeadTest : public FileServerFixture
{
protected:
    void SetUp() override
    {
        // The base setup can fail fatally; returning here stops the clip from being written into a
        // fixture that was never set up.
        FileServerFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(writeFile(m_content + "/101.m4v", m_clip));
    }

    // A good GET, after whatever came before it.
    void expectServed(quint16 port)
    {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send("GET /101.m4v HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The clip is 12 bytes repeated 50 times, so 600 bytes; received() holds the response head
        // too, so only its end is compared with the clip.
        EXPECT_EQ(client.waitForEnd(), RawClient::End::Orderly);
        EXPECT_EQ(client.status(), 200);
        EXPECT_TRUE(client.received().endsWith(m_clip));
    }

    const QByteArray m_clip = QByteArray("video bytes ").repeated(50);
};

struct MalformedCase
{
    const char *name;
    QByteArray head;
};

// gtest prints a parameter with this function, so a failing case shows its name rather than the
// raw bytes of its head.
void PrintTo(const MalformedCase &c, std::ostream *out)
{
    *out << c.name;
}

class MalformedHeads : public MalformedHeadTest, public ::testing::WithParamInterface<MalformedCase>
{
};

// The whole request is a head that cannot be parsed: the answer is 400, the
// connection ends in order, the refusal is logged, and the next GET is served.
TEST_P(MalformedHeads, AreAnswered400)
{
    const auto service = startService();
    const quint16 port = listeningPort(*service);
    LogCapture messages;

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(GetParam().head);
    EXPECT_EQ(client.waitForEnd(), RawClient::End::Orderly) << endName(client.end());
    EXPECT_EQ(client.status(), 400) << client.received().left(200).constData();
    EXPECT_TRUE(client.hasWholeHead());
    // One refusal, one line, and of the right kind.
    EXPECT_EQ(messages.count(QtWarningMsg, "FileServer refused a malformed request head"), 1);
    // A short malformed head must be refused as malformed, not counted against the size bound.
    EXPECT_FALSE(messages.contains(QtWarningMsg, "FileServer refused an oversized request head"));
    expectServed(port);
}

// The naming lambda gives each instance its case name, so every name here must be unique and a
// valid test name; the ControlBytes head passes its length, 12, because it holds NUL bytes that
// would end a plain C string.
INSTANTIATE_TEST_SUITE_P(
    FileServer, MalformedHeads,
    ::testing::Values(MalformedCase{"NoVersion", "GET /101.m4v\r\n\r\n"},
                      MalformedCase{"NoVersionTrailingBlank", "GET /101.m4v \r\n\r\n"},
                      MalformedCase{"MethodAlone", "GET\r\n\r\n"},
                      MalformedCase{"MethodAndSlash", "GET / \r\n\r\n"},
                      MalformedCase{"OneLetter", "X\r\n\r\n"},
                      MalformedCase{"BlankLineAlone", "\r\n\r\n"},
                      MalformedCase{"HeadWithoutVersion", "HEAD /101.m4v\r\n\r\n"},
                      MalformedCase{"HeaderLineWithoutColon",
                                    "GET /101.m4v HTTP/1.1\r\nHost: 127.0.0.1\r\nBad header line\r\n\r\n"},
                      MalformedCase{"UnknownVersion", "GET /101.m4v HTTP/2.0\r\n\r\n"},
                      MalformedCase{"FourWords", "GET /101.m4v HTTP/1.1 more\r\n\r\n"},
                      MalformedCase{"DoubleBlank", "GET  /101.m4v HTTP/1.1\r\n\r\n"},
                      MalformedCase{"ControlBytes", QByteArray("\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n", 12)}),
    [](const ::testing::TestParamInfo<MalformedCase> &info) { return std::string(info.param.name); });

// Random heads: random bytes, and good heads cut or changed at random
// places. Runs for a bounded time with several clients at once, each from a
// loopback address of its own; every connection must end, every answer be
// one the server gives, and the server must serve a good GET afterwards.
// KIVOD_FUZZ_SEED replays a run.
TEST_F(MalformedHeadTest, RandomHeadsLeaveTheServerServing)
{
    // The run stops at MaxHeads heads or after RunMs, whichever comes first; InFlight slots run at
    // once, and clients cycle through SourceAddresses loopback addresses.
    constexpr int MaxHeads = 8000;
    constexpr int RunMs = 4000;
    constexpr int InFlight = 8;
    constexpr int SourceAddresses = 200;

    // A bad KIVOD_FUZZ_SEED parses as 0 under strtoul; the seed is printed and recorded either
    // way, so any run can be replayed.
    quint32 seed = QRandomGenerator::global()->generate();
    if (const char *given = std::getenv("KIVOD_FUZZ_SEED"))
        seed = quint32(std::strtoul(given, nullptr, 10));
    std::cout << "random heads with KIVOD_FUZZ_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    QRandomGenerator random(seed);

    FileServerLimits limits;
    limits.requestTimeoutMs = 500;
    limits.warningIntervalMs = 60 * 1000;
    const auto service = startService(limits);
    const quint16 port = listeningPort(*service);

    const QList<QByteArray> goodHeads = {
        "GET /101.m4v HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "HEAD /101.m4v HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-10\r\nConnection: keep-alive\r\n\r\n",
        "GET /missing.m4v HTTP/1.1\r\nA: b\r\nC:d\r\n\r\n",
        "GET /%2e%2e/x HTTP/1.1\r\n\r\n",
        "POST /101.m4v HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    };
    const auto nextHead = [&]() -> QByteArray {
        // One of the good heads is picked, then one of four branches is taken, so a quarter of the
        // heads stay as they are.
        QByteArray head = goodHeads.at(int(random.bounded(quint32(goodHeads.size()))));
        switch (random.bounded(4)) {
        case 0: { // random bytes
            // Random bytes: between 0 and 299 of them, each set before use.
            head = QByteArray(int(random.bounded(300)), Qt::Uninitialized);
            for (char &byte : head)
                byte = char(random.bounded(256));
            break;
        }
        case 1: // cut
            // The new length lies in [0, size-1], so a cut head is always at least one byte
            // shorter.
            head.truncate(int(random.bounded(quint32(head.size()))));
            break;
        case 2: { // changed in a few places
            const int changes = 1 + int(random.bounded(4));
            // Each entry is char[5] because "HTTP" needs its terminator; "\x00" has qstrlen 0, so
            // qMax makes it insert one NUL byte.
            static const char pieces[][5] = {" ", "\r\n", ":", "\r", "\n", "/", "\x00", "HTTP", "%"};
            // A removal can empty the head, and bounded(0) must not be called, so the loop stops
            // on an empty head.
            for (int i = 0; i < changes && !head.isEmpty(); ++i) {
                const int at = int(random.bounded(quint32(head.size())));
                switch (random.bounded(3)) {
                case 0:
                    head[at] = char(random.bounded(256));
                    break;
                case 1:
                    // Removes 1 to 4 bytes from `at`; near the end this removes only what is left.
                    head.remove(at, 1 + int(random.bounded(4)));
                    break;
                default: {
                    const char *piece = pieces[random.bounded(int(sizeof(pieces) / sizeof(pieces[0])))];
                    head.insert(at, QByteArray(piece, qMax<int>(1, int(qstrlen(piece)))));
                }
                }
            }
            break;
        }
        default: // as it is
            break;
        }
        // Half the heads get a blank line appended, so both terminated and unterminated heads
        // reach the server.
        if (random.bounded(2) == 0)
            head += "\r\n\r\n";
        return head;
    };

    // One slot per client in flight; the head is kept so a bad status can be reported with what
    // caused it.
    struct Running
    {
        std::unique_ptr<RawClient> client;
        std::unique_ptr<QSocketNotifier> notifier;
        QByteArray head;
    };
    std::vector<Running> running(InFlight);
    int started = 0;
    int ended = 0;
    int answered = 0;
    // Status 0 means the connection ended without a parsable answer; that ends the connection but
    // is not a failure.
    const std::set<int> statuses = {200, 400, 404, 405, 503};
    std::vector<std::string> failures;
    QEventLoop loop;
    QDeadlineTimer runFor(RunMs);

    // Each client sends its head and shuts its side, so that a head cut
    // short ends at once instead of at the request time-out.
    std::function<void(Running &)> startNext = [&](Running &slot) {
        // The notifier goes first, so it no longer watches a descriptor the client is about to
        // close.
        slot.notifier.reset();
        slot.client.reset();
        // Once no more heads are started, the last slot to end quits the loop.
        if (started >= MaxHeads || runFor.hasExpired()) {
            if (ended == started)
                loop.quit();
            return;
        }
        const QByteArray from = "127.0.0." + QByteArray::number(2 + started % SourceAddresses);
        ++started;
        slot.head = nextHead();
        slot.client = std::make_unique<RawClient>(port, from.constData());
        // A failed connection counts as ended, so ended can still reach started; the next start
        // goes through the event loop rather than recursion, so failures in a row do not grow the
        // stack.
        if (!slot.client->connected()) {
            failures.push_back("no connection from " + from.toStdString());
            ++ended;
            QTimer::singleShot(0, &loop, [&] { startNext(slot); });
            return;
        }
        slot.notifier = std::make_unique<QSocketNotifier>(slot.client->descriptor(), QSocketNotifier::Read);
        QObject::connect(slot.notifier.get(), &QSocketNotifier::activated, &loop, [&] {
            slot.client->pump();
            // pump() may read only part of the answer; the slot waits for further reads until the
            // client sees an end.
            if (slot.client->end() == RawClient::End::Open)
                return;
            ++ended;
            const int status = slot.client->status();
            answered += status != 0;
            if (status != 0 && !statuses.count(status))
                failures.push_back("status " + std::to_string(status) + " for "
                                   + slot.head.toPercentEncoding().left(200).toStdString());
            // The restart is deferred because resetting the notifier inside its own activated
            // handler would destroy the sender while it is still emitting.
            slot.notifier->setEnabled(false);
            QTimer::singleShot(0, &loop, [&] { startNext(slot); });
        });
        slot.client->send(slot.head, true);
    };
    // Every slot starts from a zero-delay timer, so all begin once the loop runs.
    for (Running &slot : running)
        QTimer::singleShot(0, &loop, [&] { startNext(slot); });
    // Bounds a connection that never ends, which is a failure.
    QTimer::singleShot(RunMs + kWaitUntilTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();

    std::cout << started << " random heads, " << answered << " answered" << std::endl;
    // If the bounding timer quit the loop, some connection never ended and ended falls short of
    // started.
    EXPECT_EQ(ended, started) << "every connection ended (seed " << seed << ")";
    for (const std::string &failure : failures)
        ADD_FAILURE() << failure << " (seed " << seed << ")";
    // Whatever the random heads did, the server must still serve a good GET.
    expectServed(port);
}

} // namespace
