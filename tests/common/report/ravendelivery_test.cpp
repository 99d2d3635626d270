#include "tests/common/report/raventestsupport.h"

#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace raventest;

namespace {

// A wait on the test's own thread that never ends cannot be failed from that
// thread: this ends the program instead, with a line that says why.
class HangGuard
{
public:
    HangGuard(std::chrono::seconds limit, const char *what)
        : m_thread([this, limit, what] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                std::fprintf(stderr, "%s did not end within %lld s\n", what,
                             static_cast<long long>(limit.count()));
                std::abort();
            }
        })
    {
    }
    ~HangGuard()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// After QCoreApplication::quit() every event loop of the thread returns at
// once until the application's own loop has run; later tests need them.
void clearPendingQuit()
{
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
}

} // namespace

class RavenDeliveryTest : public RavenFixture
{};

TEST_F(RavenDeliveryTest, RedirectsAreFollowedOnlyOnTheSameServer)
{
    LocalHttpServer other;
    ASSERT_TRUE(other.listen());

    struct Row
    {
        const char *name;
        QByteArray location;
        bool followed;
        QString followedPath;
    };
    const QByteArray self = "http://127.0.0.1:" + QByteArray::number(server.port());
    const QList<Row> rows = {
        {"relative path", "/moved/api/5/store/", true, "/moved/api/5/store/"},
        {"absolute, same host and port", self + "/v2/api/5/store/", true, "/v2/api/5/store/"},
        {"same host, other port", "http://127.0.0.1:" + QByteArray::number(other.port()) + "/api/5/store/",
         false, {}},
        {"other host name", "http://localhost:" + QByteArray::number(server.port()) + "/api/5/store/", false, {}},
        {"other scheme", "https://127.0.0.1:" + QByteArray::number(server.port()) + "/api/5/store/", false, {}},
        {"other host", "http://sentry.example.invalid/api/5/store/", false, {}},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        makeRaven();
        QSignalSpy sent(raven.get(), &Raven::eventSent);
        server.enqueue(HttpResponse::redirect(row.location, 307));
        server.setDefaultResponse(HttpResponse::ok());
        const QString id = report(QStringLiteral("moved"));
        ASSERT_TRUE(waitForEvents(sent, 1));
        EXPECT_EQ(sent.count(), 1);

        if (row.followed) {
            ASSERT_EQ(server.requestCount(), 2);
            const HttpRequest first = server.request(0);
            const HttpRequest second = server.request(1);
            EXPECT_EQ(second.path(), row.followedPath);
            EXPECT_EQ(second.method, "POST");
            EXPECT_EQ(second.body, first.body);
            EXPECT_EQ(second.header("X-Sentry-Auth"), first.header("X-Sentry-Auth"));
            EXPECT_EQ(second.header("User-Agent"), "QRaven/0.1");
            EXPECT_TRUE(storedFiles().isEmpty());
        } else {
            // Not followed: the keys stay home and the report is kept.
            EXPECT_EQ(server.requestCount(), 1);
            EXPECT_EQ(other.requestCount(), 0);
            EXPECT_EQ(stored(id), server.request(0).body);
        }
        raven.reset();
        QDir(messagesDir()).removeRecursively();
    }
}

TEST_F(RavenDeliveryTest, RedirectChainIsCutAfterThreeHops)
{
    makeRaven();
    QSignalSpy sent(raven.get(), &Raven::eventSent);
    server.setDefaultResponse(HttpResponse::redirect(QByteArray("/sentry/api/5/store/")));
    const QString id = report(QStringLiteral("loop"));
    ASSERT_TRUE(waitForEvents(sent, 1));
    EXPECT_EQ(server.requestCount(), 1 + Raven::MaxRedirects);
    EXPECT_EQ(storedFiles(), QStringList{id});
}

TEST_F(RavenDeliveryTest, DestructorWaitsForAnsweredAndTimedOutReports)
{
    makeRaven();
    raven->setInactivityTimeout(300);
    QSignalSpy sent(raven.get(), &Raven::eventSent);
    // Answered by content, not by order: the two posts may reach the server
    // either way round.
    server.setHandler([](const HttpRequest &request) {
        return json(request.body).value("message").toString() == "hanging" ? HttpResponse::hang()
                                                                          : HttpResponse::ok().delayed(100);
    });

    // Both are still queued to the client when it is deleted.
    const QString answered = report(QStringLiteral("answered"));
    const QString hanging = report(QStringLiteral("hanging"));
    raven.reset();

    EXPECT_EQ(sent.count(), 2);
    ASSERT_EQ(server.requestCount(), 2);
    QStringList posted;
    for (const HttpRequest &request : server.requests())
        posted << json(request.body).value("event_id").toString();
    EXPECT_TRUE(posted.contains(answered));
    EXPECT_TRUE(posted.contains(hanging));
    // The one that never got an answer is kept for the next run.
    EXPECT_EQ(storedFiles(), QStringList{hanging});
}

