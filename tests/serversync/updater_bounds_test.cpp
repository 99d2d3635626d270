// An update run against a hostile management server on 127.0.0.1: answers
// too large to read, answers and downloads that trickle, a run that stops
// moving and one that moves slowly for long, memory that runs out while an
// answer is read or a step runs. The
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

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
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

// Memory that runs out in a step of the chain, far from the answer's
// reader and its own handling: the run ends as failed, and the process goes
// on to a good run.
TEST(UpdaterBounds, OutOfMemoryInAStepOfTheChainFailsTheRun)
{
    BoundsDevice device;
    Updater::setStepProbeForTesting([](const char *step) {
        if (qstrcmp(step, "fetchNextLogo") == 0)
            throw std::bad_alloc();
    });
    LogCapture log;

    const UpdateRunRecord run = device.run(kRunTimeoutMs);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_EQ(run.states, (QList<int>{1, 2, 7}));
    EXPECT_TRUE(log.contains(QStringLiteral("Out of memory during the update run")));
    EXPECT_FALSE(device.store->isUpdating());

    Updater::setStepProbeForTesting({});
    device.schedule(UpdateSlot::Full);
    const UpdateRunRecord next = device.run(kRunTimeoutMs);
    EXPECT_EQ(next.outcomes, QStringList{QStringLiteral("finished")});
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

// A run that keeps moving is never ended by its progress window, however
// long it takes: one item arriving steadily (512 bytes every 20 ms, about
// 25 KiB/s) for several windows is stored and reported.
TEST(UpdaterBounds, SteadyDownloadLongerThanTheProgressWindowIsStored)
{
    constexpr int kWindowMs = 800;
    constexpr int kPieces = 200;
    constexpr int kPieceBytes = 512;
    constexpr int kEveryMs = 20;
    BoundsDevice device;
    Updater::setProgressWindow(kWindowMs);
    const QByteArray video(kPieces * kPieceBytes, 'v');
    device.server.failFile(QStringLiteral("big.m4v"),
                           {HttpResponse::trickle(QByteArray(), kEveryMs, kPieceBytes, kPieces, video.size(), 'v')});
    ScreenAnswer answer;
    answer.content = {contentJson(1, {device.server.fileUrl(QStringLiteral("big.m4v"))}, md5Hex(video))};
    device.answer(answer);
    LogCapture log;

    QElapsedTimer took;
    took.start();
    const UpdateRunRecord run = device.run(kRunTimeoutMs);
    // The server's pace alone takes this long; the run outlived its window
    // several times over.
    ASSERT_GE(took.elapsed(), 4 * kWindowMs);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_FALSE(log.contains(QStringLiteral("Nothing of the update run moved")));
    EXPECT_EQ(readFile(device.contentPath(QStringLiteral("1.m4v"))), video);
    EXPECT_EQ(device.server.reports().size(), 1);
    EXPECT_TRUE(device.partFiles().isEmpty());
}

// A finished step of the run is progress as much as a byte is: here no
// byte moves after the screen answer, and each step (an item of a kind of
// content this version passes over) takes a fifth of the window, the steps
// together four windows. Only their ends keep the run going.
TEST(UpdaterBounds, StepsThatKeepEndingAreProgressWithoutBytes)
{
    constexpr int kWindowMs = 1500;
    constexpr unsigned long kStepMs = 300;
    constexpr int kItems = 20;
    constexpr int kUnknownType = 7;
    BoundsDevice device;
    Updater::setProgressWindow(kWindowMs);
    ScreenAnswer answer;
    for (int i = 0; i < kItems; ++i)
        answer.content.append(contentJson(100 + i, {device.server.fileUrl(QStringLiteral("newer.bin"))},
                                          md5Hex("newer kind"), kUnknownType));
    device.answer(answer);
    Updater::setStepProbeForTesting([](const char *step) {
        if (qstrcmp(step, "fetchNextContent") == 0)
            QThread::msleep(kStepMs);
    });
    LogCapture log;

    QElapsedTimer took;
    took.start();
    const UpdateRunRecord run = device.run(kRunTimeoutMs);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_FALSE(log.contains(QStringLiteral("Nothing of the update run moved")));
    EXPECT_EQ(device.server.gets(QStringLiteral("newer.bin")), 0);
    // The steps alone take this long: the run outlived its window.
    EXPECT_GE(took.elapsed(), 2 * kWindowMs);
}

struct StuckRunCase
{
    const char *name;
    // What the server does to the run; the screen answer is the one the
    // device is given unless the case hangs it.
    std::function<void(BoundsDevice &)> arrange;
    QList<int> states;
};

void PrintTo(const StuckRunCase &c, std::ostream *out)
{
    *out << c.name;
}

class StuckRun : public ::testing::TestWithParam<StuckRunCase>
{
};

// Nothing moves while each request is still within its own bounds (10 s
// without data): the run ends as failed once its window has passed, so
// that the next one can start.
TEST_P(StuckRun, EndsAsFailedAfterTheProgressWindow)
{
    const StuckRunCase &c = GetParam();
    BoundsDevice device;
    Updater::setProgressWindow(1000);
    c.arrange(device);
    LogCapture log;

    const UpdateRunRecord run = device.run(kRunTimeoutMs);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("failed")});
    EXPECT_EQ(run.states, c.states);
    EXPECT_TRUE(log.contains(QStringLiteral("Nothing of the update run moved for")));
    EXPECT_TRUE(log.contains(QStringLiteral("(at most 1000 allowed)")));
    EXPECT_FALSE(device.store->isUpdating());
    EXPECT_EQ(selectRows(QStringLiteral("SELECT eventType FROM events WHERE eventType IN (5, 6)")),
              QStringList{QStringLiteral("6")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StuckRun,
    ::testing::Values(
        StuckRunCase{"screenAnswerNeverComes",
                     [](BoundsDevice &device) { device.server.http().enqueue(HttpResponse::hang()); },
                     {1, 7}},
        StuckRunCase{"downloadStopsHalfway",
                     [](BoundsDevice &device) {
                         const QByteArray video(8192, 'v');
                         device.server.failFile(QStringLiteral("v1.m4v"),
                                                {HttpResponse::stalling(video.left(100), video.size())});
                         ScreenAnswer answer;
                         answer.content = {
                             contentJson(1, {device.server.fileUrl(QStringLiteral("v1.m4v"))}, md5Hex(video))};
                         device.answer(answer);
                     },
                     {1, 2, 3, 4, 7}}),
    [](const ::testing::TestParamInfo<StuckRunCase> &info) { return std::string(info.param.name); });

} // namespace
