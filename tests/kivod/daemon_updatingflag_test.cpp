// The real kivod started over the settings of a daemon that was killed in
// the middle of an update run: its "isUpdating" flag and stamp are still in
// the settings file. The restarted daemon, told to update at once, runs the
// update against the demo management server on 127.0.0.1. And the daemon
// under the address-space limit of a small board, given an answer of
// 200 MiB.
#include "tests/kivod/daemonrunner.h"
#include "tests/support/demomanagementserver.h"
#include "tests/support/waituntil.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace {

constexpr int kRunStartTimeoutMs = 30000;

struct LeftFlagCase
{
    const char *name;
    // The stamp the killed run left, as the store writes it: local time
    // without a zone.
    QString requestedAt;
};

void PrintTo(const LeftFlagCase &c, std::ostream *out)
{
    *out << c.name;
}

QString localText(qint64 secsFromNow)
{
    return QDateTime::currentDateTime().addSecs(secsFromNow).toString(Qt::ISODateWithMs);
}

class LeftUpdatingFlag : public ::testing::TestWithParam<LeftFlagCase>
{
};

TEST_P(LeftUpdatingFlag, restartClearsItAndRunsOnUpdateOption)
{
    DemoManagementServer demo;
    ASSERT_TRUE(demo.listen());
    DaemonRunner daemon;
    for (const auto &setting : demo.daemonSettings())
        daemon.setSetting(setting.first, setting.second);
    daemon.setSetting(QStringLiteral("isUpdating"), true);
    daemon.setSetting(QStringLiteral("updateRequestedAt"), GetParam().requestedAt);

    QProcess *process = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    EXPECT_TRUE(daemon.logText().contains(QStringLiteral("its flag is cleared")));

    // The run the option asked for reaches the server.
    const bool asked = waitUntil(
        [&] {
            return !demo.server().requestsUnder(QStringLiteral("/api/v4/screen/")).isEmpty()
                || process->state() == QProcess::NotRunning;
        },
        kRunStartTimeoutMs);
    EXPECT_TRUE(asked && !demo.server().requestsUnder(QStringLiteral("/api/v4/screen/")).isEmpty())
        << daemon.logText().toStdString();

    EXPECT_EQ(daemon.terminate(process), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftUpdatingFlag,
    ::testing::Values(LeftFlagCase{"justNow", localText(0)},
                      // The killed run had moved the device to a zone five hours behind.
                      LeftFlagCase{"fromAnotherTimeZone", localText(5 * 3600)},
                      // The clock was set back a day after the kill.
                      LeftFlagCase{"inTheFuture", localText(24 * 3600)}),
    [](const ::testing::TestParamInfo<LeftFlagCase> &info) { return std::string(info.param.name); });

TEST(LeftUpdatingFlag, startedDaemonAnswersThatNothingRuns)
{
    DaemonRunner daemon;
    daemon.setSetting(QStringLiteral("isUpdating"), true);
    daemon.setSetting(QStringLiteral("updateRequestedAt"), localText(0));
    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();

    RpcConnection connection = daemon.connect();
    EXPECT_FALSE(connection.client->isUpdating());
    connection.close();
    EXPECT_EQ(daemon.terminate(process), 0);
    EXPECT_FALSE(daemon.hasSetting(QStringLiteral("isUpdating")));
    EXPECT_FALSE(daemon.hasSetting(QStringLiteral("updateRequestedAt")));
}

// The sanitizers reserve far more address space than any limit a board
// has, so the daemon could not even start under one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(LargeAnswer, daemonUnderAnAddressSpaceLimitSurvivesAnAnswerOf200MiB)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
    DemoManagementServer demo;
    ASSERT_TRUE(demo.listen());
    // The first request of a device without screen code is its registration.
    demo.server().http().enqueue(HttpResponse::inflated(qint64(200) << 20, "{\"binding\":{}}"));
    DaemonRunner daemon;
    for (const auto &setting : demo.daemonSettings())
        daemon.setSetting(setting.first, setting.second);
    daemon.setChildSetup([] {
        const rlim_t bytes = rlim_t(1536) << 20;
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(120);
    });

    QProcess *process = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    ASSERT_TRUE(daemon.waitForLog(process, QStringLiteral("larger than"), kRunStartTimeoutMs))
        << daemon.output(process).toStdString();
    // The run's end is handled and the daemon still answers.
    ASSERT_TRUE(daemon.waitForLog(process, QStringLiteral("Failed fetching info"), kRunStartTimeoutMs))
        << daemon.output(process).toStdString();
    RpcConnection connection = daemon.connect();
    EXPECT_FALSE(connection.client->hasProductInfo());
    connection.close();
    EXPECT_EQ(daemon.terminate(process), 0) << daemon.output(process).toStdString();
}

} // namespace
