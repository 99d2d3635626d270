// The error reports a run sends about itself: "Update started" when it
// begins, then "Update finished" or "Update failed", once each, as
// informational reports to the error-report server.

#include "tests/support/localhttpserver.h"
#include "tests/support/updaterdevice.h"
#include "tests/support/waituntil.h"

#include "common/report/raven.h"
#include "common/report/ravenholder.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// The daemon's application holds the process's error-report client; the
// run finds it through the application object.
class ReportingApplication : public QCoreApplication, public RavenHolder
{
    Q_OBJECT
    Q_INTERFACES(RavenHolder)

public:
    ReportingApplication(int &argc, char **argv)
        : QCoreApplication(argc, argv)
    {
    }
};

using namespace updatertest;

namespace {

struct ReportCase
{
    const char *name;
    int screenStatus;
    QString outcome;
    QStringList reports;
};

void PrintTo(const ReportCase &c, std::ostream *out)
{
    *out << c.name;
}

class RunReportsTest : public ::testing::TestWithParam<ReportCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sentry.listen());
        client = std::make_unique<Raven>(QStringLiteral("http://public:secret@127.0.0.1:%1/5").arg(sentry.port()));
        RavenHolder::of(QCoreApplication::instance())->setRaven(client.get());
    }

    void TearDown() override
    {
        RavenHolder::of(QCoreApplication::instance())->setRaven(nullptr);
        client.reset();
    }

    // The informational reports that reached the server, in order.
    QStringList infoReports() const
    {
        QStringList texts;
        for (const HttpRequest &request : sentry.requestsTo(QStringLiteral("/api/5/store/"))) {
            const QJsonObject event = QJsonDocument::fromJson(request.body).object();
            if (event.value(QStringLiteral("level")).toString() == QLatin1String("info"))
                texts << event.value(QStringLiteral("message")).toString();
        }
        return texts;
    }

    UpdaterDevice device;
    LocalHttpServer sentry;
    std::unique_ptr<Raven> client;
};

} // namespace

TEST_P(RunReportsTest, TellTheStartAndTheOutcome)
{
    const ReportCase &c = GetParam();
    device.answer(ScreenAnswer());
    device.server.setScreenReplyStatus(c.screenStatus);
    device.schedule(UpdateSlot::Meta);

    const UpdateRunRecord run = device.run();
    ASSERT_EQ(run.outcomes, QStringList{c.outcome});

    EXPECT_TRUE(waitUntil([&] { return infoReports().size() >= c.reports.size(); }))
        << infoReports().join(QLatin1Char('|')).toStdString();
    // Nothing more follows.
    QTest::qWait(100);
    EXPECT_EQ(infoReports(), c.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunReportsTest,
    ::testing::Values(ReportCase{"Finished", 200, QStringLiteral("finished"),
                                 {QStringLiteral("Update started"), QStringLiteral("Update finished")}},
                      ReportCase{"Failed", 500, QStringLiteral("failed"),
                                 {QStringLiteral("Update started"), QStringLiteral("Update failed")}}),
    [](const ::testing::TestParamInfo<ReportCase> &info) { return std::string(info.param.name); });

int main(int argc, char **argv)
{
    ReportingApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "updater_reports_test.moc"
