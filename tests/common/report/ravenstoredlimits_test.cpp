// Undelivered error reports over long stretches without a working report
// server: what is kept on disk stays within its count and byte limits (the
// oldest going first), and resending stops at the first failure and pauses,
// twice as long after every further failing resend.
#include "tests/common/report/raventestsupport.h"

#include <QDateTime>
#include <QFileInfo>

#include <ostream>

using namespace raventest;

namespace {

QByteArray storedEvent(const QString &id, const QString &text, const QString &level = QStringLiteral("error"))
{
    QJsonObject event;
    event["event_id"] = id;
    event["message"] = text;
    event["level"] = level;
    return QJsonDocument(event).toJson(QJsonDocument::Indented);
}

// The levels of a row, one letter each: F(atal), E(rror), W(arning), I(nfo),
// D(ebug); in lower case a report of that level larger than the byte limit
// on its own. Stored by an earlier run, X is a file that is no JSON at all
// and A a JSON document that is no object.
Raven::RavenLevel levelOf(char letter)
{
    switch (QChar::toUpper(uint(letter))) {
    case 'F': return Raven::Fatal;
    case 'E': return Raven::Error;
    case 'W': return Raven::Warning;
    case 'I': return Raven::Info;
    default: return Raven::Debug;
    }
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
    QString reportAndWait(const QString &text, Raven::RavenLevel level = Raven::Error)
    {
        const int answered = spy->count();
        const QString id = report(text, level);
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

    // The text of a report made for a letter of a LevelCase.
    static QString textFor(char letter, int n, qint64 maxBytes)
    {
        const int size = QChar::isLower(uint(letter)) ? int(maxBytes) : 1000;
        return QStringLiteral("report %1 ").arg(n) + QString(size, 'x');
    }

    // Stored reports left by an earlier run, the first one stored first;
    // levels as in a LevelCase, error where none is given.
    void storeEarlier(int count, const char *levels = "", qint64 maxBytes = Raven::MaxStoredBytes)
    {
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int n = 1; n <= count; ++n) {
            const char letter = n <= int(qstrlen(levels)) ? levels[n - 1] : 'E';
            QByteArray content = storedEvent(eventId(n), textFor(letter, n, maxBytes), levelString(levelOf(letter)));
            if (letter == 'X')
                content = "not a report {" + QByteArray(100, 'x');
            else if (letter == 'A')
                content = "[\"" + eventId(n).toUtf8() + "\", \"fatal\"]";
            writeStored(eventId(n), content);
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

// Over a limit, the oldest report of the least severe level goes first: a
// fatal report outlasts any number of later info ones.
struct LevelCase
{
    const char *name;
    bool earlierRun; // stored by an earlier run (levels read from the files) or made here
    int maxReports;
    qint64 maxBytes;
    const char *levels; // in the order stored
    QList<int> kept;    // indices into levels
};

void PrintTo(const LevelCase &levelCase, std::ostream *out)
{
    *out << levelCase.name;
}

class RavenStoredLevels : public RavenStoredLimitsTest, public ::testing::WithParamInterface<LevelCase>
{
};

TEST_P(RavenStoredLevels, LeastSevereGoFirst)
{
    const LevelCase &c = GetParam();
    const int count = int(qstrlen(c.levels));
    QStringList made;
    if (c.earlierRun) {
        storeEarlier(count, c.levels, c.maxBytes);
        for (int n = 1; n <= count; ++n)
            made.append(eventId(n));
        raven->setStoreLimits(c.maxReports, c.maxBytes);
        EXPECT_EQ(resendAndSettle(), 1); // sees the directory, trims, posts the oldest kept
    } else {
        raven->setStoreLimits(c.maxReports, c.maxBytes);
        for (int n = 0; n < count; ++n)
            made.append(reportAndWait(textFor(c.levels[n], n, c.maxBytes), levelOf(c.levels[n])));
    }

    QStringList expected;
    for (const int index : c.kept)
        expected.append(made.at(index));
    expected.sort();
    EXPECT_EQ(storedFiles(), expected);
    EXPECT_EQ(raven->storedReportCount(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Raven, RavenStoredLevels,
    ::testing::Values(LevelCase{"fatalOutlastsInfos", false, 4, 1024 * 1024, "FIIIIIII", {0, 5, 6, 7}},
                      LevelCase{"tiesDropTheOldest", false, 4, 1024 * 1024, "EEEEEE", {2, 3, 4, 5}},
                      LevelCase{"leastSevereFirst", false, 4, 1024 * 1024, "WEIDFI", {0, 1, 4, 5}},
                      LevelCase{"fullOfFatalKeepsThemAll", false, 4, 1024 * 1024, "FFFFI", {0, 1, 2, 3}},
                      // A report here is some 1.5 KiB: three fit.
                      LevelCase{"byBytes", false, 100, 5000, "FIIIIE", {0, 4, 5}},
                      LevelCase{"earlierRunFatalOutlastsInfos", true, 4, 1024 * 1024, "IFIIIIII", {1, 5, 6, 7}},
                      // A report that can never fit goes before any other,
                      // whatever its level: the infos stay.
                      LevelCase{"fatalOverTheByteLimitGoesFirst", false, 100, 8000, "IIIIf", {0, 1, 2, 3}},
                      LevelCase{"earlierRunFatalOverTheByteLimitGoesFirst", true, 100, 8000, "IIIfI", {0, 1, 2, 4}},
                      // Neither can ever be delivered: they go before the
                      // least severe real report.
                      LevelCase{"earlierRunNoJsonGoesFirst", true, 4, 1024 * 1024, "DDDDX", {0, 1, 2, 3}},
                      LevelCase{"earlierRunNoObjectGoesFirst", true, 4, 1024 * 1024, "DDDDA", {0, 1, 2, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

// The server refuses only the oldest report (one it cannot take, say): a
// report that fails again goes to the back, so the next resend starts with
// the others and they are delivered, in this process and after a restart.
TEST_F(RavenStoredLimitsTest, ReportThatFailsAgainDoesNotHoldUpTheOthers)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "in one process");
        QDir(messagesDir()).removeRecursively();
        server.clearRequests();
        storeEarlier(3);
        const QString refused = eventId(1);
        server.setHandler([refused](const HttpRequest &request) {
            return json(request.body).value("event_id").toString() == refused ? HttpResponse::withStatus(400)
                                                                               : HttpResponse::ok("{}");
        });
        makeRaven();
        spy = std::make_unique<QSignalSpy>(raven.get(), &Raven::eventSent);
        raven->setResendPause(1, 1);

        EXPECT_EQ(resendAndSettle(), 1);
        ASSERT_EQ(server.requestCount(), 1);
        EXPECT_EQ(storedFiles().size(), 3);
        if (restart) {
            spy.reset();
            makeRaven();
            spy = std::make_unique<QSignalSpy>(raven.get(), &Raven::eventSent);
        }

        ASSERT_TRUE(waitUntil([&] { return raven->isResendDue(); }));
        EXPECT_EQ(resendAndSettle(), 3);
        EXPECT_EQ(storedFiles(), QStringList{refused});
        QStringList order;
        for (const HttpRequest &request : server.requests())
            order.append(json(request.body).value("event_id").toString());
        EXPECT_EQ(order, (QStringList{refused, eventId(2), eventId(3), refused}));
        server.setHandler({});
        spy.reset();
        raven.reset();
    }
}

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
