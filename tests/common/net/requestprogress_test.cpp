// What a request's body counts as sent (RequestProgress) when its
// connections are the process's: a connection's bytes count for the one
// request it carries, from its first acknowledged byte to the answer's head,
// and a kept-alive connection brings nothing of the request before.
#include "common/net/connectionregistry.h"
#include "common/net/requestprogress.h"
#include "tests/support/logcapture.h"
#include "tests/support/threadedhttpserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

using Answer = ThreadedHttpServer::Answer;
using Request = ThreadedHttpServer::Request;

// The request line and headers Qt writes before a body: a few hundred bytes.
constexpr qint64 HeadSlack = 1024;

class RequestProgressTest : public ::testing::Test
{
protected:
    // A POST of body to url, its progress watched as the daemon's clients
    // watch it. Only the reading at the start and the one at the answer's
    // head come within a test unless pollMsecs is short.
    QNetworkReply *post(const QUrl &url, const QByteArray &body, int pollMsecs = 60000)
    {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = manager.post(request, body);
        new RequestProgress(reply, true, pollMsecs);
        return reply;
    }

    static bool finishes(QNetworkReply *reply, int waitMs = 10000)
    {
        return QTest::qWaitFor([reply] { return reply->isFinished(); }, waitMs);
    }

    static qint64 acknowledged(QNetworkReply *reply) { return RequestProgress::of(reply)->acknowledged(); }

    QNetworkAccessManager manager;
};

// A new connection's bytes are the request's from the first: a body that
// the server took whole before any periodic reading counts in full, read
// at the answer's head, though nothing of it waited in the send queue then.
TEST_F(RequestProgressTest, BodyAcknowledgedBeforeAnyPollCountsWhole)
{
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{}"); });
    ASSERT_TRUE(server.listen());
    const QByteArray body(256 * 1024, ' ');

    QNetworkReply *reply = post(server.url(QStringLiteral("/api/v4/screen/1")), body);
    ASSERT_TRUE(finishes(reply));
    ASSERT_EQ(reply->error(), QNetworkReply::NoError);

    EXPECT_TRUE(RequestProgress::of(reply)->hasConnection());
    EXPECT_GE(acknowledged(reply), body.size());
    EXPECT_LE(acknowledged(reply), body.size() + HeadSlack);
}

// A second request over the connection kept alive after the first counts
// its own body only, however large the first one was.
TEST_F(RequestProgressTest, KeptAliveConnectionBringsNothingOfTheRequestBefore)
{
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{}"); });
    ASSERT_TRUE(server.listen());
    const QUrl url = server.url(QStringLiteral("/api/v4/screen/1"));

    QNetworkReply *first = post(url, QByteArray(512 * 1024, ' '));
    ASSERT_TRUE(finishes(first));
    ASSERT_EQ(first->error(), QNetworkReply::NoError);
    const QByteArray small(2000, ' ');
    // Polled often, so that the connection is read while the second body
    // is under way too.
    QNetworkReply *second = post(url, small, 20);
    ASSERT_TRUE(finishes(second));
    ASSERT_EQ(second->error(), QNetworkReply::NoError);
    ASSERT_EQ(server.requests().size(), 2);
    ASSERT_EQ(server.openConnections(), 1) << "the second request did not go over the first one's connection";

    EXPECT_GE(acknowledged(second), small.size());
    EXPECT_LE(acknowledged(second), small.size() + HeadSlack);
}

// Bodies to one server at once, each on a connection of its own: each
// connection counts for one request, so together they count each byte
// once, whichever request reads the connections first.
TEST_F(RequestProgressTest, BodiesAtOnceCountEachByteOnce)
{
    ThreadedHttpServer::Reading slowly;
    slowly.slowBytes = -1;
    slowly.bytesPerSecond = 1024 * 1024;
    slowly.receiveBuffer = 16 * 1024;
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{}"); }, slowly);
    ASSERT_TRUE(server.listen());
    const QUrl url = server.url(QStringLiteral("/api/v4/screen/1"));
    const QByteArray body(512 * 1024, ' ');

    QList<QNetworkReply *> replies;
    for (int i = 0; i < 4; ++i)
        replies.append(post(url, body, 20));
    for (QNetworkReply *reply : replies) {
        ASSERT_TRUE(finishes(reply));
        ASSERT_EQ(reply->error(), QNetworkReply::NoError);
    }

    for (QNetworkReply *reply : replies) {
        EXPECT_GE(acknowledged(reply), body.size());
        EXPECT_LE(acknowledged(reply), body.size() + HeadSlack);
    }
}

// Connections that closed are forgotten while another request still
// watches its own: what is remembered stays as large as what is open.
TEST_F(RequestProgressTest, ClosedConnectionsAreForgotten)
{
    // A server that takes no more than its window of a body: the watched
    // request stays under way.
    ThreadedHttpServer::Reading never;
    never.slowBytes = -1;
    never.bytesPerSecond = 1;
    never.receiveBuffer = 4096;
    ThreadedHttpServer stalled([](const Request &) { return Answer::ok("{}"); }, never);
    ASSERT_TRUE(stalled.listen());
    ThreadedHttpServer closing([](const Request &) { return Answer::ok("{}", true); });
    ASSERT_TRUE(closing.listen());

    QNetworkReply *watched = post(stalled.url(QStringLiteral("/api/v4/screen/1")), QByteArray(4 << 20, ' '), 20);
    for (int i = 0; i < 5; ++i) {
        QNetworkReply *reply = post(closing.url(QStringLiteral("/api/v4/screen/2")), QByteArray(64 * 1024, ' '), 20);
        ASSERT_TRUE(finishes(reply));
        ASSERT_EQ(reply->error(), QNetworkReply::NoError);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return closing.openConnections() == 0; }, 5000));

    // The watched request's next readings let the closed ones go.
    EXPECT_TRUE(QTest::qWaitFor([] { return ConnectionRegistry::instance().size() == 1; }, 5000))
        << ConnectionRegistry::instance().size() << " connections remembered";
    EXPECT_FALSE(watched->isFinished());
    watched->abort();
}

// Where the process's descriptors cannot be listed, the log says so once,
// and the bytes sent are the ones Qt counts.
TEST_F(RequestProgressTest, UnlistableDescriptorsFallBackToQtsCountsWithOneWarning)
{
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{}"); });
    ASSERT_TRUE(server.listen());
    const QByteArray body(64 * 1024, ' ');
    LogCapture log;
    RequestProgress::setDescriptorDirectory("/proc/self/no-such-directory");
    std::shared_ptr<void> restore(nullptr, [](void *) { RequestProgress::setDescriptorDirectory(QByteArray()); });

    for (int i = 0; i < 2; ++i) {
        QNetworkReply *reply = post(server.url(QStringLiteral("/api/v4/screen/1")), body, 20);
        RequestProgress *progress = RequestProgress::of(reply);
        qint64 sentByHead = -1;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                         [&] { sentByHead = progress->takeMoved(); });
        ASSERT_TRUE(finishes(reply));
        ASSERT_EQ(reply->error(), QNetworkReply::NoError);
        EXPECT_FALSE(progress->hasConnection());
        EXPECT_EQ(progress->acknowledged(), 0);
        EXPECT_GE(sentByHead, body.size());
    }
    const QStringList warned = log.textsContaining(QStringLiteral("/proc/self/no-such-directory"));
    EXPECT_EQ(warned.size(), 1) << warned.join('\n').toStdString();
}

} // namespace
