// Undelivered error reports over long stretches without a working report
// server: what is kept on disk stays within its count and byte limits (the
// oldest going first), and resending stops at the first failure and pauses,
// twice as long after every further failing resend.
#include "tests/common/raventestsupport.h"

#include <QDateTime>
#include <QFileInfo>

#include <ostream>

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

QString eventId(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

} // namespace

class RavenStoredLimitsTest : public RavenFixture
{
protected:
    void SetUp() override
    {
        RavenFixture::SetUp();
        server.setDefaultResponse(HttpResponse::withStatus(500, "down"));
        makeRaven();
        spy = std::make_unique<QSignalSpy>(raven.get(), &Raven::eventSent);
    }
    void TearDown() override
    {
        spy.reset();
        RavenFixture::TearDown();
    }

    int posts() const { return log->textsContaining("url=").size(); }

    // Ends a report and waits for its answer, so that reports are stored in
    // the order they were made.
    QString reportAndWait(const QString &text)
    {
        const int answered = spy->count();
        const QString id = report(text);
        EXPECT_TRUE(waitForEvents(*spy, answered + 1));
        return id;
    }

    // Asks for a resend and waits until it has ended; how many reports it
    // posted.
    int resendAndSettle()
    {
        const int before = posts();
        emit raven->sendAllPending();
        QCoreApplication::sendPostedEvents(raven.get(), QEvent::MetaCall);
        EXPECT_TRUE(waitUntil([&] { return !raven->isResending(); }));
        return posts() - before;
    }

    // Stored reports left by an earlier run, the first one stored first.
    void storeEarlier(int count)
    {
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int n = 1; n <= count; ++n) {
            writeStored(eventId(n), storedEvent(eventId(n), QStringLiteral("earlier %1").arg(n)));
            QFile file(storedPath(eventId(n)));
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(start.addSecs(n * 60), QFileDevice::FileModificationTime));
        }
    }

    qint64 bytesOnDisk() const
    {
        qint64 total = 0;
        for (const QString &name : storedFiles())
            total += QFileInfo(storedPath(name)).size();
        return total;
    }

    std::unique_ptr<QSignalSpy> spy;
};

struct LimitCase
{
    const char *name;
    int maxReports;
    qint64 maxBytes;
    int reports;
    int textSize; // the report's text; its stored form is some 500 bytes more
    int kept;
};

void PrintTo(const LimitCase &limitCase, std::ostream *out)
{
    *out << limitCase.name;
}

class RavenStoredLimits : public RavenStoredLimitsTest, public ::testing::WithParamInterface<LimitCase>
{
};

TEST_P(RavenStoredLimits, KeepTheNewestReportsWithinTheLimits)
{
    const LimitCase &limits = GetParam();
    raven->setStoreLimits(limits.maxReports, limits.maxBytes);

    QStringList made;
    for (int n = 0; n < limits.reports; ++n)
        made.append(reportAndWait(QStringLiteral("report %1 ").arg(n) + QString(limits.textSize, 'x')));

    QStringList expected = made.mid(made.size() - limits.kept);
    expected.sort();
    EXPECT_EQ(storedFiles(), expected);
    EXPECT_LE(bytesOnDisk(), limits.maxBytes);
    EXPECT_EQ(raven->storedReportCount(), storedFiles().size());
    EXPECT_EQ(raven->storedReportBytes(), bytesOnDisk());
}

