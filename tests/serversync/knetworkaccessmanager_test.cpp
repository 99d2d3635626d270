#include "serversync/knetworkaccessmanager.h"
#include "common/clock.h"
#include "serversync/downloadfile.h"
#include "serversync/downloadresult.h"
#include "serversync/requestattributes.h"
#include "tests/support/logcapture.h"
#include "tests/support/localhttpserver.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

QStringList methodsAndPaths(const LocalHttpServer &server)
{
    QStringList seen;
    for (const HttpRequest &request : server.requests())
        seen << QString::fromLatin1(request.method) + ' ' + request.path();
    return seen;
}

class KNetworkAccessManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        ASSERT_TRUE(dir.isValid());
        KNetworkAccessManager::setInactivityTimeout(1000);
        manager = std::make_unique<KNetworkAccessManager>();
    }

    void TearDown() override
    {
        manager.reset();
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
    }

    // Bodies by method, so a download's HEAD and GET can be answered apart.
    void answer(const HttpResponse &head, const HttpResponse &get)
    {
        server.setHandler([head, get](const HttpRequest &request) { return request.method == "HEAD" ? head : get; });
    }

    QString path(const QString &name) const { return dir.filePath(name); }

    QNetworkRequest requestFor(const QString &serverPath) const { return QNetworkRequest(server.url(serverPath)); }

    // Waits (bounded) until the manager reported the reply finished.
    bool waitForFinished(QNetworkReply *reply, int timeoutMs = 5000)
    {
        if (!reply)
            return false;
        return QTest::qWaitFor([&] { return finished.contains(reply); }, timeoutMs);
    }

    void record()
    {
        QObject::connect(manager.get(), &QNetworkAccessManager::finished, manager.get(),
                         [this](QNetworkReply *reply) { finished.append(reply); });
    }

    LocalHttpServer server;
    QTemporaryDir dir;
    std::unique_ptr<KNetworkAccessManager> manager;
    QList<QPointer<QNetworkReply>> finished;
};

TEST_F(KNetworkAccessManagerTest, StalledBodyAbortedKeepsBytes)
{
    KNetworkAccessManager::setInactivityTimeout(300);
    answer(HttpResponse::ok("", ""), HttpResponse::stalling("first bytes", 1000));
    record();

    QNetworkRequest request = requestFor("/video.mp4");
    QNetworkReply *reply = manager->downloadToFile(request, path("1.mp4.part"));
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(waitForFinished(reply));

    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(readFile(path("1.mp4.part")), QByteArray("first bytes"));
    // The consumer gets the file still open, the same object the request names.
    QIODevice *target = RequestAttribute::targetFile(reply->request());
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->isOpen());
    EXPECT_EQ(RequestAttribute::targetFile(request), target);
}

TEST_F(KNetworkAccessManagerTest, PausedBodyIsNotAborted)
{
    // Six pauses of 200 ms: longer in total than the limit, each well under it.
    HttpResponse slow = HttpResponse::ok("part0;", "application/octet-stream");
    QByteArray expected = "part0;";
    for (int i = 1; i <= 6; ++i) {
        const QByteArray piece = "part" + QByteArray::number(i) + ';';
        slow.then(200, piece);
        expected += piece;
    }
    answer(HttpResponse::ok("", ""), slow);
    record();

    QNetworkRequest request = requestFor("/slow.mp4");
    QNetworkReply *reply = manager->downloadToFile(request, path("slow.part"));
    ASSERT_TRUE(waitForFinished(reply, 10000));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(readFile(path("slow.part")), expected);
}

struct FailingHeadCase
{
    const char *name;
    HttpResponse head;
};

void PrintTo(const FailingHeadCase &c, std::ostream *os) { *os << c.name; }

class FailingHeadTest : public KNetworkAccessManagerTest, public ::testing::WithParamInterface<FailingHeadCase>
{
};

TEST_P(FailingHeadTest, GetFollows)
{
    KNetworkAccessManager::setInactivityTimeout(300);
    answer(GetParam().head, HttpResponse::ok("the body", "application/octet-stream"));
    record();

    QNetworkRequest request = requestFor("/file.png");
    QNetworkReply *reply = manager->downloadToFile(request, path("file.part"));
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(waitForFinished(reply));

    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->operation(), QNetworkAccessManager::GetOperation);
    EXPECT_EQ(readFile(path("file.part")), QByteArray("the body"));
    const QStringList seen = methodsAndPaths(server);
    ASSERT_GE(seen.size(), 2);
    EXPECT_EQ(seen.first(), "HEAD /file.png");
    EXPECT_EQ(seen.last(), "GET /file.png");
}

