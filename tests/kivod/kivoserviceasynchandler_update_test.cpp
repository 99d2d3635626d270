// The handler's update trigger and the handling of a run's outcome: a real
// store in a temporary data home, the management server of the test's own on
// 127.0.0.1, the test connectivity back end (or the bearer back end over a
// fake platform), and a subscriber on loopback. The waits of the trigger are
// shortened, and the store's clock is moved on instead of waiting for slots.
#include "tests/kivod/holderapplication.h"
#include "tests/kivod/triggerdevice.h"
#include "tests/support/freeport.h"
#include "tests/support/localhttpserver.h"

#include "common/report/raven.h"
#include "common/settings/settingsfile.h"
#include "connectivity/connectivitymanager.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using kivara::EventType;

// Every run here starts from two failed attempts, so that a run's outcome
// shows in the count whether it resets it or adds one.
class Device : public TriggerDevice
{
public:
    explicit Device(Waits waits = Waits(), FakeBearer *bearer = nullptr) : TriggerDevice(waits, false, bearer)
    {
        store()->setUpdateRetriesCount(2);
    }
};

// Index of the first captured line that contains every piece; -1 when
// there is none.
int lineIndex(const QStringList &lines, const QStringList &pieces)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (std::all_of(pieces.begin(), pieces.end(), [&](const QString &piece) { return lines.at(i).contains(piece); }))
            return i;
    }
    return -1;
}

} // namespace

// ---- When a run starts -------------------------------------------------------

TEST(UpdateTrigger, firstStartRunsOnlyManualSlots)
{
    Device device;
    QSettings().setValue(QStringLiteral("isFirstRun"), true);
    LogCapture log;

    // The automatic slot of a first start, due or not, is not run; the log
    // says so once for the slot, however many ticks pass.
    const UpdateSlot slot = device.store()->scheduledUpdateSlot();
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kFirstRunCanceled) >= 1; }));
    ASSERT_TRUE(device.waitForTicks(3));
    device.makeScheduledSlotDue();
    ASSERT_TRUE(device.waitForTicks(3));
    EXPECT_EQ(device.screenRequests(), 0);
    EXPECT_EQ(device.runsStarted(), 0);
    EXPECT_EQ(log.count(QtInfoMsg, {kFirstRunCanceled, slot.toReadableString()}), 1)
            << log.texts().join('\n').toStdString();
    EXPECT_EQ(countLines(log, kFirstRunCanceled), 1);
    // Waiting idle is no fault.
    EXPECT_EQ(log.texts(QtWarningMsg), QStringList());
    EXPECT_EQ(log.texts(QtCriticalMsg), QStringList());

    device.requestManualUpdate();
    ASSERT_TRUE(device.waitForRunEnd());

    EXPECT_EQ(countLines(log, QStringLiteral("already connected")), 1);
    EXPECT_EQ(device.screenRequests(), 1);
    EXPECT_EQ(device.env.countEvents(EventType::UPDATE_FINISHED), 1);
    const UpdateSlot next = device.store()->scheduledUpdateSlot();
    EXPECT_FALSE(next.isManual());
    EXPECT_GT(device.msecsToNextSlot(), UpdateScheduler::kSuccessDelayMs - 60000);
    QSettings settings;
    EXPECT_FALSE(settings.value(QStringLiteral("isFirstRun"), true).toBool());
    EXPECT_FALSE(settings.value(QStringLiteral("firstUpdate"), true).toBool());
    EXPECT_EQ(device.handler->getUpdateTriesCount(), 0);
}

TEST(UpdateTrigger, dueSlotWithBadSettingsPutOff)
{
    Device device;
    device.store()->setScreenCode(QString());
    device.store()->setProductCode(QString());
    LogCapture log;
    device.makeScheduledSlotDue();

    ASSERT_TRUE(waitUntil([&] { return device.msecsToNextSlot() > 0; }));
    EXPECT_GT(device.msecsToNextSlot(), UpdateScheduler::kSettingsInvalidDelayMs - 60000);
    EXPECT_EQ(device.runsStarted(), 0);
    EXPECT_EQ(device.server.requests().size(), 0);
    EXPECT_EQ(countLines(log, QStringLiteral("Cannot start update")), 0);
    EXPECT_EQ(device.handler->getUpdateTriesCount(), 2);
}