INSTANTIATE_TEST_SUITE_P(
    Raven, RavenStoredLimits,
    ::testing::Values(LimitCase{"byCount", 4, 1024 * 1024, 10, 100, 4},
                      // 4000 text bytes make a report of 4 to 5 KiB: three fit.
                      LimitCase{"byBytes", 100, 15000, 8, 4000, 3},
                      LimitCase{"reportLargerThanAllowed", 100, 1000, 3, 2000, 0},
                      LimitCase{"belowBoth", 10, 1024 * 1024, 6, 100, 6}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RavenStoredLimitsTest, DefaultLimitsAreAHundredReportsAndTwoMebibytes)
{
    EXPECT_EQ(Raven::MaxStoredReports, 100);
    EXPECT_EQ(Raven::MaxStoredBytes, 2 * 1024 * 1024);
    storeEarlier(Raven::MaxStoredReports + 5);
    reportAndWait(QStringLiteral("one more"));
    EXPECT_EQ(storedFiles().size(), Raven::MaxStoredReports);
    EXPECT_EQ(raven->storedReportCount(), Raven::MaxStoredReports);
    for (int n = 1; n <= 6; ++n)
        EXPECT_FALSE(QFileInfo::exists(storedPath(eventId(n)))) << n;
    EXPECT_TRUE(QFileInfo::exists(storedPath(eventId(7))));
}

TEST_F(RavenStoredLimitsTest, ReportsLeftByAnEarlierRunAreTrimmedOldestFirst)
{
    storeEarlier(8);
    raven->setStoreLimits(5, 1024 * 1024);

    EXPECT_EQ(resendAndSettle(), 1);
    QStringList expected;
    for (int n = 4; n <= 8; ++n)
        expected.append(eventId(n));
    EXPECT_EQ(storedFiles(), expected);
    // The oldest that is kept goes first.
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(json(server.request(0).body).value("event_id").toString(), eventId(4));
}

TEST_F(RavenStoredLimitsTest, ResendStopsAtTheFirstFailure)
{
    storeEarlier(6);
    EXPECT_EQ(resendAndSettle(), 1);
    EXPECT_EQ(raven->resendPause(), Raven::FirstResendPause);
    EXPECT_EQ(storedFiles().size(), 6);

    // Paused: asking again posts nothing.
    EXPECT_FALSE(raven->isResendDue());
    EXPECT_EQ(resendAndSettle(), 0);
    EXPECT_TRUE(log->contains("Stored messages are sent again after a pause of"));
}

TEST_F(RavenStoredLimitsTest, PauseDoublesUpToItsMaximumAndEndsWithADelivery)
{
    storeEarlier(6);
    raven->setResendPause(5, 40);
    const int expectedPauses[] = {5, 10, 20, 40, 40, 40};
    for (const int expected : expectedPauses) {
        ASSERT_TRUE(waitUntil([&] { return raven->isResendDue(); }));
        EXPECT_EQ(resendAndSettle(), 1);
        EXPECT_EQ(raven->resendPause(), expected);
    }
    EXPECT_EQ(storedFiles().size(), 6);

    server.setDefaultResponse(HttpResponse::ok("{\"id\":\"x\"}"));
    ASSERT_TRUE(waitUntil([&] { return raven->isResendDue(); }));
    EXPECT_EQ(resendAndSettle(), 6);
    EXPECT_EQ(raven->resendPause(), 0);
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_EQ(raven->storedReportCount(), 0);

    // A fresh failure starts again from the first pause.
    server.setDefaultResponse(HttpResponse::withStatus(500));
    reportAndWait(QStringLiteral("down again"));
    EXPECT_EQ(resendAndSettle(), 1);
    EXPECT_EQ(raven->resendPause(), 5);
}

TEST_F(RavenStoredLimitsTest, DeliveredReportEndsThePause)
{
    storeEarlier(2);
    EXPECT_EQ(resendAndSettle(), 1);
    ASSERT_EQ(raven->resendPause(), Raven::FirstResendPause);

    server.setDefaultResponse(HttpResponse::ok("{\"id\":\"x\"}"));
    const QString fresh = reportAndWait(QStringLiteral("server is back"));
    EXPECT_EQ(raven->resendPause(), 0);
    EXPECT_TRUE(raven->isResendDue());
    EXPECT_EQ(resendAndSettle(), 2);
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(storedPath(fresh)));
}

// Update runs against a report server that always fails: each run makes
// two reports and asks for a resend. Posts per run and what is kept, on disk
// and in memory, stay at their bounds however many runs go by.
TEST_F(RavenStoredLimitsTest, ManyFailingRunsStayWithinTheBounds)
{
    // Every stored report is synced to disk, so the runs here are fewer
    // than a device sees in weeks; bench/raven goes through 200 of them.
    constexpr int Runs = 40;
    constexpr int MaxReports = 10;
    constexpr qint64 MaxBytes = 64 * 1024;
    raven->setStoreLimits(MaxReports, MaxBytes);
    raven->setResendPause(1, 4);

    int mostPostsInARun = 0;
    for (int run = 0; run < Runs; ++run) {
        const int before = posts();
        resendAndSettle();
        reportAndWait(QStringLiteral("run %1 failed").arg(run));
        reportAndWait(QStringLiteral("run %1 parse error").arg(run));
        mostPostsInARun = qMax(mostPostsInARun, posts() - before);
        ASSERT_LE(storedFiles().size(), MaxReports) << "run " << run;
        ASSERT_LE(raven->storedReportCount(), MaxReports) << "run " << run;
        ASSERT_LE(raven->storedReportBytes(), MaxBytes) << "run " << run;
    }
    EXPECT_LE(mostPostsInARun, 3);
    EXPECT_EQ(storedFiles().size(), MaxReports);
    EXPECT_EQ(raven->storedReportCount(), MaxReports);
    EXPECT_EQ(raven->storedReportBytes(), bytesOnDisk());
    EXPECT_LE(bytesOnDisk(), MaxBytes);
}
