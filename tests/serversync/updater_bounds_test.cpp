// An update run against a hostile management server on 127.0.0.1: answers
// too large to read, answers and downloads that trickle, a run that goes on
// past its deadline, memory that runs out while an answer is read. The
// bounds are shortened; a real store in a temporary data home keeps what the
// run did.
#include "tests/support/fakemanagementserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"

#include "serversync/kivaraapi.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/updater.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <ostream>

using namespace updatertest;

namespace {

constexpr qint64 kCap = 64 * 1024;
constexpr int kRunTimeoutMs = 20000;

// Every run here is a full one against an empty product: what a test adds
// is the bound it shortens and how the server misbehaves.
class BoundsDevice : public UpdaterDevice
{
public:
    BoundsDevice()
    {
        schedule(UpdateSlot::Full);
        answer(ScreenAnswer());
    }
};

struct LargeAnswerCase
{
    const char *name;
    bool registers; // no screen code: the registration answer is the large one
    HttpResponse answer;
};

void PrintTo(const LargeAnswerCase &c, std::ostream *out)
{
    *out << c.name;
}

class LargeAnswer : public ::testing::TestWithParam<LargeAnswerCase>
{
};

// A readable document padded past the cap: read, it would make a good run.
TEST_P(LargeAnswer, OverTheCapFailsAndKeepsEvents)
{
    const LargeAnswerCase &c = GetParam();
    BoundsDevice device;
    KNetworkAccessManager::setMaximumAnswerSize(kCap);
    if (c.registers) {
        device.store->setScreenCode(QString());
        device.server.setRegistration(QStringLiteral("SCR-1"), 17);
    }
    device.server.http().enqueue(c.answer);
    ASSERT_TRUE(device.store->recordEvent(kivara::EventType::RUNNING, 0));
    LogCapture log;

    const UpdateRunRecord run = device.run(kRunTimeoutMs);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_EQ(run.states, (QList<int>{1, 7}));
    EXPECT_TRUE(log.contains(QStringLiteral("larger than 65536 bytes")));
    EXPECT_TRUE(device.hasError(kivara::Errors::CANNOT_REACH_SERVER));
    EXPECT_FALSE(device.store->hasProductInfo());
    EXPECT_FALSE(device.store->isUpdating());
    // The event went with the refused request and is still there for the next one.
    EXPECT_EQ(selectRows(QStringLiteral("SELECT COUNT(*) FROM events WHERE eventType = %1")
                             .arg(int(kivara::EventType::RUNNING))),
              QStringList{QStringLiteral("1")});
    // The answer never reaches a log line.
    for (const QString &text : log.texts())
        EXPECT_LT(text.size(), 16 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeAnswer,
    ::testing::Values(
        LargeAnswerCase{"screenAnswerAnnounced", false,
                        HttpResponse::inflated(qint64(1) << 20, ScreenAnswer().toText())},
        LargeAnswerCase{"screenAnswerUnannounced", false,
                        HttpResponse::inflatedUnannounced(qint64(1) << 20, ScreenAnswer().toText())},
        LargeAnswerCase{"screenAnswerOf200MiB", false,
                        HttpResponse::inflated(qint64(200) << 20, ScreenAnswer().toText())},
        LargeAnswerCase{"registrationAnswer", true,
                        HttpResponse::inflated(qint64(1) << 20,
                                               "{\"binding\":{\"screen\":{\"code\":\"SCR-1\",\"showcase\":17}}}")}),
    [](const ::testing::TestParamInfo<LargeAnswerCase> &info) { return std::string(info.param.name); });

TEST(UpdaterBounds, OutOfMemoryWhileReadingTheAnswerFailsTheRun)
{
    BoundsDevice device;
    KivaraApi::setDocumentReaderForTesting([](const QByteArray &) -> QJsonDocument { throw std::bad_alloc(); });
    LogCapture log;

    const UpdateRunRecord run = device.run(kRunTimeoutMs);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_EQ(run.states, (QList<int>{1, 7}));
    EXPECT_TRUE(log.contains(QStringLiteral("Out of memory while reading the answer")));
    EXPECT_FALSE(device.store->hasProductInfo());
    EXPECT_FALSE(device.store->isUpdating());
}

TEST(UpdaterBounds, TrickledScreenAnswerEndsAtTheRateFloor)
{
    BoundsDevice device;
    KNetworkAccessManager::setRateFloor(800, 1024);
    // A byte every 50 ms: the inactivity timer never fires.
    device.server.http().enqueue(HttpResponse::trickle("{", 50));
    LogCapture log;

    const UpdateRunRecord run = device.run(kRunTimeoutMs);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_TRUE(log.contains(QStringLiteral("msecs, less than 819")));
    EXPECT_TRUE(device.hasError(kivara::Errors::CANNOT_REACH_SERVER));
}

TEST(UpdaterBounds, TrickledDownloadIsLeftForTheNextLink)
{
    BoundsDevice device;
    KNetworkAccessManager::setRateFloor(500, 1024);
    const QByteArray video(8192, 'v');
    device.server.serveFile(QStringLiteral("v1b.m4v"), video);
    device.server.failFile(QStringLiteral("v1a.m4v"), {HttpResponse::trickle("x", 20, 1, -1, video.size())});
    const QString slow = device.server.fileUrl(QStringLiteral("v1a.m4v"));
    ScreenAnswer answer;
    answer.content = {contentJson(1, {slow, device.server.fileUrl(QStringLiteral("v1b.m4v"))}, md5Hex(video))};
    device.answer(answer);
    LogCapture log;

    const UpdateRunRecord run = device.run(kRunTimeoutMs);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_TRUE(log.contains(QStringLiteral("msecs, less than 512")));
    EXPECT_EQ(readFile(device.store->contentDirectory() + QStringLiteral("/1.m4v")), video);
    const QList<HttpRequest> reports = device.server.reports();
    ASSERT_EQ(reports.size(), 1);
    const QJsonArray broken =
        QJsonDocument::fromJson(reports.first().body).object().value(QStringLiteral("broken_links")).toArray();
    EXPECT_EQ(broken, QJsonArray{slow});
}

TEST(UpdaterBounds, RunPastItsDeadlineEndsAsFailed)
{
    BoundsDevice device;
    Updater::setRunDeadline(1000);
    // Each request stays within its own bounds; the run as a whole does not.
    device.server.http().enqueue(HttpResponse::trickle("{", 50));
    LogCapture log;

    const UpdateRunRecord run = device.run(kRunTimeoutMs);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_EQ(run.states, (QList<int>{1, 7}));
    EXPECT_TRUE(log.contains(QStringLiteral("The update run did not end within 1000 msecs")));
    EXPECT_FALSE(device.store->isUpdating());
    EXPECT_EQ(selectRows(QStringLiteral("SELECT eventType FROM events WHERE eventType IN (5, 6)")),
              QStringList{QStringLiteral("6")});
}

} // namespace