// On a first start a manual run asked for (-u) with the settings missing
// (no screen code, and one of the product code, showcase code or Wi-Fi
// network) is put off by an hour to an automatic slot, which a first start
// never runs: once the settings are there, the run must be asked for again.
TEST(UpdateTrigger, firstStartManualRunWithoutSettingsWaitsToBeAskedAgain)
{
    Device device;
    QSettings().setValue(QStringLiteral("isFirstRun"), true);
    device.store()->setScreenCode(QString());
    device.store()->setWifiNetwork(QString());
    LogCapture log;

    // The automatic slot before the request is put aside, said once.
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kFirstRunCanceled) >= 1; }));
    device.requestManualUpdate();
    ASSERT_TRUE(waitUntil([&] { return device.msecsToNextSlot() > 60000; }));
    EXPECT_GT(device.msecsToNextSlot(), UpdateScheduler::kSettingsInvalidDelayMs - 60000);
    const UpdateSlot putOff = device.store()->scheduledUpdateSlot();
    EXPECT_FALSE(putOff.isManual());
    // The slot it was put off to is another slot put aside: said once too.
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kFirstRunCanceled) >= 2; }));
    ASSERT_TRUE(device.waitForTicks(5));
    EXPECT_EQ(countLines(log, kFirstRunCanceled), 2) << log.texts().join('\n').toStdString();
    EXPECT_EQ(log.count(QtInfoMsg, {kFirstRunCanceled, putOff.toReadableString()}), 1);
    EXPECT_EQ(device.runsStarted(), 0);
    EXPECT_EQ(device.server.requests().size(), 0);
}

// ---- The wait for the network ------------------------------------------------

TEST(UpdateTrigger, noNetworkIsAFailedAttempt)
{
    // Nothing is connected, the wait runs out.
    Device device;
    LogCapture log;
    ASSERT_TRUE(device.waitForTheNetwork(log));

    ASSERT_TRUE(waitUntil([&] { return countLines(log, kNetworkTimedOut) == 1; }));
    EXPECT_EQ(device.env.countEvents(EventType::UPDATE_FAILED), 1);
    EXPECT_EQ(device.handler->getUpdateTriesCount(), 3);
    EXPECT_TRUE(device.hasError(kivara::Errors::HAVE_NO_NETWORK));
    const qint64 next = device.msecsToNextSlot();
    EXPECT_GT(next, UpdateScheduler::kNetworkHangsUpDelayMs - 60000);
    EXPECT_LE(next, UpdateScheduler::kNetworkHangsUpDelayMs);
    EXPECT_EQ(device.runsStarted(), 0);
    EXPECT_EQ(device.screenRequests(), 0);
    // The wait is over: it is not counted again.
    QTest::qWait(4 * TriggerDevice::kTickMs);
    EXPECT_EQ(countLines(log, kNetworkTimedOut), 1);
}

// The connection comes up inside the wait, but the delayed start of an
// automatic slot falls after the wait's time-out: the run still starts, and
// no failed attempt is counted.
TEST(UpdateTrigger, lateConnectionGetsItsRun)
{
    Device device({400, 1200});
    LogCapture log;
    ASSERT_TRUE(device.waitForTheNetwork(log));

    ConnectivityManager connection;
    connection.enableNetworking(QString::fromLatin1(TriggerDevice::kNetwork), true);
    ASSERT_TRUE(device.waitForRunEnd());

    EXPECT_EQ(countLines(log, QStringLiteral("Non-manual update starts after 10secs")), 1);
    EXPECT_EQ(countLines(log, kNetworkTimedOut), 0);
    EXPECT_EQ(device.screenRequests(), 1);
    EXPECT_EQ(device.env.countEvents(EventType::UPDATE_FAILED), 0);
    EXPECT_EQ(device.handler->getUpdateTriesCount(), 0);
}

