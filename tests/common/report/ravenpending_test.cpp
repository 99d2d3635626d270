#include "tests/common/report/raventestsupport.h"
#include "tests/support/fillfilesystem.h"
#include "tests/support/scratchmount.h"

#include <QFileInfo>

using namespace raventest;

namespace {

QByteArray storedEvent(const QString &id, const QString &text)
{
    QJsonObject event;
    event["event_id"] = id;
    event["message"] = text;
    event["level"] = "error";
    return QJsonDocument(event).toJson(QJsonDocument::Indented);
}

} // namespace

class RavenPendingTest : public RavenFixture
{
protected:
    void SetUp() override
    {
        RavenFixture::SetUp();
        makeRaven();
        spy = std::make_unique<QSignalSpy>(raven.get(), &Raven::eventSent);
    }
    void TearDown() override
    {
        spy.reset();
        RavenFixture::TearDown();
    }

    // Asks the client to post its stored reports and returns how many posts
    // it started (the posts are all made before any reply can arrive).
    int resendAll()
    {
        const int before = log->textsContaining("url=").size();
        emit raven->sendAllPending();
        QCoreApplication::sendPostedEvents(raven.get(), QEvent::MetaCall);
        return log->textsContaining("url=").size() - before;
    }

    std::unique_ptr<QSignalSpy> spy;
};

TEST_F(RavenPendingTest, FailedReportIsStoredAndDeliveredLater)
{
    ASSERT_FALSE(QFileInfo::exists(messagesDir())); // created on demand
    server.enqueue(HttpResponse::withStatus(500, "boom"));
    const QString id = report(QStringLiteral("first try"));
    ASSERT_TRUE(waitForEvents(*spy, 1));

    ASSERT_EQ(server.requestCount(), 1);
    const QByteArray posted = server.request(0).body;
    EXPECT_EQ(storedFiles(), QStringList{id});
    EXPECT_EQ(stored(id), posted);

    server.setDefaultResponse(HttpResponse::ok("{\"id\":\"x\"}"));
    EXPECT_EQ(resendAll(), 1);
    ASSERT_TRUE(waitForEvents(*spy, 2));
    ASSERT_EQ(server.requestCount(), 2);
    const HttpRequest again = server.request(1);
    EXPECT_EQ(json(again.body).value("event_id").toString(), id);
    EXPECT_EQ(again.body, posted);
    EXPECT_TRUE(again.header("X-Sentry-Auth").startsWith("Sentry sentry_version=7,"));
    EXPECT_EQ(spy->at(1).first().toString(), id);

    // Delivered: gone, so the next round posts nothing.
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_EQ(resendAll(), 0);
}

TEST_F(RavenPendingTest, SecondFailureRewritesTheSameFile)
{
    server.setDefaultResponse(HttpResponse::withStatus(503));
    const QString id = report(QStringLiteral("twice"));
    ASSERT_TRUE(waitForEvents(*spy, 1));
    const QByteArray first = stored(id);
    ASSERT_FALSE(first.isEmpty());

    EXPECT_EQ(resendAll(), 1);
    ASSERT_TRUE(waitForEvents(*spy, 2));
    EXPECT_EQ(storedFiles(), QStringList{id});
    EXPECT_EQ(stored(id), first);
    EXPECT_EQ(server.request(1).body, first);
}