INSTANTIATE_TEST_SUITE_P(
    Heads, FailingHeadTest,
    ::testing::Values(FailingHeadCase{"NotFound", HttpResponse::withStatus(404)},
                      FailingHeadCase{"ServerError", HttpResponse::withStatus(500)},
                      FailingHeadCase{"DroppedConnection", HttpResponse::drop()},
                      FailingHeadCase{"NoAnswerInTime", HttpResponse::hang()}),
    [](const ::testing::TestParamInfo<FailingHeadCase> &info) { return std::string(info.param.name); });

TEST_F(KNetworkAccessManagerTest, SilentHeadIsAborted)
{
    KNetworkAccessManager::setInactivityTimeout(300);
    answer(HttpResponse::hang(), HttpResponse::ok("body", ""));
    record();

    QNetworkRequest request = requestFor("/x");
    QNetworkReply *get = manager->downloadToFile(request, path("x.part"));
    ASSERT_TRUE(waitForFinished(get));
    // The HEAD reaches the consumers too, cancelled, and carries no file.
    ASSERT_EQ(finished.size(), 2);
    QNetworkReply *head = finished.first();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->operation(), QNetworkAccessManager::HeadOperation);
    EXPECT_EQ(head->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(RequestAttribute::targetFile(head->request()), nullptr);
}