// A termination signal that arrives while the client waits (the daemon's
// second Ctrl-C) quits the application again.
TEST_F(RavenDeliveryTest, DestructorWaitOutlastsAQuitOfTheApplication)
{
    makeRaven();
    raven->setInactivityTimeout(400);
    QSignalSpy sent(raven.get(), &Raven::eventSent);
    server.setHandler([](const HttpRequest &request) {
        return json(request.body).value("message").toString() == "never answered" ? HttpResponse::hang()
                                                                                   : HttpResponse::ok().delayed(200);
    });
    const QString answered = report(QStringLiteral("answered late"));
    const QString hanging = report(QStringLiteral("never answered"));

    QTimer::singleShot(50, QCoreApplication::instance(), &QCoreApplication::quit);
    {
        HangGuard guard(std::chrono::seconds(30), "Deleting the client after quit()");
        raven.reset();
    }
    clearPendingQuit();

    EXPECT_EQ(sent.count(), 2);
    EXPECT_EQ(server.requestCount(), 2);
    // The late answer was still read, the silent server still timed out.
    EXPECT_EQ(storedFiles(), QStringList{hanging});
    EXPECT_FALSE(storedFiles().contains(answered));
}

// A request that stops moving ends after the inactivity time, wherever it
// stops; the report is kept.
TEST_F(RavenDeliveryTest, StalledServerIsCutOffByTheInactivityTimeout)
{
    struct Row
    {
        const char *name;
        HttpResponse answer;
    };
    const QList<Row> rows = {
        {"no answer", HttpResponse::hang()},
        {"headers, then nothing", HttpResponse::held(100)},
        {"part of the answer, then nothing", HttpResponse::stalling("{", 100)},
        {"a trickle that stops", HttpResponse::trickle("{", 20, 8, 10, 1000)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        makeRaven();
        raven->setInactivityTimeout(200);
        QSignalSpy sent(raven.get(), &Raven::eventSent);
        const int linesBefore = log->texts().size();
        server.enqueue(row.answer);
        const QString id = report(QStringLiteral("slow"));
        ASSERT_TRUE(waitForEvents(sent, 1));
        EXPECT_EQ(storedFiles(), QStringList{id});
        const QStringList lines = log->texts().mid(linesBefore);
        EXPECT_EQ(lines.filter("Failed to send message to sentry: ").size(), 1);
        EXPECT_EQ(lines.filter("Report request moved nothing for 200 msecs").size(), 1);
        raven.reset();
        server.closeConnections();
        QDir(messagesDir()).removeRecursively();
    }
}

// A slow link that keeps moving delivers, however long the answer takes
// compared with the inactivity time.
TEST_F(RavenDeliveryTest, SlowButSteadyAnswersAreDelivered)
{
    constexpr int Inactivity = 1000;
    // Four inactivity times and two windows long, each window well above
    // the floor of 100 bytes.
    HttpResponse paused = HttpResponse::ok("{");
    for (int i = 0; i < 15; ++i)
        paused.then(Inactivity / 4, QByteArray(100, ' '));
    paused.then(Inactivity / 4, "}");

    struct Row
    {
        const char *name;
        HttpResponse answer;
    };
    const QList<Row> rows = {
        {"a steady trickle", HttpResponse::trickle("{}", 25, 10, 160, 2 + 160 * 10)},
        {"pieces with pauses", paused},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        makeRaven();
        raven->setInactivityTimeout(Inactivity);
        raven->setRateFloor(2 * Inactivity, 50);
        QSignalSpy sent(raven.get(), &Raven::eventSent);
        const int linesBefore = log->texts().size();
        server.enqueue(row.answer);
        const QString id = report(QStringLiteral("over a slow uplink"));
        ASSERT_TRUE(waitForEvents(sent, 1, 30000));
        EXPECT_TRUE(storedFiles().isEmpty());
        const QStringList lines = log->texts().mid(linesBefore);
        EXPECT_EQ(lines.filter("Event sent ").size(), 1);
        EXPECT_TRUE(lines.filter("aborting it").isEmpty()) << lines.filter("aborting it").join('\n').toStdString();
        raven.reset();
        QDir(messagesDir()).removeRecursively();
    }
}

// Bytes that keep coming, but fewer than the floor over a window: the
// request ends with the window and the report is kept. Each window counts
// on its own: a fast start does not carry a trickle after it.
TEST_F(RavenDeliveryTest, TrickleBelowTheRateFloorIsCutOff)
{
    // Never idle: a byte every 50 ms is 20 bytes a second, below the floor
    // of 100 bytes a second (50 bytes a window). Announced within the answer
    // cap, far longer than the test lasts.
    struct Row
    {
        const char *name;
        QByteArray start;
    };
    const QList<Row> rows = {
        {"a trickle from the start", "{"},
        // As much as 30 s at the floor, at once.
        {"a fast start, then a trickle", "{" + QByteArray(3000, ' ')},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        makeRaven();
        raven->setInactivityTimeout(1000);
        raven->setRateFloor(500, 100);
        QSignalSpy sent(raven.get(), &Raven::eventSent);
        const int linesBefore = log->texts().size();
        server.enqueue(HttpResponse::trickle(row.start, 50, 1, -1, 10000));
        const QString id = report(QStringLiteral("trickled"));
        ASSERT_TRUE(waitForEvents(sent, 1, 20000));
        EXPECT_EQ(storedFiles(), QStringList{id});
        const QStringList lines = log->texts().mid(linesBefore);
        EXPECT_EQ(lines.filter("Report request got").size(), 1);
        EXPECT_EQ(lines.filter("in 500 msecs, less than 50 bytes - aborting it; the report stays stored").size(), 1);
        EXPECT_TRUE(lines.filter("moved nothing").isEmpty());
        raven.reset();
        server.closeConnections();
        QDir(messagesDir()).removeRecursively();
    }
}

// At exit the wait is bounded in total: a server that trickles above the
// floor does not hold the application, and the report is kept for the next
// process.
TEST_F(RavenDeliveryTest, DestructorDoesNotWaitForATrickleBeyondItsLimit)
{
    makeRaven();
    raven->setInactivityTimeout(200);
    // 1280 bytes a second, above the default floor, announced within the
    // answer cap and far longer than the test lasts.
    server.enqueue(HttpResponse::trickle("{", 50, 64, -1, Raven::MaxAnswerSize));
    const QString id = report(QStringLiteral("trickled at exit"));
    ASSERT_TRUE(server.waitForRequests(1));
    {
        HangGuard guard(std::chrono::seconds(30), "Deleting the client during a trickle");
        raven.reset();
    }
    EXPECT_EQ(storedFiles(), QStringList{id});
    EXPECT_TRUE(log->contains("Message not answered before shutdown, kept,uuid="));
}

// The report server's answer is read up to Raven::MaxAnswerSize, counted as
// it arrives whatever its framing; a longer one is refused and the report
// kept, as after any failed delivery.
TEST_F(RavenDeliveryTest, AnswersAreReadUpToTheCap)
{
    constexpr qint64 Long = 64 * Raven::MaxAnswerSize; // 4 MiB

    // Chunked framing in 64 KiB chunks: no length is ever announced.
    QByteArray chunked;
    for (qint64 sent = 0; sent < Long; sent += 64 * 1024)
        chunked += QByteArray::number(64 * 1024, 16) + "\r\n" + QByteArray(64 * 1024, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    HttpResponse chunkedAnswer = HttpResponse::ok(chunked).withHeader("Transfer-Encoding", "chunked");
    chunkedAnswer.noLength = true;

    // A few KiB that would expand to the long answer.
    const QByteArray compressed = qCompress(QByteArray(int(Long), ' '), 9).mid(4);
    ASSERT_LT(compressed.size(), Raven::MaxAnswerSize / 4);

    HttpResponse redirect = HttpResponse::inflatedUnannounced(Long);
    redirect.status = 307;
    redirect.withHeader("Location", "/moved/api/5/store/");

    struct Row
    {
        const char *name;
        HttpResponse answer;
        bool delivered;
    };
    const QList<Row> rows = {
        {"at the cap", HttpResponse::ok(QByteArray(int(Raven::MaxAnswerSize), ' ')), true},
        {"announced length", HttpResponse::inflated(Long), false},
        {"chunked", chunkedAnswer, false},
        {"to the close", HttpResponse::inflatedUnannounced(Long), false},
        {"redirect with a long body", redirect, false},
        // Held as it came: never expanded in memory.
        {"compressed", HttpResponse::ok(compressed).withHeader("Content-Encoding", "deflate"), true},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        makeRaven();
        QSignalSpy sent(raven.get(), &Raven::eventSent);
        const int linesBefore = log->texts().size();
        server.enqueue(row.answer);
        server.setDefaultResponse(HttpResponse::ok());
        const QString id = report(QStringLiteral("answered at length"));
        ASSERT_TRUE(waitForEvents(sent, 1));

        const QStringList lines = log->texts().mid(linesBefore);
        EXPECT_EQ(server.requestCount(), 1);
        if (row.delivered) {
            EXPECT_TRUE(storedFiles().isEmpty());
        } else {
            EXPECT_EQ(storedFiles(), QStringList{id});
            EXPECT_EQ(stored(id), server.request(0).body);
            EXPECT_EQ(lines.filter("Refused the answer of the report server").size(), 1);
        }
        // What was read of the answer, as the debug line shows it (bytes
        // outside ASCII take four characters there).
        for (const QString &line : lines.filter(QRegularExpression("^(Event sent|Sentry answer)")))
            EXPECT_LE(line.size(), 4 * Raven::MaxAnswerSize + 100);
        raven.reset();
        QDir(messagesDir()).removeRecursively();
    }
}

// The announced length decides at the headers: exactly the cap is read, one
// byte more is refused before any of the body is taken. The server sends
// only the first byte of the longer one and then waits: a client that reads
// it ends it only at its inactivity time-out, without the refusal.
TEST_F(RavenDeliveryTest, AnnouncedLengthIsRefusedAtTheHeadersJustOverTheCap)
{
    struct Row
    {
        const char *name;
        HttpResponse answer;
        bool delivered;
    };
    const QList<Row> rows = {
        {"exactly the cap", HttpResponse::ok(QByteArray(int(Raven::MaxAnswerSize), ' ')), true},
        {"one byte over the cap", HttpResponse::stalling("{", Raven::MaxAnswerSize + 1), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        makeRaven();
        raven->setInactivityTimeout(2000);
        QSignalSpy sent(raven.get(), &Raven::eventSent);
        const int linesBefore = log->texts().size();
        server.enqueue(row.answer);
        const QString id = report(QStringLiteral("announced"));
        ASSERT_TRUE(waitForEvents(sent, 1, 30000));
        const QStringList lines = log->texts().mid(linesBefore);
        if (row.delivered) {
            EXPECT_TRUE(storedFiles().isEmpty());
            EXPECT_TRUE(lines.filter("Refused the answer").isEmpty());
        } else {
            EXPECT_EQ(storedFiles(), QStringList{id});
            const QStringList refused = lines.filter("Refused the answer of the report server");
            ASSERT_EQ(refused.size(), 1);
            // The size refused is the one announced, not what was read.
            EXPECT_TRUE(refused.first().contains(QStringLiteral("%1 bytes").arg(Raven::MaxAnswerSize + 1)))
                << refused.first().toStdString();
        }
        raven.reset();
        server.closeConnections();
        QDir(messagesDir()).removeRecursively();
    }
}

// What a reply still holds when it finishes is read then and counted like
// the rest: over the cap, the answer is refused and the report kept though
// the reply itself ended without an error. Qt announces each arrival
// before it finishes, so the client has usually read everything by then;
// here it is kept from reading as the answer arrives, and the reply from
// bounding its buffer, so that the whole answer waits for the finish.
TEST_F(RavenDeliveryTest, AnswerStillBufferedAtTheFinishCountsAgainstTheCap)
{
    struct Row
    {
        const char *name;
        qint64 length;
        bool delivered;
    };
    const QList<Row> rows = {
        {"at the cap", Raven::MaxAnswerSize, true},
        {"over the cap", Raven::MaxAnswerSize + 1000, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        makeRaven();
        QSignalSpy sent(raven.get(), &Raven::eventSent);
        const int linesBefore = log->texts().size();
        bool heldBack = false;
        // Runs on this thread before a byte of the answer is sent.
        server.setHandler([&](const HttpRequest &) {
            for (QNetworkReply *reply : raven->findChildren<QNetworkReply *>()) {
                QObject::disconnect(reply, &QIODevice::readyRead, raven.get(), nullptr);
                reply->setReadBufferSize(0);
                heldBack = true;
            }
            return HttpResponse::inflatedUnannounced(row.length);
        });
        const QString id = report(QStringLiteral("answered at once"));
        ASSERT_TRUE(waitForEvents(sent, 1));
        ASSERT_TRUE(heldBack);
        const QStringList lines = log->texts().mid(linesBefore);
        if (row.delivered) {
            EXPECT_TRUE(storedFiles().isEmpty());
            EXPECT_EQ(lines.filter("Event sent ").size(), 1);
        } else {
            EXPECT_EQ(storedFiles(), QStringList{id});
            EXPECT_EQ(lines.filter("Refused the answer of the report server").size(), 1);
            EXPECT_TRUE(lines.filter("Event sent ").isEmpty());
        }
        server.setHandler({});
        raven.reset();
        QDir(messagesDir()).removeRecursively();
    }
}