// The platform's connection attempt blocks past the wait's time-out and then
// succeeds: the run starts on it instead of the attempt being counted as
// failed and the fresh connection dropped.
TEST(UpdateTrigger, slowConnectionGetsItsRun)
{
    FakeBearer bearer;
    bearer.openAfterMs = 900;
    Device device({300, 200}, &bearer);
    LogCapture log;
    device.makeScheduledSlotDue();

    ASSERT_TRUE(device.waitForRunEnd());

    EXPECT_EQ(bearer.opened, 1);
    EXPECT_EQ(countLines(log, kNetworkTimedOut), 0);
    EXPECT_EQ(device.screenRequests(), 1);
    EXPECT_EQ(device.env.countEvents(EventType::UPDATE_FAILED), 0);
    // Not the main computer: the connection is released after the run.
    EXPECT_TRUE(waitUntil([&] { return bearer.closed == 1; }));
}

// The delayed start of an automatic slot finds the wait ended meanwhile: no
// run starts from it.
TEST(UpdateTrigger, lateStartOfEndedWaitIsNoop)
{
    struct Case
    {
        const char *name;
        std::function<void(Device &)> endWait;
        bool rescheduled;
    };
    const Case cases[] = {
        {"a settings application subscribed",
         [](Device &device) {
             device.handler->subscribe(deadPort(), kivara::KivoClientType::SETTINGS);
         },
         false},
        {"the connection failed",
         [](Device &device) { device.handler->onFailedToConnect(); },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device({60000, 400});
        LogCapture log;
        ASSERT_TRUE(device.waitForTheNetwork(log));
        ConnectivityManager connection;
        connection.enableNetworking(QString::fromLatin1(TriggerDevice::kNetwork), true);
        ASSERT_TRUE(waitUntil([&] { return countLines(log, QStringLiteral("Non-manual update starts")) == 1; }));

        c.endWait(device);
        if (c.rescheduled) {
            EXPECT_GT(device.msecsToNextSlot(), UpdateScheduler::kNetworkFailedDelayMs - 60000);
        } else {
            // The slot is still due: the next tick waits anew, and the new
            // wait's delayed start is the one that runs.
            EXPECT_LE(device.msecsToNextSlot(), 0);
        }
        ASSERT_TRUE(waitUntil(
                [&] { return countLines(log, QStringLiteral("ended before the delayed update start")) == 1; }));
        EXPECT_EQ(device.runsStarted(), 0);
        EXPECT_EQ(device.screenRequests(), 0);
        EXPECT_EQ(device.env.countEvents(EventType::UPDATE_FAILED), 0);
    }
}

// ---- The outcome of a run ----------------------------------------------------

TEST(UpdateOutcome, retryCountRescheduleAndConnection)
{
    enum class Answer { Screen, Status500, Status404, RestartCommand };
    struct Case
    {
        const char *name;
        Answer answer;
        bool mainComputer;
        bool storedProductInfo;
        int retries; // from 2 before the run
        qint64 nextSlotMs;
        bool connectionKept;
        bool infoAndGroupSent;
    };
    const Case cases[] = {
        {"finished", Answer::Screen, false, false, 0, UpdateScheduler::kSuccessDelayMs, false, false},
        {"finished on the main computer", Answer::Screen, true, false, 0,
         UpdateScheduler::kSuccessOnMainComputerDelayMs, true, false},
        {"failed without product information", Answer::Status500, false, false, 3,
         UpdateScheduler::kFailedDelayMs, false, false},
        {"failed with product information stored", Answer::Status500, false, true, 0,
         UpdateScheduler::kFailedDelayMs, false, false},
        {"failed on the main computer", Answer::Status500, true, false, 3, UpdateScheduler::kFailedDelayMs, true,
         false},
        {"failed: the server has no information for the screen", Answer::Status404, false, false, 0,
         UpdateScheduler::kFailedWithoutServerInfoDelayMs, false, true},
        {"invalidated by a command", Answer::RestartCommand, false, false, 0, UpdateScheduler::kInvalidatedDelayMs,
         true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        // The restart of an invalidated run is ten seconds ahead: it must
        // not come due by itself while a slow run ends.
        device.freezeClock();
        device.store()->setMainComputer(c.mainComputer);
        if (c.storedProductInfo) {
            kivara::ProductInfo info;
            info.productCode = "42";
            info.name = "Phone";
            device.store()->setProductInfo(info);
            ASSERT_TRUE(device.store()->hasProductInfo());
        }
        switch (c.answer) {
        case Answer::Screen:
            break;
        case Answer::Status500:
            device.server.setScreenReplyStatus(500);
            break;
        case Answer::Status404:
            device.server.setScreenReplyStatus(404);
            break;
        case Answer::RestartCommand:
            device.server.setScreenReply(TriggerDevice::screenAnswer(QJsonArray{QJsonObject{
                    {QStringLiteral("id"), QStringLiteral("c1")},
                    {QStringLiteral("name"), QStringLiteral("CHANGE_PRODUCT_CODE")},
                    {QStringLiteral("param"), QStringLiteral("77")}}}));
            break;
        }
        CallbackListener listener;
        ASSERT_TRUE(device.subscribe(listener));
        // The connection is up before the run, as the trigger leaves it.
        ConnectivityManager connection;
        connection.enableNetworking(QString::fromLatin1(TriggerDevice::kNetwork), true);

        device.requestManualUpdate();
        ASSERT_TRUE(device.waitForRunEnd());

        EXPECT_EQ(device.screenRequests(), 1);
        EXPECT_EQ(device.handler->getUpdateTriesCount(), c.retries);
        const qint64 next = device.msecsToNextSlot();
        EXPECT_GT(next, c.nextSlotMs - 60000);
        EXPECT_LE(next, c.nextSlotMs);
        EXPECT_EQ(connection.isNetworkingEnabled(), c.connectionKept);

        // A finished run stores product information and may send INFO for
        // that; after a failed one only the handler sends it.
        if (c.answer == Answer::Status500 || c.answer == Answer::Status404) {
            // The run's end callback comes after whatever the outcome
            // sent, so a wrongly sent INFO has been heard by then.
            std::vector<int> keys;
            ASSERT_TRUE(waitUntil([&] {
                bool ended = false;
                for (const CallbackListener::Message &message : listener.messages())
                    ended = ended || message.name == "updateFinished";
                keys = listener.keys();
                return ended && (!c.infoAndGroupSent || keys.size() >= 2);
            }));
            const auto info = std::find(keys.begin(), keys.end(), int(kivara::DataKey::INFO));
            const bool infoThenGroup =
                    info != keys.end() && std::find(info, keys.end(), int(kivara::DataKey::GROUP)) != keys.end();
            EXPECT_EQ(infoThenGroup, c.infoAndGroupSent);
        }
    }
}

// A server that refuses the TCP connection fails the run as a server that
// answers with an error does: tried again after 5 min (the 10 min are for a
// Wi-Fi connection that failed, UpdateTrigger.lateStartOfEndedWaitIsNoop).
TEST(UpdateOutcome, refusedServerConnectionIsAFailedRun)
{
    Device device;
    device.freezeClock();
    {
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"),
                          QStringLiteral("http://127.0.0.1:%1/api/v4").arg(unusedLoopbackPort()));
        settings.sync();
    }
    ConnectivityManager connection;
    connection.enableNetworking(QString::fromLatin1(TriggerDevice::kNetwork), true);

    device.requestManualUpdate();
    ASSERT_TRUE(waitUntil(
            [&] {
                return device.env.countEvents(EventType::UPDATE_FAILED) == 1 && !device.handler->isUpdateThreadRunning();
            },
            TriggerDevice::kRunTimeoutMs));

    EXPECT_EQ(device.screenRequests(), 0);
    EXPECT_TRUE(device.hasError(kivara::Errors::CANNOT_REACH_SERVER));
    const qint64 next = device.msecsToNextSlot();
    EXPECT_GT(next, UpdateScheduler::kFailedDelayMs - 60000);
    EXPECT_LE(next, UpdateScheduler::kFailedDelayMs);
}

namespace {

// The answer with the server's schedule: one full slot `afterSecs` after the
// device's present time.
QJsonObject withSchedule(QJsonObject answer, qint64 afterSecs)
{
    const QDateTime now = Clock::now();
    const qint64 localNow = now.toSecsSinceEpoch() + now.offsetFromUtc();
    QJsonObject product = answer.value(QStringLiteral("product_info")).toObject();
    product.insert(QStringLiteral("update_schedule"),
                   QJsonObject{{QStringLiteral("timestamp"), double(localNow)},
                               {QStringLiteral("metadata"), QJsonArray()},
                               {QStringLiteral("content"), QJsonArray{QJsonArray{double(afterSecs)}}}});
    answer.insert(QStringLiteral("product_info"), product);
    return answer;
}

constexpr qint64 kDaySecs = 24 * 3600;

} // namespace

// A command of the answer changes the product: the run is cut short and goes
// on ten seconds later, although the server's next slot is a day away. The
// restart reports the command's result and is not cut short again; after it
// the server's schedule holds.
TEST(UpdateOutcome, commandRestartFollowsWithinSecondsWhateverTheSchedule)
{
    Device device;
    device.freezeClock();
    device.server.setScreenReply(withSchedule(
            TriggerDevice::screenAnswer(QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("c1")},
                                                               {QStringLiteral("name"),
                                                                QStringLiteral("CHANGE_PRODUCT_CODE")},
                                                               {QStringLiteral("param"), QStringLiteral("77")}}}),
            kDaySecs));
    LogCapture log;

    device.requestManualUpdate();
    ASSERT_TRUE(device.waitForRunEnd(1));
    EXPECT_EQ(device.store()->productCode(), QStringLiteral("77"));
    const UpdateSlot restart = device.store()->scheduledUpdateSlot();
    EXPECT_FALSE(restart.isManual());
    EXPECT_GT(device.msecsToNextSlot(), 0);
    EXPECT_LE(device.msecsToNextSlot(), UpdateScheduler::kInvalidatedDelayMs);

    // The server has the result with the next request and sends the
    // command no more.
    device.server.setScreenReply(withSchedule(TriggerDevice::screenAnswer(), kDaySecs));
    device.makeNextSlotDue();
    ASSERT_TRUE(device.waitForRunEnd(2));
    const QByteArray second = device.server.apiRequests(QStringLiteral("/screen/SCR-1")).at(1).body;
    EXPECT_TRUE(second.contains("c1"));
    EXPECT_EQ(device.env.countEvents(EventType::UPDATE_FINISHED), 1);
    EXPECT_EQ(countLines(log, QStringLiteral("\"CHANGE_PRODUCT_CODE\"")), 1);
    const qint64 next = device.msecsToNextSlot();
    EXPECT_GT(next, kDaySecs * 1000 - 60000);
    EXPECT_LE(next, kDaySecs * 1000);

    QTest::qWait(10 * TriggerDevice::kTickMs);
    EXPECT_EQ(device.runsStarted(), 2);
}