TEST_F(RavenPendingTest, UnusableStoredFilesAreSkippedAndKept)
{
    const QString good = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString broken = QStringLiteral("fedcba9876543210fedcba9876543210");
    const QString foreignId = QStringLiteral("11111111111111111111111111111111");
    writeStored(good, storedEvent(good, "good"));
    writeStored(broken, "{\"event_id\": \"fedcba98");
    // A valid report under a name that is no event id, and one whose own id
    // would point the rewrite at another path.
    writeStored("notes.txt", storedEvent("22222222222222222222222222222222", "not a message"));
    writeStored(foreignId, storedEvent("../../escaped0123456789abcdef01", "foreign id"));

    EXPECT_EQ(resendAll(), 1);
    ASSERT_TRUE(waitForEvents(*spy, 1));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(json(server.request(0).body).value("message").toString(), "good");

    const QStringList parseLines = log->textsContaining("Could not parse message ");
    ASSERT_EQ(parseLines.size(), 1);
    EXPECT_TRUE(parseLines.first().contains(storedPath(broken))) << parseLines.first().toStdString();
    EXPECT_EQ(storedFiles(), (QStringList{foreignId, broken, "notes.txt"}));
    EXPECT_EQ(stored(broken), "{\"event_id\": \"fedcba98");
}

TEST_F(RavenPendingTest, ReportIsDiscardedWithWarningWhenItCannotBeStored)
{
    // A plain file where the directory should be.
    QFile blocker(messagesDir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    server.enqueue(HttpResponse::withStatus(500));
    report(QStringLiteral("lost"));
    ASSERT_TRUE(waitForEvents(*spy, 1));
    EXPECT_TRUE(log->contains("Could not save message, it will be discarded"));
    // The line says where it could not be kept.
    const QStringList lines = log->textsContaining("Could not save message");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("the directory \"%1\" cannot be made").arg(messagesDir())))
            << lines.first().toStdString();
}

// A report of a few KiB waits in the write buffer: on a full card only the
// flush fails, and no empty report may take its place.
TEST_F(RavenPendingTest, FullCardKeepsNoShortReport)
{
    ASSERT_TRUE(QDir().mkpath(messagesDir()));
    const ScratchMount card(messagesDir(), "size=64k,mode=0700");
    if (!card.isMounted())
        GTEST_SKIP() << "no tmpfs to be had: " << card.error().toStdString();
    const int filler = ::open(QFile::encodeName(messagesDir() + QStringLiteral("/filler")).constData(),
                              O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(filler, 0);
    ASSERT_TRUE(fillWithData(filler));

    server.enqueue(HttpResponse::withStatus(500));
    report(QStringLiteral("lost"));
    ASSERT_TRUE(waitForEvents(*spy, 1));
    ::close(filler);

    EXPECT_TRUE(log->contains("Could not save message, it will be discarded"));
    EXPECT_EQ(QDir(messagesDir()).entryList(QDir::Files), QStringList{QStringLiteral("filler")});
}

TEST_F(RavenPendingTest, UnreachableServerStoresTheReport)
{
    quint16 freePort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    makeRaven(QStringLiteral("http://%1:%2@127.0.0.1:%3/5").arg(PublicKey, SecretKey).arg(freePort));
    QSignalSpy sent(raven.get(), &Raven::eventSent);
    const QString id = report(QStringLiteral("nobody home"));
    ASSERT_TRUE(waitForEvents(sent, 1));
    EXPECT_EQ(storedFiles(), QStringList{id});
    EXPECT_TRUE(log->contains("Failed to send message to sentry: "));
}

// Only an answer tells whether a resent report arrived: while the server
// holds it, the stored file stays.
TEST_F(RavenPendingTest, StoredReportStaysUntilItsResendIsAnswered)
{
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QByteArray body = storedEvent(id, "held");
    writeStored(id, body);
    server.enqueue(HttpResponse::hang());
    server.setDefaultResponse(HttpResponse::withStatus(503));

    EXPECT_EQ(resendAll(), 1);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(spy->isEmpty());
    EXPECT_EQ(storedFiles(), QStringList{id});
    EXPECT_EQ(stored(id), body);

    // The connection goes without an answer: still not delivered.
    server.closeConnections();
    ASSERT_TRUE(waitForEvents(*spy, 1));
    EXPECT_EQ(storedFiles(), QStringList{id});
    EXPECT_EQ(json(stored(id)).value("message").toString(), "held");
}
