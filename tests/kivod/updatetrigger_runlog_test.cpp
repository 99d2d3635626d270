// What the log says at its default level (info and above) about a run that
// did not happen or failed: the handler over a real store in a temporary
// data home, a server of the test's own on 127.0.0.1 (or a port nobody
// listens on) and the test connectivity back end, with the request time-out
// scaled down and the store's clock frozen, so that the next slot is an
// exact number of seconds away.
#include "tests/kivod/triggerdevice.h"
#include "tests/support/freeport.h"
#include "tests/support/localhttpserver.h"

#include <QSettings>
#include <gtest/gtest.h>

namespace {

const QString kToken = QStringLiteral("Tok3n-never-logged");

// A line as the log shows it by default: debug lines are off.
QStringList defaultLevelTexts(const LogCapture &log)
{
    QStringList texts;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.type != QtDebugMsg)
            texts << line.text;
    }
    return texts;
}

int indexOf(const QStringList &texts, const QString &fragment)
{
    for (int i = 0; i < texts.size(); ++i) {
        if (texts.at(i).contains(fragment))
            return i;
    }
    return -1;
}

QString slotTime(const UpdateSlot &slot)
{
    return slot.datetime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

void setSetting(const char *key, const QVariant &value)
{
    QSettings settings;
    if (value.isValid())
        settings.setValue(QLatin1String(key), value);
    else
        settings.remove(QLatin1String(key));
    settings.sync();
}

} // namespace

// Each failed request of a run is one warning with its method, its URL (the
// query as "?…", never the token) and the server's status or the network's
// error; the run's last line says when the next one starts.
TEST(UpdateRunLog, failedServerRequestIsOneWarningAndTheRunSaysWhenItTriesAgain)
{
    enum class Server { Status500, Status404, Redirect, NeverAnswers, ClosedPort };
    struct Case
    {
        const char *name;
        Server server;
        QString failure;
        qint64 nextRunMs;
    };
    const Case cases[] = {
        {"the server answers 500", Server::Status500, QStringLiteral("failed: HTTP status 500"),
         UpdateScheduler::kFailedDelayMs},
        {"the server knows no such screen", Server::Status404, QStringLiteral("failed: HTTP status 404"),
         UpdateScheduler::kFailedWithoutServerInfoDelayMs},
        {"the server redirects", Server::Redirect,
         QStringLiteral("failed: HTTP status 302 (redirects are not followed)"), UpdateScheduler::kFailedDelayMs},
        {"the server accepts and never answers", Server::NeverAnswers,
         QStringLiteral("failed: nothing moved within the time-out of 300 ms (OperationCanceledError)"),
         UpdateScheduler::kFailedDelayMs},
        {"nobody listens on the port", Server::ClosedPort,
         QStringLiteral("failed: Connection refused (ConnectionRefusedError)"), UpdateScheduler::kFailedDelayMs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TriggerDevice device({-1, -1});
        device.freezeClock();
        KNetworkAccessManager::setInactivityTimeout(300);
        setSetting("apiToken", kToken);
        QString apiRoot = device.server.apiRoot();
        switch (c.server) {
        case Server::Status500:
            device.server.setScreenReplyStatus(500);
            break;
        case Server::Status404:
            device.server.setScreenReplyStatus(404);
            break;
        case Server::Redirect:
            device.server.http().enqueue(HttpResponse::redirect(device.server.http().url(QStringLiteral("/elsewhere"))));
            break;
        case Server::NeverAnswers:
            device.server.http().enqueue(HttpResponse::hang());
            break;
        case Server::ClosedPort:
            apiRoot = QStringLiteral("http://127.0.0.1:%1/api/v4").arg(unusedLoopbackPort());
            setSetting("apiRoot", apiRoot);
            break;
        }
        LogCapture log;

        device.requestManualUpdate();
        ASSERT_TRUE(waitUntil([&] {
            return log.contains(QStringLiteral("Next update run at")) && !device.handler->isUpdateThreadRunning();
        }, TriggerDevice::kRunTimeoutMs));

        const QString url = apiRoot + QStringLiteral("/screen/SCR-1?") + QChar(0x2026);
        EXPECT_EQ(log.count(QtWarningMsg, {QStringLiteral("Server request POST ") + url, c.failure}), 1)
                << log.texts(QtWarningMsg).join('\n').toStdString();
        // Once per request: no other line above debug names it.
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("/screen/SCR-1")), 1);
        EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("/screen/SCR-1")), 0);
        for (const QString &line : log.texts())
            EXPECT_FALSE(line.contains(kToken)) << line.toStdString();

        // The run's end, then when the next one starts: the retry of a failed
        // run.
        const QStringList texts = defaultLevelTexts(log);
        const int end = indexOf(texts, QStringLiteral("Update run failed (full)"));
        const int next = indexOf(texts, QStringLiteral("Next update run at"));
        ASSERT_GE(end, 0);
        ASSERT_GT(next, end) << texts.join('\n').toStdString();
        const UpdateSlot slot = device.store()->scheduledUpdateSlot();
        EXPECT_EQ(texts.at(next), QStringLiteral("Next update run at %1 (in %2 s, urgent meta)")
                                          .arg(slotTime(slot))
                                          .arg(c.nextRunMs / 1000));
        EXPECT_EQ(log.count(QtInfoMsg, QStringLiteral("Next update run at")), 1);
    }
}