// A run while the clock is a year fast, with no later slot from the server:
// its next slot is six hours ahead of the fast clock. The clock is set right:
// the tick finds the step and the next run is six hours away, not a year.
TEST(UpdateOutcome, clockSetRightAfterARunWithTheClockFastBringsTheNextRunNear)
{
    constexpr qint64 kYearMs = 365 * kDaySecs * 1000;
    Device device;
    device.freezeClock();
    device.advanceClock(kYearMs);
    device.requestManualUpdate();
    ASSERT_TRUE(device.waitForRunEnd(1));
    ASSERT_GT(device.msecsToNextSlot(), UpdateScheduler::kSuccessDelayMs - 60000);

    LogCapture log;
    device.advanceClock(-kYearMs);
    ASSERT_TRUE(waitUntil([&] { return countLines(log, QStringLiteral("The wall clock stepped by")) == 1; }));
    std::string at;
    device.handler->getScheduledUpdateTime(at);
    const qint64 ahead = Clock::now().msecsTo(QDateTime::fromString(QString::fromStdString(at), Qt::ISODate));
    EXPECT_GT(ahead, UpdateScheduler::kSuccessDelayMs - 60000);
    EXPECT_LE(ahead, UpdateScheduler::kSuccessDelayMs);
    EXPECT_EQ(device.runsStarted(), 1);
}

