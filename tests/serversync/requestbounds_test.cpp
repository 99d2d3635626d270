// The manager's bounds on what a server sends: the size of an API answer,
// the overall deadline of an API request and the rate floor of a download,
// each against the test's own HTTP server on 127.0.0.1 with the bounds
// shortened.
#include "serversync/knetworkaccessmanager.h"
#include "serversync/requestattributes.h"
#include "tests/support/localhttpserver.h"
#include "tests/support/logcapture.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

constexpr qint64 kCap = 256 * 1024;
constexpr int kWaitMs = 15000;

class ManagerBounds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        ASSERT_TRUE(dir.isValid());
        KNetworkAccessManager::setInactivityTimeout(2000);
        KNetworkAccessManager::setMaximumAnswerSize(kCap);
        manager = std::make_unique<KNetworkAccessManager>();
        QObject::connect(manager.get(), &QNetworkAccessManager::finished, manager.get(),
                         [this](QNetworkReply *reply) { finished.append(reply); });
    }

    void TearDown() override
    {
        manager.reset();
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
        KNetworkAccessManager::setMaximumAnswerSize(-1);
        KNetworkAccessManager::setRequestDeadline(-1);
        KNetworkAccessManager::setRateFloor(-1, -1);
    }

    QNetworkReply *postTo(const QString &path)
    {
        QNetworkRequest request(server.url(path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        return manager->post(request, QByteArray("{}"));
    }

    bool waitForFinished(QNetworkReply *reply)
    {
        return reply && QTest::qWaitFor([&] { return finished.contains(reply); }, kWaitMs);
    }

    LocalHttpServer server;
    QTemporaryDir dir;
    std::unique_ptr<KNetworkAccessManager> manager;
    QList<QNetworkReply *> finished;
};

struct AnswerCase
{
    const char *name;
    HttpResponse response;
    bool refused;
    qint64 readable; // bytes the reader gets when not refused
};

void PrintTo(const AnswerCase &c, std::ostream *out)
{
    *out << c.name;
}

class AnswerSize : public ManagerBounds, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(AnswerSize, OverTheCapRefusedWhileArriving)
{
    const AnswerCase &c = GetParam();
    server.setRoute("/api/v4/screen/1", c.response);
    LogCapture log;
    QNetworkReply *reply = postTo(QStringLiteral("/api/v4/screen/1"));
    ASSERT_TRUE(waitForFinished(reply));
    const bool refused = !log.textsContaining(QStringLiteral("larger than")).isEmpty();
    EXPECT_EQ(refused, c.refused);
    if (c.refused) {
        EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    } else {
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        EXPECT_EQ(reply->readAll().size(), c.readable);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerSize,
    ::testing::Values(AnswerCase{"small", HttpResponse::ok("{\"a\":1}"), false, 7},
                      AnswerCase{"exactlyTheCap", HttpResponse::inflated(kCap, "{\"a\":1}"), false, kCap},
                      AnswerCase{"announcedOverTheCap", HttpResponse::inflated(kCap + 1, "{\"a\":1}"), true, 0},
                      AnswerCase{"hugeAnnounced", HttpResponse::inflated(qint64(200) << 20, "{"), true, 0},
                      AnswerCase{"unannouncedOverTheCap",
                                 HttpResponse::inflatedUnannounced(qint64(8) << 20, "{\"a\":1}"), true, 0},
                      AnswerCase{"unannouncedUnderTheCap", HttpResponse::inflatedUnannounced(kCap / 2, "{"),
                                 false, kCap / 2}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

// Between the reply's read buffer and the default cap: read whole.
TEST_F(ManagerBounds, DefaultCapReadsAnswersLargerThanTheReadBuffer)
{
    KNetworkAccessManager::setMaximumAnswerSize(-1);
    const qint64 size = KNetworkAccessManager::ReadBufferSize + 1024 * 1024;
    ASSERT_LT(size, KNetworkAccessManager::DefaultMaximumAnswerSize);
    server.setRoute("/api/v4/screen/1", HttpResponse::inflated(size, "{}"));
    QNetworkReply *reply = postTo(QStringLiteral("/api/v4/screen/1"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(reply->readAll().size(), size);
}

TEST_F(ManagerBounds, TrickledAnswerEndsAtTheRequestDeadline)
{
    KNetworkAccessManager::setRequestDeadline(600);
    KNetworkAccessManager::setMaximumAnswerSize(-1);
    // Each byte comes well within the inactivity time-out.
    server.setRoute("/api/v4/screen/1", HttpResponse::trickle("{", 50));
    LogCapture log;
    QNetworkReply *reply = postTo(QStringLiteral("/api/v4/screen/1"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(log.textsContaining(QStringLiteral("did not finish within 600 msecs")).size(), 1);
}

TEST_F(ManagerBounds, AnswerWithinTheDeadlineIsKept)
{
    KNetworkAccessManager::setRequestDeadline(5000);
    server.setRoute("/api/v4/screen/1", HttpResponse::trickle("{", 10, 1, 5, 6));
    QNetworkReply *reply = postTo(QStringLiteral("/api/v4/screen/1"));
    ASSERT_TRUE(waitForFinished(reply));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->readAll(), QByteArray("{     "));
}

struct RateCase
{
    const char *name;
    HttpResponse response;
    bool aborted;
};

void PrintTo(const RateCase &c, std::ostream *out)
{
    *out << c.name;
}

class DownloadRate : public ManagerBounds, public ::testing::WithParamInterface<RateCase>
{
};

// The floor: 1 KiB/s over windows of 1 s, 1024 bytes a window.
TEST_P(DownloadRate, DownloadsBelowTheRateFloorAreAborted)
{
    const RateCase &c = GetParam();
    KNetworkAccessManager::setRateFloor(1000, 1024);
    KNetworkAccessManager::setMaximumAnswerSize(-1);
    server.setHandler([c](const HttpRequest &request) {
        return request.method == "HEAD" ? HttpResponse::ok() : c.response;
    });
    LogCapture log;
    QNetworkRequest request(server.url(QStringLiteral("/file.mp4")));
    QNetworkReply *reply = manager->downloadToFile(request, dir.filePath(QStringLiteral("file.part")));
    ASSERT_TRUE(waitForFinished(reply));
    const bool aborted = !log.textsContaining(QStringLiteral("msecs, less than 1024")).isEmpty();
    EXPECT_EQ(aborted, c.aborted);
    EXPECT_EQ(reply->error(), c.aborted ? QNetworkReply::OperationCanceledError : QNetworkReply::NoError);
    delete RequestAttribute::targetFile(reply->request());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadRate,
    ::testing::Values(RateCase{"trickledForEver", HttpResponse::trickle("x", 20), true},
                      RateCase{"trickledBelowTheFloor", HttpResponse::trickle("x", 25, 4, 400, 1601), true},
                      RateCase{"fastAndLarge", HttpResponse::inflated(qint64(8) << 20), false},
                      RateCase{"steadyAboveTheFloor", HttpResponse::trickle("x", 20, 256, 40, 10241), false}),
    [](const ::testing::TestParamInfo<RateCase> &info) { return std::string(info.param.name); });

} // namespace