TEST_F(KNetworkAccessManagerTest, LongerStalePartIsEmptied)
{
    {
        QFile stale(path("3.part"));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write(QByteArray(4096, 'x'));
    }
    answer(HttpResponse::ok("", ""), HttpResponse::ok("fresh", "application/octet-stream"));
    record();

    QNetworkRequest request = requestFor("/3.mp4");
    QNetworkReply *reply = manager->downloadToFile(request, path("3.part"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(readFile(path("3.part")), QByteArray("fresh"));
}

TEST_F(KNetworkAccessManagerTest, BigBodyGoesToTheFile)
{
    QByteArray body(3 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (char &c : body)
        c = static_cast<char>(generator.bounded(256));
    answer(HttpResponse::ok("", ""), HttpResponse::ok(body, "application/octet-stream"));
    qint64 leftInReply = -1;
    QObject::connect(manager.get(), &QNetworkAccessManager::finished, manager.get(),
                     [&](QNetworkReply *reply) {
                         if (reply->operation() == QNetworkAccessManager::GetOperation)
                             leftInReply = reply->bytesAvailable();
                         finished.append(reply);
                     });

    QNetworkRequest request = requestFor("/big.bin");
    QNetworkReply *reply = manager->downloadToFile(request, path("big.part"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(leftInReply, 0);
    // What waits for the file stays small, whatever the size of the body.
    EXPECT_EQ(reply->readBufferSize(), KNetworkAccessManager::DownloadChunkSize);
    EXPECT_TRUE(readFile(path("big.part")) == body);
    // Hashed while it was written, so that its check needs no second pass.
    const auto *file = qobject_cast<DownloadFile *>(RequestAttribute::targetFile(reply->request()));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->writtenMd5(body.size()),
              QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()));
}

struct UnopenablePathCase
{
    const char *name;
    const char *relativePath;
};

void PrintTo(const UnopenablePathCase &c, std::ostream *os) { *os << c.name; }

class UnopenablePathTest : public KNetworkAccessManagerTest,
                           public ::testing::WithParamInterface<UnopenablePathCase>
{
};

TEST_P(UnopenablePathTest, NullReplyNoGet)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath("adirectory"));
    answer(HttpResponse::ok("", ""), HttpResponse::ok("body", ""));
    LogCapture messages;

    QNetworkRequest request = requestFor("/a.mp4");
    EXPECT_EQ(manager->downloadToFile(request, path(GetParam().relativePath)), nullptr);
    EXPECT_TRUE(messages.contains(QtWarningMsg, "Couldn't open temporary file, aborting request"));
    // Give a stray GET the time to arrive.
    QTest::qWait(200);
    EXPECT_EQ(methodsAndPaths(server), QStringList{"HEAD /a.mp4"});
    EXPECT_EQ(RequestAttribute::targetFile(request), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Paths, UnopenablePathTest,
                         ::testing::Values(UnopenablePathCase{"MissingDirectory", "missing/deeper/a.part"},
                                           UnopenablePathCase{"PathIsADirectory", "adirectory"}),
                         [](const ::testing::TestParamInfo<UnopenablePathCase> &info) {
                             return std::string(info.param.name);
                         });

struct RedirectCase
{
    const char *name;
    int hops;                          // redirects before the file
    QNetworkReply::NetworkError error; // of the GET
};

void PrintTo(const RedirectCase &c, std::ostream *os) { *os << c.name; }

class DownloadRedirectTest : public KNetworkAccessManagerTest, public ::testing::WithParamInterface<RedirectCase>
{
};

TEST_P(DownloadRedirectTest, FollowsAtMostFive)
{
    // /hop/N redirects to /hop/N-1; /hop/0 is the file.
    server.setHandler([this](const HttpRequest &request) {
        const int n = request.path().section('/', 2).toInt();
        if (n == 0)
            return HttpResponse::ok("redirected body", "application/octet-stream");
        return HttpResponse::redirect(server.url(QStringLiteral("/hop/%1").arg(n - 1)));
    });
    record();

    QNetworkRequest request = requestFor(QStringLiteral("/hop/%1").arg(GetParam().hops));
    QNetworkReply *reply = manager->downloadToFile(request, path("r.part"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), GetParam().error);
    if (GetParam().error == QNetworkReply::NoError) {
        EXPECT_EQ(readFile(path("r.part")), QByteArray("redirected body"));
        EXPECT_EQ(reply->url(), server.url("/hop/0"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hops, DownloadRedirectTest,
    ::testing::Values(RedirectCase{"One", 1, QNetworkReply::NoError}, RedirectCase{"Five", 5, QNetworkReply::NoError},
                      RedirectCase{"Six", 6, QNetworkReply::TooManyRedirectsError}),
    [](const ::testing::TestParamInfo<RedirectCase> &info) { return std::string(info.param.name); });

TEST_F(KNetworkAccessManagerTest, NoRedirectToLessSafeScheme)
{
    // Qt refuses https -> http under this policy; a TLS server is not needed
    // to see that the downloads carry it, on the HEAD and on the GET.
    answer(HttpResponse::ok("", ""), HttpResponse::ok("b", ""));
    record();
    QNetworkRequest request = requestFor("/p.png");
    QNetworkReply *get = manager->downloadToFile(request, path("p.part"));
    ASSERT_TRUE(waitForFinished(get));
    ASSERT_EQ(finished.size(), 2);
    for (QNetworkReply *reply : qAsConst(finished)) {
        EXPECT_EQ(reply->request().attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                  QNetworkRequest::NoLessSafeRedirectPolicy);
        EXPECT_EQ(reply->request().maximumRedirectsAllowed(), 5);
    }
}

TEST_F(KNetworkAccessManagerTest, RedirectToFileNotFollowed)
{
    QFile secret(path("secret.txt"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("local secret");
    secret.close();
    answer(HttpResponse::ok("", ""), HttpResponse::redirect(QUrl::fromLocalFile(secret.fileName())));
    record();

    QNetworkRequest request = requestFor("/f");
    QNetworkReply *reply = manager->downloadToFile(request, path("f.part"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_NE(reply->error(), QNetworkReply::NoError);
    EXPECT_FALSE(readFile(path("f.part")).contains("local secret"));
}

TEST_F(KNetworkAccessManagerTest, TokenRequestNoRedirectNoLog)
{
    server.setRoute("/api/v4/screen/1", HttpResponse::redirect(server.url("/elsewhere")));
    server.setRoute("/elsewhere", HttpResponse::ok("{}"));
    record();
    LogCapture messages;

    QNetworkRequest request = requestFor("/api/v4/screen/1");
    request.setRawHeader("Authorization", "Token s3cr3t-t0ken");
    // Even a caller's wish to follow does not send the token on.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = manager->post(request, QByteArray("{}"));
    ASSERT_TRUE(waitForFinished(reply));

    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    EXPECT_EQ(methodsAndPaths(server), QStringList{"POST /api/v4/screen/1"});
    EXPECT_TRUE(messages.contains(QtDebugMsg, "Created"));
    EXPECT_TRUE(messages.contains(QtDebugMsg, "finished in"));
    for (const LogCapture::Line &line : messages.lines())
        EXPECT_FALSE(line.text.contains("s3cr3t")) << line.text.toStdString();
}

TEST_F(KNetworkAccessManagerTest, RestAnswerIsKeptForItsReader)
{
    server.setRoute("/api/v4/screen/2", HttpResponse::ok("{\"a\":1}"));
    record();
    QNetworkReply *reply = manager->post(requestFor("/api/v4/screen/2"), QByteArray("{}"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(KNetworkAccessManager::takeAnswer(reply), QByteArray("{\"a\":1}"));
    EXPECT_EQ(reply->readBufferSize(), KNetworkAccessManager::ReadBufferSize);
}

TEST_F(KNetworkAccessManagerTest, WriteErrorAbortsTheReply)
{
    QFile readOnly(path("ro.part"));
    ASSERT_TRUE(readOnly.open(QIODevice::WriteOnly));
    readOnly.close();
    ASSERT_TRUE(readOnly.open(QIODevice::ReadOnly));
    server.setDefaultResponse(HttpResponse::ok("data that cannot be written", ""));
    record();
    LogCapture messages;

    QNetworkRequest request = requestFor("/w");
    RequestAttribute::setTargetFile(request, &readOnly);
    QNetworkReply *reply = manager->get(request);
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(messages.contains(QtWarningMsg, "Error writing to"));
}

struct RefusedLinkCase
{
    const char *name;
    const char *url; // %1: the local server's port, %2: a local directory
};

void PrintTo(const RefusedLinkCase &c, std::ostream *os) { *os << c.name; }

class RefusedLinkTest : public KNetworkAccessManagerTest, public ::testing::WithParamInterface<RefusedLinkCase>
{
};

TEST_P(RefusedLinkTest, NoRequest)
{
    QFile local(path("local.txt"));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write("local secret");
    local.close();
    const QUrl url(QString::fromLatin1(GetParam().url)
                       .replace("%1", QString::number(server.port()))
                       .replace("%2", dir.path()));
    EXPECT_FALSE(KNetworkAccessManager::isDownloadableUrl(url));
    record();
    LogCapture messages;

    QNetworkRequest request(url);
    QNetworkReply *reply = manager->downloadToFile(request, path("refused.part"));
    // Not a null reply: the caller gives the link up as it gives up a 404.
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::ProtocolUnknownError);
    EXPECT_EQ(finished.size(), 1);
    EXPECT_TRUE(reply->readAll().isEmpty());
    EXPECT_TRUE(messages.contains(QtWarningMsg, "only http and https"));
    QTest::qWait(100);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_FALSE(QFile::exists(path("refused.part")));
}

INSTANTIATE_TEST_SUITE_P(
    Links, RefusedLinkTest,
    ::testing::Values(RefusedLinkCase{"LocalFile", "file://%2/local.txt"},
                      RefusedLinkCase{"Ftp", "ftp://127.0.0.1:%1/content.mp4"},
                      RefusedLinkCase{"UpperCaseFileScheme", "FILE://%2/local.txt"},
                      RefusedLinkCase{"NoHost", "http:///content.mp4"},
                      RefusedLinkCase{"NoScheme", "127.0.0.1:%1/content.mp4"}),
    [](const ::testing::TestParamInfo<RefusedLinkCase> &info) { return std::string(info.param.name); });

TEST_F(KNetworkAccessManagerTest, FinishedReplyDropsTimer)
{
    server.setDefaultResponse(HttpResponse::ok("x", ""));
    record();
    QNetworkReply *reply = manager->get(requestFor("/t"));
    ASSERT_TRUE(waitForFinished(reply));

    const QNetworkRequest request = reply->request();
    EXPECT_TRUE(request.attribute(RequestAttribute::CreatedAt).toTime().isValid());
    EXPECT_TRUE(request.attribute(RequestAttribute::StartedMsecs).isValid());
    EXPECT_GE(requestElapsedMsecs(request), 0);
    // The timer is gone after the reply finished; its attribute reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(RequestAttribute::inactivityTimer(request), nullptr);
}

TEST_F(KNetworkAccessManagerTest, RetryMissesDeletedFile)
{
    answer(HttpResponse::ok("", ""), HttpResponse::withStatus(500, "error page"));
    record();
    QNetworkRequest first = requestFor("/retry.mp4");
    QNetworkReply *reply = manager->downloadToFile(first, path("retry.part"));
    ASSERT_TRUE(waitForFinished(reply));
    ASSERT_EQ(reply->error(), QNetworkReply::InternalServerError);

    // What a retry does: copy the finished request, release the old file.
    QNetworkRequest retry = reply->request();
    delete RequestAttribute::targetFile(retry);
    EXPECT_EQ(RequestAttribute::targetFile(retry), nullptr);

    answer(HttpResponse::ok("", ""), HttpResponse::ok("second attempt", ""));
    QNetworkReply *again = manager->downloadToFile(retry, path("retry.part"));
    ASSERT_TRUE(waitForFinished(again));
    EXPECT_EQ(again->error(), QNetworkReply::NoError);
    EXPECT_EQ(readFile(path("retry.part")), QByteArray("second attempt"));
    EXPECT_NE(RequestAttribute::targetFile(again->request()), nullptr);
}

TEST(RequestAttributeTest, ObjectAttributeNullWhenGone)
{
    QNetworkRequest request;
    auto *file = new QFile;
    auto *report = new DownloadResult;
    auto *timer = new QTimer;
    RequestAttribute::setTargetFile(request, file);
    RequestAttribute::setDownloadResult(request, report);
    RequestAttribute::setInactivityTimer(request, timer);
    const QNetworkRequest copy = request;
    EXPECT_EQ(RequestAttribute::targetFile(copy), file);
    EXPECT_EQ(RequestAttribute::downloadResult(copy), report);
    EXPECT_EQ(RequestAttribute::inactivityTimer(copy), timer);

    delete file;
    delete report;
    delete timer;
    EXPECT_EQ(RequestAttribute::targetFile(copy), nullptr);
    EXPECT_EQ(RequestAttribute::downloadResult(copy), nullptr);
    EXPECT_EQ(RequestAttribute::inactivityTimer(copy), nullptr);
}

TEST(RequestAttributeTest, ARawPointerIsNotTrusted)
{
    QFile file;
    QNetworkRequest request;
    request.setAttribute(RequestAttribute::TargetFile, QVariant::fromValue(static_cast<QObject *>(&file)));
    EXPECT_EQ(RequestAttribute::targetFile(request), nullptr);
}

TEST(RequestAttributeTest, NumbersAreTheServerProtocolsOwn)
{
    EXPECT_EQ(RequestAttribute::Type, QNetworkRequest::User + 1);
    EXPECT_EQ(RequestAttribute::RetryCount, QNetworkRequest::User + 2);
    EXPECT_EQ(RequestAttribute::TargetFile, QNetworkRequest::User + 4);
    EXPECT_EQ(RequestAttribute::CreatedAt, QNetworkRequest::User + 5);
    EXPECT_EQ(RequestAttribute::Report, QNetworkRequest::User + 6);
    EXPECT_EQ(RequestAttribute::InactivityTimer, QNetworkRequest::User + 8);
    EXPECT_EQ(RequestAttribute::RetryDelay, QNetworkRequest::User + 9);
}

TEST(ElapsedTimeTest, TimeOfDayAcrossMidnight)
{
    struct Case
    {
        QTime start;
        QTime now;
        qint64 expected;
    };
    const Case cases[] = {
        {QTime(10, 0, 0, 0), QTime(10, 0, 2, 500), 2500},
        {QTime(23, 59, 59, 500), QTime(0, 0, 0, 250), 750},
        {QTime(), QTime(10, 0), 0},
        {QTime(10, 0), QTime(), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(timeOfDayElapsedMsecs(c.start, c.now), c.expected) << c.start.toString().toStdString();
}

TEST(ElapsedTimeTest, MonotonicStartWinsOverTheTimeOfDay)
{
    QNetworkRequest request;
    // A time of day an hour ago, e.g. before the time zone moved the clock.
    request.setAttribute(RequestAttribute::CreatedAt, QTime::currentTime().addSecs(-3600));
    request.setAttribute(RequestAttribute::StartedMsecs, Clock::steadyMsecs() - 5000);
    const qint64 elapsed = requestElapsedMsecs(request);
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 3600000);

    QNetworkRequest unstamped;
    EXPECT_EQ(requestElapsedMsecs(unstamped), 0);
}

} // namespace