// A due slot on settings a run cannot go with: one warning that names what
// is missing and when the next try is, once per try however many ticks pass.
TEST(UpdateRunLog, settingsARunLacksAreOneWarningPerTry)
{
    struct Case
    {
        const char *name;
        bool firstRun;
        QStringList cleared; // settings emptied
        QString lack;        // what the line says is lacking
    };
    const Case cases[] = {
        {"no codes and no token", false, {"screenCode", "productCode", "apiToken"},
         "the settings lack screenCode, and productCode to register the screen with; apiToken unset too"},
        {"nothing set, as on a new device", false,
         {"screenCode", "productCode", "showcaseCode", "wifiNetwork", "apiRoot", "apiToken"},
         "the settings lack screenCode, and productCode, showcaseCode, wifiNetwork to register the screen "
         "with; apiRoot, apiToken unset too"},
        {"a first start asked for a run", true, {"screenCode", "wifiNetwork"},
         "the settings lack screenCode, and wifiNetwork to register the screen with"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TriggerDevice device({-1, -1}, c.firstRun);
        device.freezeClock();
        for (const QString &key : c.cleared) {
            if (key == QLatin1String("screenCode"))
                device.store()->setScreenCode(QString());
            else if (key == QLatin1String("productCode"))
                device.store()->setProductCode(QString());
            else if (key == QLatin1String("showcaseCode"))
                device.store()->setShowcaseCode(QString());
            else if (key == QLatin1String("wifiNetwork"))
                device.store()->setWifiNetwork(QString());
            else
                setSetting(key.toLatin1().constData(), QVariant());
        }
        LogCapture log;
        const QString warning = QStringLiteral("Update run not started: ");

        if (c.firstRun)
            device.requestManualUpdate();
        else
            device.makeScheduledSlotDue();
        ASSERT_TRUE(waitUntil([&] { return log.count(QtWarningMsg, warning) == 1; }));
        // Many ticks, one try.
        QTest::qWait(20 * TriggerDevice::kTickMs);
        ASSERT_EQ(log.count(QtWarningMsg, warning), 1);

        const UpdateSlot slot = device.store()->scheduledUpdateSlot();
        QString expected = warning + c.lack + QStringLiteral(" - next try at %1 (in %2 s, urgent meta)")
                                                      .arg(slotTime(slot))
                                                      .arg(UpdateScheduler::kSettingsInvalidDelayMs / 1000);
        if (c.firstRun)
            expected += QStringLiteral(", once an update is asked for: a first start runs no other");
        EXPECT_EQ(log.texts(QtWarningMsg), QStringList{expected});
        EXPECT_EQ(device.server.requests().size(), 0);

        // The next try says it again, once.
        if (c.firstRun)
            device.requestManualUpdate();
        else
            device.makeNextSlotDue();
        ASSERT_TRUE(waitUntil([&] { return log.count(QtWarningMsg, warning) == 2; }));
        QTest::qWait(20 * TriggerDevice::kTickMs);
        EXPECT_EQ(log.count(QtWarningMsg, warning), 2);
    }
}

// The slot of an update asked for is kept to the second, and within that
// second the store may hand it out again: every tick of it is then a try at
// once, and only the try that puts the run off says so.
TEST(UpdateRunLog, settingsARunLacksAreNotSaidAtEveryTickOfTheSlotsSecond)
{
    TriggerDevice device({-1, -1});
    device.freezeClock();
    device.store()->setScreenCode(QString());
    device.store()->setProductCode(QString());
    LogCapture log;
    const QString warning = QStringLiteral("Update run not started: ");

    // Frozen in the slot's own second, a millisecond past the slot.
    device.handler->resetScheduledUpdateTime();
    const UpdateSlot asked = device.store()->scheduledUpdateSlot();
    ASSERT_TRUE(asked.isManual());
    device.advanceClock(Clock::now().msecsTo(asked.datetime()) + 1);
    QTest::qWait(20 * TriggerDevice::kTickMs);
    EXPECT_LE(log.count(QtWarningMsg, warning), 1) << log.texts(QtWarningMsg).join('\n').toStdString();

    // The second passes: the run is put off an hour, and that is said once.
    device.advanceClock(1000);
    ASSERT_TRUE(waitUntil([&] { return device.msecsToNextSlot() > 0; }));
    QTest::qWait(20 * TriggerDevice::kTickMs);
    EXPECT_EQ(log.texts(QtWarningMsg).filter(warning).size(), 1) << log.texts(QtWarningMsg).join('\n').toStdString();
    EXPECT_EQ(log.count(QtWarningMsg, {warning, QStringLiteral("(in 3600 s, urgent meta)")}), 1);
}

// The wait for the network that runs out says when the next try is.
TEST(UpdateRunLog, networkWaitThatRunsOutSaysWhenItTriesAgain)
{
    TriggerDevice device({200, -1});
    device.freezeClock();
    LogCapture log;
    ASSERT_TRUE(device.waitForTheNetwork(log));
    ASSERT_TRUE(waitUntil([&] { return countLines(log, kNetworkTimedOut) == 1; }));

    const UpdateSlot slot = device.store()->scheduledUpdateSlot();
    EXPECT_EQ(log.texts(QtWarningMsg).filter(kNetworkTimedOut),
              QStringList{QStringLiteral("Could not connect to network \"\" within 200 ms - the update run fails; "
                                         "next try at %1 (in %2 s, urgent meta)")
                                  .arg(slotTime(slot))
                                  .arg(UpdateScheduler::kNetworkHangsUpDelayMs / 1000)});
}