// The player asks for the next run's time after the clock was set right,
// before the daemon's tick: the answer has the slot chosen again, and the
// settings file is left to the tick (a save may wait seconds on a card).
TEST(UpdateOutcome, scheduledTimeAfterAClockStepIsAnsweredWithoutASave)
{
    constexpr qint64 kDayMs = kDaySecs * 1000;
    Device device;
    device.freezeClock();
    device.advanceClock(kDayMs);
    device.requestManualUpdate();
    ASSERT_TRUE(device.waitForRunEnd(1));
    const QString file = SettingsFile().fileName();
    const auto savedText = [&] {
        return QSettings(file, QSettings::IniFormat).value(QStringLiteral("nextUpdateSlot")).toString().toStdString();
    };
    const std::string before = savedText();
    ASSERT_FALSE(before.empty());

    // No event loop runs between the step and the answer: no tick comes
    // between them.
    device.advanceClock(-kDayMs);
    std::string at;
    device.handler->getScheduledUpdateTime(at);
    const qint64 ahead = Clock::now().msecsTo(QDateTime::fromString(QString::fromStdString(at), Qt::ISODate));
    EXPECT_GT(ahead, UpdateScheduler::kSuccessDelayMs - 60000);
    EXPECT_LE(ahead, UpdateScheduler::kSuccessDelayMs);
    EXPECT_EQ(savedText(), before);

    ASSERT_TRUE(waitUntil([&] { return savedText() != before; }));
    EXPECT_EQ(savedText(), device.store()->scheduledUpdateSlot().toString().toStdString());
    EXPECT_EQ(UpdateSlot::fromString(QString::fromStdString(savedText())).datetime(),
              QDateTime::fromString(QString::fromStdString(at), Qt::ISODate));
}

