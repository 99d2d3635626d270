#include "tests/common/raventestsupport.h"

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
    raven->setTransferTimeout(300);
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
    raven->setTransferTimeout(400);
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

TEST_F(RavenDeliveryTest, SlowServerIsCutOffByTheTransferTimeout)
{
    makeRaven();
    raven->setTransferTimeout(200);
    QSignalSpy sent(raven.get(), &Raven::eventSent);
    server.enqueue(HttpResponse::hang());
    const QString id = report(QStringLiteral("slow"));
    ASSERT_TRUE(waitForEvents(sent, 1));
    EXPECT_EQ(storedFiles(), QStringList{id});
    EXPECT_TRUE(log->contains("Failed to send message to sentry: "));
}