TEST(UpdateOutcome, subscriberHearsOfTheEndLast)
{
    Device device;
    CallbackListener listener;
    ASSERT_TRUE(device.subscribe(listener));
    ConnectivityManager connection;
    connection.enableNetworking(QString::fromLatin1(TriggerDevice::kNetwork), true);
    LogCapture log;

    device.requestManualUpdate();
    ASSERT_TRUE(device.waitForRunEnd());
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<CallbackListener::Message> messages = listener.messages();
        return !messages.empty() && messages.back().name == "updateFinished";
    }));

    const std::vector<CallbackListener::Message> messages = listener.messages();
    EXPECT_EQ(messages.front().name, "updateStarted");
    int finishedCount = 0;
    for (const CallbackListener::Message &message : messages)
        finishedCount += message.name == "updateFinished" ? 1 : 0;
    EXPECT_EQ(finishedCount, 1);

    const QStringList lines = log.texts();
    const int stored = lineIndex(lines, {QStringLiteral("UpdateSuccessfull"), QStringLiteral("next update at")});
    const int released = lineIndex(lines, {QStringLiteral("setNetworkingEnabled true false")});
    const int finished = lineIndex(lines, {QStringLiteral("update finished")});
    ASSERT_GE(finished, 0);
    EXPECT_GE(stored, 0);
    EXPECT_GE(released, 0);
    EXPECT_LT(stored, finished);
    EXPECT_LT(released, finished);
}

// A run that takes longer than the store counts it as in progress: the ticks
// find its slot due again, and no second run starts beside it.
TEST(UpdateOutcome, runPastUpdatingTimeGetsNoSecond)
{
    Device device;
    // The screen request hangs until the request's inactivity time-out.
    KNetworkAccessManager::setInactivityTimeout(3000);
    device.server.http().enqueue(HttpResponse::hang());
    LogCapture log;

    device.requestManualUpdate();
    ASSERT_TRUE(waitUntil([&] { return device.screenRequests() == 1; }));
    ASSERT_TRUE(device.store()->isUpdating());
    device.advanceClock(600000);
    ASSERT_FALSE(device.store()->isUpdating());
    // Ticks that look at the slot again while the run goes on.
    const int looked = countLines(log, QStringLiteral("Scheduled slot"));
    ASSERT_TRUE(waitUntil([&] { return countLines(log, QStringLiteral("Scheduled slot")) >= looked + 5; }));
    ASSERT_TRUE(device.handler->isUpdateThreadRunning());
    device.handler->requestUpdate();
    device.handler->runUpdate();

    ASSERT_TRUE(device.waitForRunEnd());
    EXPECT_EQ(countLines(log, QStringLiteral("already connected")), 1);
    EXPECT_EQ(device.runsStarted(), 1);
    EXPECT_EQ(device.screenRequests(), 1);
    EXPECT_EQ(device.env.countEvents(EventType::UPDATE_FAILED), 1);
}

// The daemon stops while a run waits for the server: the handler's end
// stops the "updater" thread and the run goes with it.
TEST(UpdateOutcome, stopEndsThreadAndRun)
{
    Device device;
    KNetworkAccessManager::setInactivityTimeout(120000);
    device.server.http().enqueue(HttpResponse::hang());
    device.requestManualUpdate();
    ASSERT_TRUE(waitUntil([&] { return device.screenRequests() == 1; }));
    ASSERT_TRUE(device.handler->isUpdateThreadRunning());

    LogCapture log;
    device.handler.reset();
    // The handler's connectivity manager and the run's own.
    EXPECT_EQ(countLines(log, QStringLiteral("~ConnectivityManager()")), 2);
}

TEST(UpdateOutcome, runTagsAndResendsReports)
{
    LocalHttpServer sentry;
    ASSERT_TRUE(sentry.listen());
    Device device;
    const QString eventId = QStringLiteral("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(writeFile(Raven::messagesDirectory() + QLatin1Char('/') + eventId,
                          QJsonDocument(QJsonObject{{QStringLiteral("event_id"), eventId},
                                                    {QStringLiteral("message"), QStringLiteral("kept")}})
                                  .toJson()));
    Raven client(QStringLiteral("http://public:secret@127.0.0.1:%1/5").arg(sentry.url().port()));
    holder().setRaven(&client);
    struct Release
    {
        ~Release() { holder().setRaven(nullptr); }
    } release;

    device.requestManualUpdate();
    ASSERT_TRUE(device.waitForRunEnd());
    const bool resent = waitUntil([&] {
        for (const HttpRequest &request : sentry.requestsTo(QStringLiteral("/api/5/store/"))) {
            if (QJsonDocument::fromJson(request.body).object().value(QStringLiteral("event_id")) == eventId)
                return true;
        }
        return false;
    });
    const QJsonObject tags = client(Raven::Info, QStringLiteral("check")).tags();

    EXPECT_TRUE(resent);
    ConnectivityManager connection;
    const WifiNetwork active = connection.activeNetwork();
    EXPECT_EQ(tags.value(QStringLiteral("mac")).toString(), connection.hwAddress());
    EXPECT_EQ(tags.value(QStringLiteral("wifi")).toString(), active.name);
    EXPECT_EQ(tags.value(QStringLiteral("bssid")).toString(), active.hardwareAddress);
    EXPECT_FALSE(active.name.isEmpty());
}

int main(int argc, char **argv)
{
    HolderApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "moc_holderapplication.cpp"
