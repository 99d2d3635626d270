#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopfilesystem.h"
#include "store/migrations.h"
#include "store/datamanager.h"
#include "store/datamanagerprivate.h"
#include "store/storelock.h"
#include "common/clock.h"
#include "common/settings/settingsfile.h"
#include "syncmodel/updatescheduler.h"
#include "syncmodel/updateslot.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMetaEnum>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Far from the real clock on purpose: the scheduler and its statements must
// both go by the store's clock.
const QDateTime kNow(QDate(2031, 5, 20), QTime(12, 0, 0));

// (seconds from kNow, type, group) of one row.
using Row = std::tuple<qint64, int, int>;

class SchedulerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        setNow(kNow);
    }
    void TearDown() override { Clock::setNowForTesting({}); }

    static void setNow(const QDateTime &now) { Clock::setNowForTesting([now] { return now; }); }

    // Written as the process writes it: the process holds its own file.
    static void preset(const QString &key, const QVariant &value)
    {
        ASSERT_TRUE(SettingsFile().save(SettingsChange().set(key, value)));
    }
    static QVariant setting(const QString &key) { return QSettings().value(key); }

    static UpdateSlot slotAt(qint64 secs, UpdateSlot::Type type, int group)
    {
        return UpdateSlot(kNow.addSecs(secs), type, group, -1);
    }

    static int insertRow(qint64 secs, int type, int group)
    {
        QSqlQuery query;
        query.prepare(QStringLiteral("INSERT INTO updateSlots(scheduleAt, type, \"group\") VALUES(?, ?, ?)"));
        query.addBindValue(kNow.toSecsSinceEpoch() + secs);
        query.addBindValue(type);
        query.addBindValue(group);
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
        return query.lastInsertId().toInt();
    }

    static std::vector<Row> rows()
    {
        std::vector<Row> result;
        QSqlQuery query;
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT scheduleAt, type, \"group\" FROM updateSlots "
                                              "ORDER BY scheduleAt, \"group\"")));
        while (query.next())
            result.emplace_back(query.value(0).toLongLong() - kNow.toSecsSinceEpoch(), query.value(1).toInt(),
                                query.value(2).toInt());
        return result;
    }

    TestEnvironment env;
};

// ---- Reasons on an empty schedule -------------------------------------------

struct ReasonCase
{
    const char *name;
    UpdateScheduler::RescheduleUpdateReason reason;
    bool isMainComputer;
    int allErrors;
    qint64 delayMs; // -1: the random urgent spread
    UpdateSlot::Type type;
    int group;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }


class SchedulerReasons : public SchedulerTest, public ::testing::WithParamInterface<ReasonCase>
{
};

TEST_P(SchedulerReasons, GiveTheirSlot)
{
    const ReasonCase &c = GetParam();
    preset(QStringLiteral("isMainComputer"), c.isMainComputer);
    preset(QStringLiteral("allErrors"), c.allErrors);
    LogCapture messages;

    DataManager store;
    store.rescheduleUpdate(c.reason);
    const UpdateSlot slot = store.scheduledUpdateSlot();

    ASSERT_TRUE(slot.isValid());
    EXPECT_EQ(slot.type(), c.type);
    EXPECT_EQ(slot.group(), c.group);
    EXPECT_EQ(slot.id(), -1);
    if (c.delayMs >= 0) {
        EXPECT_EQ(kNow.msecsTo(slot.datetime()), c.delayMs);
    } else {
        const qint64 delay = kNow.msecsTo(slot.datetime());
        EXPECT_GE(delay, 0);
        EXPECT_LE(delay, 599000);
        EXPECT_EQ(delay % 1000, 0);
    }
    EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString(), slot.toString());

    const char *reasonName = QMetaEnum::fromType<UpdateScheduler::RescheduleUpdateReason>().valueToKey(c.reason);
    EXPECT_TRUE(messages.contains(QtDebugMsg, QStringLiteral("rescheduleUpdate() -> ")));
    EXPECT_EQ(messages.count(QtDebugMsg, QLatin1String(reasonName)), 2);
    EXPECT_EQ(messages.count(QtCriticalMsg, QStringLiteral("Unexpected execution branch")), 0);

    if (c.group == UpdateSlot::ManualGroup)
        EXPECT_EQ(rows(), (std::vector<Row>{Row(c.delayMs / 1000, UpdateSlot::Full, -1)}));
    else
        EXPECT_TRUE(rows().empty()); // a default slot is not a row
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchedulerReasons,
    ::testing::Values(
        ReasonCase{"Success", UpdateScheduler::UpdateSuccessfull, false, 0, 21600000, UpdateSlot::Meta, 0},
        ReasonCase{"SuccessOnMainComputer", UpdateScheduler::UpdateSuccessfull, true, 0, 1800000, UpdateSlot::Meta, 0},
        ReasonCase{"Requested", UpdateScheduler::UpdateRequested, false, 2, 2000, UpdateSlot::Full, -1},
        ReasonCase{"RequestedOnMainComputer", UpdateScheduler::UpdateRequested, true, 0, 2000, UpdateSlot::Full, -1},
        ReasonCase{"Invalidated", UpdateScheduler::UpdateInvalidated, true, 2, 10000, UpdateSlot::Meta, 0},
        ReasonCase{"Failed", UpdateScheduler::UpdateFailed, false, 0, 300000, UpdateSlot::Meta, 0},
        ReasonCase{"FailedOtherErrors", UpdateScheduler::UpdateFailed, false, 1 | 4 | 8, 300000, UpdateSlot::Meta, 0},
        ReasonCase{"FailedNoServerInfo", UpdateScheduler::UpdateFailed, false, 2, 21600000, UpdateSlot::Meta, 0},
        ReasonCase{"FailedNoServerInfoMain", UpdateScheduler::UpdateFailed, true, 2 | 1, 21600000, UpdateSlot::Meta, 0},
        ReasonCase{"FailedOnFirstRun", UpdateScheduler::UpdateFailedOnFirstRun, false, 0, 300000, UpdateSlot::Full,
                   -1},
        ReasonCase{"FailedOnFirstRunNoServerInfo", UpdateScheduler::UpdateFailedOnFirstRun, false, 2, 21600000,
                   UpdateSlot::Full, -1},
        ReasonCase{"NetworkFailed", UpdateScheduler::NetworkConnectionFailed, false, 2, 600000, UpdateSlot::Meta, 0},
        ReasonCase{"NetworkHangsUp", UpdateScheduler::NetworkConnectionHangsUp, false, 0, 300000, UpdateSlot::Meta, 0},
        // A first start runs manual slots only: each of its retries is one,
        // with the failure's own delay.
        ReasonCase{"InvalidatedOnFirstRun", UpdateScheduler::UpdateInvalidatedOnFirstRun, false, 0, 10000,
                   UpdateSlot::Full, -1},
        ReasonCase{"NetworkFailedOnFirstRun", UpdateScheduler::NetworkConnectionFailedOnFirstRun, false, 0, 600000,
                   UpdateSlot::Full, -1},
        ReasonCase{"NetworkFailedOnFirstRunNoServerInfo", UpdateScheduler::NetworkConnectionFailedOnFirstRun, false,
                   2, 600000, UpdateSlot::Full, -1},
        ReasonCase{"NetworkHangsUpOnFirstRun", UpdateScheduler::NetworkConnectionHangsUpOnFirstRun, true, 0, 300000,
                   UpdateSlot::Full, -1},
        ReasonCase{"NetworkHangsUpOnFirstRunNoServerInfo", UpdateScheduler::NetworkConnectionHangsUpOnFirstRun,
                   false, 2, 300000, UpdateSlot::Full, -1},
        ReasonCase{"SettingsInvalid", UpdateScheduler::SettingsInvalid, true, 0, 3600000, UpdateSlot::Meta, 0},
        ReasonCase{"Refresh", UpdateScheduler::Refresh, false, 0, -1, UpdateSlot::Meta, 0}),
    [](const ::testing::TestParamInfo<ReasonCase> &info) { return std::string(info.param.name); });

// The reason a failed attempt is rescheduled with: on a first start the
// variant whose slot is manual, otherwise the reason as it is.
TEST(SchedulerRetryReason, FirstStartTurnsFailuresIntoTheirManualVariant)
{
    using S = UpdateScheduler;
    struct Case
    {
        S::RescheduleUpdateReason reason;
        S::RescheduleUpdateReason onFirstRun;
    };
    const Case cases[] = {
        {S::UpdateInvalidated, S::UpdateInvalidatedOnFirstRun},
        {S::UpdateFailed, S::UpdateFailedOnFirstRun},
        {S::NetworkConnectionFailed, S::NetworkConnectionFailedOnFirstRun},
        {S::NetworkConnectionHangsUp, S::NetworkConnectionHangsUpOnFirstRun},
        {S::UpdateInvalidatedOnFirstRun, S::UpdateInvalidatedOnFirstRun},
        {S::UpdateFailedOnFirstRun, S::UpdateFailedOnFirstRun},
        {S::NetworkConnectionFailedOnFirstRun, S::NetworkConnectionFailedOnFirstRun},
        {S::NetworkConnectionHangsUpOnFirstRun, S::NetworkConnectionHangsUpOnFirstRun},
        // Not failures: a first start keeps them as they are.
        {S::UpdateSuccessfull, S::UpdateSuccessfull},
        {S::UpdateRequested, S::UpdateRequested},
        {S::SettingsInvalid, S::SettingsInvalid},
        {S::Refresh, S::Refresh},
    };
    const QMetaEnum names = QMetaEnum::fromType<S::RescheduleUpdateReason>();
    for (const Case &c : cases) {
        SCOPED_TRACE(names.valueToKey(c.reason));
        EXPECT_EQ(S::retryReason(c.reason, true), c.onFirstRun);
        EXPECT_EQ(S::retryReason(c.reason, false), c.reason);
    }
}

TEST_F(SchedulerTest, NoDelayReasonFallsBackToRefresh)
{
    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    for (int reason : {int(UpdateScheduler::UpdateRequested), 42, -1}) {
        LogCapture messages;
        const qint64 delay = kNow.msecsTo(scheduler.defaultUpdateTime(UpdateScheduler::RescheduleUpdateReason(reason)));
        EXPECT_GE(delay, 0) << reason;
        EXPECT_LE(delay, 599000) << reason;
        EXPECT_EQ(messages.count(QtCriticalMsg,
                                 QStringLiteral("rescheduleUpdate() -> Unexpected execution branch - unknown "
                                                "RescheduleUpdateReason. Using Refresh")),
                  1)
            << reason;
    }
}

TEST_F(SchedulerTest, UrgentDelaysDoNotFollowTheUnseededCGenerator)
{
    // Devices restarted together would all draw this very sequence.
    std::srand(1);
    std::vector<int> fixedSequence;
    for (int i = 0; i < 8; ++i)
        fixedSequence.push_back(std::rand() % 600);

    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    std::srand(1);
    std::vector<int> drawn;
    for (int i = 0; i < 8; ++i) {
        drawn.push_back(scheduler.urgentUpdateAfterSecs(UpdateSlot::Meta));
        EXPECT_GE(drawn.back(), 0);
        EXPECT_LE(drawn.back(), 599);
    }
    EXPECT_NE(drawn, fixedSequence);

    const UpdateSlot urgent = scheduler.makeUrgentSlot();
    EXPECT_EQ(urgent.type(), UpdateSlot::Meta);
    EXPECT_TRUE(urgent.isUrgent());
    EXPECT_EQ(urgent.id(), -1);
}

// ---- Server slots ---------------------------------------------------------

TEST_F(SchedulerTest, NearestFutureServerSlotWinsOverTheFixedDelay)
{
    DataManager store;
    ASSERT_TRUE(store.saveUpdateSchedule({slotAt(3600, UpdateSlot::Full, 1), slotAt(7200, UpdateSlot::Full, 1),
                                          slotAt(1800, UpdateSlot::Meta, 2)}));
    EXPECT_EQ(rows(), (std::vector<Row>{Row(1800, 1, 2), Row(3600, 0, 1), Row(7200, 0, 1)}));

    store.rescheduleUpdate(UpdateScheduler::UpdateFailed);
    const UpdateSlot slot = store.scheduledUpdateSlot();
    EXPECT_EQ(slot.datetime(), kNow.addSecs(1800));
    EXPECT_EQ(slot.type(), UpdateSlot::Meta);
    EXPECT_EQ(slot.group(), 2);
    EXPECT_GT(slot.id(), 0);
}

TEST_F(SchedulerTest, NearestSlotSkipsThePastAndCountsNow)
{
    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    LogCapture messages;
    EXPECT_FALSE(table->nearestUpdateSlot().isValid());
    EXPECT_TRUE(messages.contains(QtInfoMsg, QStringLiteral("nearestUpdateSlot() -> No update slots found")));

    insertRow(-60, 0, 1);
    const int later = insertRow(600, 1, 2);
    UpdateSlot nearest = table->nearestUpdateSlot();
    EXPECT_EQ(nearest.datetime(), kNow.addSecs(600));
    EXPECT_EQ(nearest.id(), later);

    const int atNow = insertRow(0, 0, 3);
    nearest = table->nearestUpdateSlot();
    EXPECT_EQ(nearest.datetime(), kNow);
    EXPECT_EQ(nearest.id(), atNow);
    EXPECT_EQ(nearest.group(), 3);

    // A row the constructor refuses gives the invalid slot with its id.
    QSqlQuery().exec(QStringLiteral("DELETE FROM updateSlots"));
    const int broken = insertRow(100, 5, 1);
    nearest = table->nearestUpdateSlot();
    EXPECT_FALSE(nearest.isValid());
    EXPECT_EQ(nearest.id(), broken);
}

TEST_F(SchedulerTest, NewServerGroupsGoAboveTheStoredFutureGroups)
{
    insertRow(-100, 0, 9);  // past: goes
    insertRow(60, 0, -1);   // manual: goes, whatever its time
    insertRow(90, 1, 0);    // urgent: goes
    insertRow(600, 1, 1);
    insertRow(700, 0, 2);
    insertRow(5000, 0, 2);  // later than the new schedule's first slot: goes

    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    ASSERT_TRUE(table->saveUpdateSchedule({slotAt(900, UpdateSlot::Meta, 1), slotAt(1000, UpdateSlot::Full, 2)}));
    EXPECT_EQ(rows(), (std::vector<Row>{Row(600, 1, 1), Row(700, 0, 2), Row(900, 1, 3), Row(1000, 0, 4)}));
}

TEST_F(SchedulerTest, ManualSlotIsStoredBelowTheHighestFutureGroup)
{
    insertRow(3600, 0, 1);
    insertRow(3700, 0, 4);
    insertRow(-50, 0, 7); // past groups do not count
    DataManager store;
    store.rescheduleUpdate(UpdateScheduler::UpdateRequested);
    // -1 plus the offset 4; the later rows made way for the manual one.
    EXPECT_EQ(rows(), (std::vector<Row>{Row(2, 0, 3)}));
    EXPECT_TRUE(store.scheduledUpdateSlot().isManual());

    // With no future scheduled group the manual row keeps -1.
    setNow(kNow.addSecs(10));
    store.rescheduleUpdate(UpdateScheduler::UpdateRequested);
    EXPECT_EQ(rows(), (std::vector<Row>{Row(12, 0, -1)}));
}

TEST_F(SchedulerTest, SuccessRemovesTheRestOfTheRunsGroup)
{
    const int first = insertRow(600, 0, 3);
    insertRow(1200, 0, 3);
    const int other = insertRow(900, 1, 4);
    preset(QStringLiteral("debugReloadUpdateSlot"), true);

    DataManager store;
    const UpdateSlot started = store.scheduledUpdateSlot();
    ASSERT_EQ(started.id(), first);
    ASSERT_EQ(started.group(), 3);

    setNow(kNow.addSecs(650)); // the run at the slot has finished
    store.rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
    EXPECT_EQ(rows(), (std::vector<Row>{Row(900, 1, 4)}));
    const UpdateSlot next = store.scheduledUpdateSlot();
    EXPECT_EQ(next.id(), other);
    EXPECT_EQ(next.datetime(), kNow.addSecs(900));

    // A failure keeps the group's further attempts.
    insertRow(1500, 1, 4);
    setNow(kNow.addSecs(950));
    store.rescheduleUpdate(UpdateScheduler::UpdateFailed);
    EXPECT_EQ(store.scheduledUpdateSlot().datetime(), kNow.addSecs(1500));
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(SchedulerTest, InvalidSlotsAreSkippedEvenWhenTheyComeFirst)
{
    insertRow(100, 0, 1); // before the new schedule: stays
    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    LogCapture messages;
    ASSERT_TRUE(table->saveUpdateSchedule(
        {UpdateSlot(), slotAt(600, UpdateSlot::Meta, 1), slotAt(300, UpdateSlot::Full, 2)}));
    EXPECT_EQ(messages.count(QtWarningMsg, QStringLiteral("writeUpdateScheduleDB() -> slot ")), 1);
    EXPECT_EQ(messages.count(QtWarningMsg, QStringLiteral(" is invalid. Skip")), 1);
    EXPECT_EQ(rows(), (std::vector<Row>{Row(100, 0, 1), Row(300, 0, 3), Row(600, 1, 2)}));
}

TEST_F(SchedulerTest, ListsWithNothingToStoreLeaveTheTableAlone)
{
    insertRow(60, 0, -1);
    insertRow(600, 1, 1);
    const std::vector<Row> before = rows();
    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    LogCapture messages;

    EXPECT_TRUE(table->saveUpdateSchedule({}));
    EXPECT_TRUE(messages.contains(QtInfoMsg, QStringLiteral("saveUpdateSchedule() -> Empty slots list passed")));
    EXPECT_EQ(rows(), before);

    EXPECT_TRUE(table->saveUpdateSchedule({UpdateSlot(), UpdateSlot(kNow, UpdateSlot::Full, -5, 1)}));
    EXPECT_EQ(rows(), before);
}

TEST_F(SchedulerTest, RowAtTheEarliestNewTimeSurvives)
{
    insertRow(300, 1, 1);
    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    ASSERT_TRUE(table->saveUpdateSchedule({slotAt(300, UpdateSlot::Meta, 1)}));
    EXPECT_EQ(rows(), (std::vector<Row>{Row(300, 1, 1), Row(300, 1, 2)}));
}

TEST_F(SchedulerTest, FailedSaveLeavesTheStoredScheduleWhole)
{
    insertRow(60, 0, -1);
    insertRow(600, 1, 1);
    insertRow(5000, 0, 2);
    const std::vector<Row> before = rows();
    ASSERT_TRUE(QSqlQuery().exec(QStringLiteral(
        "CREATE TRIGGER refuseSlots BEFORE INSERT ON updateSlots BEGIN SELECT RAISE(ABORT, 'disk full'); END")));

    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    LogCapture messages;
    EXPECT_FALSE(table->saveUpdateSchedule({slotAt(900, UpdateSlot::Meta, 1)}));
    EXPECT_TRUE(messages.contains(QtWarningMsg, QStringLiteral("writeUpdateScheduleDB() -> Failed to execute query. Error: ")));
    EXPECT_EQ(rows(), before);
}

// A command cut the run short: it goes on ten seconds later as the same kind
// of run, however far the server's next slot is; once it has finished, the
// server's schedule holds again.
TEST_F(SchedulerTest, InvalidatedRunGoesOnSoonWhateverTheScheduleHolds)
{
    for (const UpdateSlot::Type type : {UpdateSlot::Meta, UpdateSlot::Full}) {
        SCOPED_TRACE(UpdateSlot::typeToString(type).toStdString());
        QSqlQuery().exec(QStringLiteral("DELETE FROM updateSlots"));
        setNow(kNow);
        insertRow(600, type, 1);
        insertRow(3600, type, 1); // the server's retry of the run at 600
        const int nextDay = insertRow(24 * 3600, UpdateSlot::Full, 2);
        DataManager store;
        store.rescheduleUpdate(UpdateScheduler::Refresh);
        ASSERT_EQ(store.scheduledUpdateSlot().datetime(), kNow.addSecs(600));

        setNow(kNow.addSecs(650)); // the run at the slot was cut short
        store.rescheduleUpdate(UpdateScheduler::UpdateInvalidated);
        const UpdateSlot restart = store.scheduledUpdateSlot();
        EXPECT_EQ(restart.datetime(), kNow.addSecs(660));
        EXPECT_EQ(restart.type(), type);
        // The run of the server's slot goes on: its group, not a row of it.
        EXPECT_EQ(restart.group(), 1);
        EXPECT_EQ(restart.id(), -1);
        EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString(), restart.toString());
        // The server's schedule stays as it was.
        EXPECT_EQ(rows().size(), 3u);

        // Its success makes the group's retry moot.
        setNow(kNow.addSecs(700));
        store.rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
        EXPECT_EQ(store.scheduledUpdateSlot().id(), nextDay);
        EXPECT_EQ(rows(), (std::vector<Row>{Row(24 * 3600, UpdateSlot::Full, 2)}));
    }
}

// The restart of a run of the daemon's own slot, asked for or a default
// one, is an urgent run: a manual one only on a first start.
TEST_F(SchedulerTest, InvalidatedRunOfTheDaemonsOwnSlotRestartsUrgent)
{
    for (const auto reason : {UpdateScheduler::UpdateRequested, UpdateScheduler::Refresh}) {
        SCOPED_TRACE(QMetaEnum::fromType<UpdateScheduler::RescheduleUpdateReason>().valueToKey(reason));
        DataManager store;
        store.rescheduleUpdate(reason);
        store.rescheduleUpdate(UpdateScheduler::UpdateInvalidated);
        const UpdateSlot restart = store.scheduledUpdateSlot();
        EXPECT_TRUE(restart.isUrgent());
        EXPECT_EQ(restart.datetime(), kNow.addMSecs(UpdateScheduler::kInvalidatedDelayMs));
    }
    DataManager store;
    store.rescheduleUpdate(UpdateScheduler::UpdateInvalidatedOnFirstRun);
    EXPECT_TRUE(store.scheduledUpdateSlot().isManual());
}

// ---- The scheduled slot -----------------------------------------------------

TEST_F(SchedulerTest, MissedSlotAfterARestartLeadsToAnUrgentRun)
{
    preset(QStringLiteral("nextUpdateSlot"), slotAt(-3600, UpdateSlot::Full, 1).toString());
    insertRow(7200, 0, 1);

    DataManager store;
    const UpdateSlot slot = store.scheduledUpdateSlot();
    ASSERT_TRUE(slot.isValid());
    EXPECT_TRUE(slot.isUrgent());
    EXPECT_EQ(slot.type(), UpdateSlot::Meta);
    const qint64 ahead = kNow.secsTo(slot.datetime());
    EXPECT_GE(ahead, 0);
    EXPECT_LE(ahead, 599);
    EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString(), slot.toString());
    // Stored above the future group 1; the row two hours ahead made way.
    EXPECT_EQ(rows(), (std::vector<Row>{Row(ahead, 1, 1)}));
    // Asked again a second later, it stays.
    setNow(kNow.addSecs(1));
    EXPECT_EQ(store.scheduledUpdateSlot().toString(), slot.toString());
}

// The first reader after a restart may be an RPC answer: it has the
// catch-up run at once, the next saving read stores it.
TEST_F(SchedulerTest, MissedSlotPeekedLeavesItsSaveToTheNextRead)
{
    const QString missed = slotAt(-3600, UpdateSlot::Full, 1).toString();
    preset(QStringLiteral("nextUpdateSlot"), missed);
    insertRow(7200, 0, 1);

    DataManager store;
    const UpdateSlot peeked = store.peekScheduledUpdateSlot();
    EXPECT_TRUE(peeked.isUrgent());
    EXPECT_LE(kNow.secsTo(peeked.datetime()), 599);
    EXPECT_EQ(store.peekScheduledUpdateSlot().toString(), peeked.toString());
    EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString().toStdString(), missed.toStdString());
    EXPECT_EQ(rows(), (std::vector<Row>{Row(7200, 0, 1)}));

    EXPECT_EQ(store.scheduledUpdateSlot().toString(), peeked.toString());
    EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString().toStdString(), peeked.toString().toStdString());
    EXPECT_EQ(rows(), (std::vector<Row>{Row(kNow.secsTo(peeked.datetime()), 1, 1)}));
}

TEST_F(SchedulerTest, MissedSlotWithTheNextOneCloseKeepsTheNextOne)
{
    preset(QStringLiteral("nextUpdateSlot"), slotAt(-3600, UpdateSlot::Full, 1).toString());
    const int id = insertRow(600, 0, 1);

    DataManager store;
    const UpdateSlot slot = store.scheduledUpdateSlot();
    EXPECT_EQ(slot.id(), id);
    EXPECT_EQ(slot.datetime(), kNow.addSecs(600));
    EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString(), slot.toString());
    EXPECT_EQ(rows(), (std::vector<Row>{Row(600, 0, 1)}));
}

TEST_F(SchedulerTest, MissedSlotNextExactlyHalfHourAheadWritesNone)
{
    const QString missed = slotAt(-3600, UpdateSlot::Full, 1).toString();
    preset(QStringLiteral("nextUpdateSlot"), missed);
    insertRow(1800, 0, 1);

    DataManager store;
    EXPECT_EQ(store.scheduledUpdateSlot().datetime(), kNow.addSecs(1800));
    EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString(), missed);
    setNow(kNow.addSecs(1));
    store.scheduledUpdateSlot();
    EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString(), slotAt(1800, UpdateSlot::Full, 1).toString());
}

TEST_F(SchedulerTest, FirstStartGivesUrgentSlotInMemoryOnly)
{
    LogCapture messages;
    DataManager store;
    const UpdateSlot slot = store.scheduledUpdateSlot();
    EXPECT_TRUE(slot.isUrgent());
    EXPECT_TRUE(slot.isValid());
    // No slot stored yet is no invalid one.
    EXPECT_FALSE(messages.contains(QtWarningMsg, QStringLiteral("UpdateSlot::fromString() - Invalid string passed - ")));
    EXPECT_TRUE(messages.contains(QtDebugMsg, QStringLiteral("Scheduled slot ")));
    EXPECT_FALSE(QSettings().contains(QStringLiteral("nextUpdateSlot")));
    EXPECT_EQ(setting(QStringLiteral("debugReloadUpdateSlot")).toBool(), false);
    EXPECT_TRUE(rows().empty());
}

TEST_F(SchedulerTest, SlotDoesNotChangeWhileAnUpdateIsInProgress)
{
    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    scheduler.rescheduleUpdate(UpdateScheduler::UpdateFailed);
    const UpdateSlot cached = scheduler.scheduledUpdateSlot();
    ASSERT_EQ(cached.datetime(), kNow.addSecs(300));

    insertRow(100, 0, 1);
    preset(QStringLiteral("debugReloadUpdateSlot"), true);
    preset(QStringLiteral("isUpdating"), true);
    preset(QStringLiteral("updateRequestedAt"), kNow.addSecs(-599).toString(Qt::ISODateWithMs));
    EXPECT_EQ(scheduler.scheduledUpdateSlot().toString(), cached.toString());
    EXPECT_TRUE(setting(QStringLiteral("debugReloadUpdateSlot")).toBool());

    // A flag 600 s old belongs to a run that never ended.
    preset(QStringLiteral("updateRequestedAt"), kNow.addSecs(-600).toString(Qt::ISODateWithMs));
    const UpdateSlot reloaded = scheduler.scheduledUpdateSlot();
    EXPECT_EQ(reloaded.datetime(), kNow.addSecs(100));
    EXPECT_FALSE(setting(QStringLiteral("debugReloadUpdateSlot")).toBool());
}

TEST_F(SchedulerTest, UpdatingFlagAges)
{
    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    UpdateScheduler scheduler(*table);
    EXPECT_FALSE(table->isUpdating());
    preset(QStringLiteral("isUpdating"), true);
    EXPECT_TRUE(table->isUpdating()); // no time stored: counts as now
    const QVariant cases[][2] = {
        {kNow.addMSecs(-599999).toString(Qt::ISODateWithMs), true},
        {kNow.addMSecs(-600000).toString(Qt::ISODateWithMs), false},
        {kNow.addSecs(3600).toString(Qt::ISODateWithMs), true},
        {QStringLiteral("yesterday"), true},
    };
    for (const auto &c : cases) {
        preset(QStringLiteral("updateRequestedAt"), c[0]);
        EXPECT_EQ(table->isUpdating(), c[1].toBool()) << c[0].toString().toStdString();
    }
}

TEST_F(SchedulerTest, DebugReloadPicksTheNearestRowAndResetsTheKey)
{
    DataManager store;
    store.rescheduleUpdate(UpdateScheduler::UpdateFailed);
    insertRow(100, 0, 1);
    EXPECT_EQ(store.scheduledUpdateSlot().datetime(), kNow.addSecs(300));

    preset(QStringLiteral("debugReloadUpdateSlot"), true);
    EXPECT_EQ(store.scheduledUpdateSlot().datetime(), kNow.addSecs(100));
    EXPECT_FALSE(setting(QStringLiteral("debugReloadUpdateSlot")).toBool());
    EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString(), slotAt(100, UpdateSlot::Full, 1).toString());
}

} // namespace

namespace {

// ---- Steps of the wall clock -------------------------------------------------

constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 24 * kHour;
constexpr qint64 kYear = 365 * kDay;
constexpr qint64 kHalfYear = 182 * kDay;
constexpr qint64 kSuccessDelay = UpdateScheduler::kSuccessDelayMs / 1000;
// 2000-01-01, where the board's clock starts, seen from kNow.
const qint64 kBootClock = kNow.secsTo(QDateTime(QDate(2000, 1, 1), QTime(0, 0)));

// A run finishes while the device's clock is `clockAt` seconds off the
// true time (kNow), with the server's slots at true times; one second
// later the clock steps by `stepSecs`.
struct StepCase
{
    const char *name;
    qint64 clockAt;
    std::vector<qint64> serverSlots; // seconds from kNow, one group
    qint64 stepSecs;
    // The next slot after the step, in seconds from the true time, and
    // whether it is the server's row.
    qint64 nextAt;
    bool serverSlot;
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

// The monotonic clock moved by the test alone.
class SchedulerSteadyTest : public SchedulerTest
{
protected:
    static std::string text() { return setting(QStringLiteral("nextUpdateSlot")).toString().toStdString(); }

    void SetUp() override
    {
        SchedulerTest::SetUp();
        Clock::setSteadyForTesting([this] { return steadyMs.load(); });
    }
    void TearDown() override
    {
        Clock::setSteadyForTesting({});
        SchedulerTest::TearDown();
    }

    std::atomic<qint64> steadyMs{5000000};
};

class SchedulerClockStep : public SchedulerSteadyTest, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(SchedulerClockStep, ChoosesTheSlotAgainWithinTheTimeThatWasLeft)
{
    const StepCase &c = GetParam();
    setNow(kNow.addSecs(c.clockAt));
    DataManager store;
    QList<UpdateSlot> answer;
    for (qint64 at : c.serverSlots)
        answer.append(slotAt(at, UpdateSlot::Full, 1));
    ASSERT_TRUE(store.saveUpdateSchedule(answer));
    store.rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
    const UpdateSlot chosen = store.scheduledUpdateSlot();
    const qint64 aheadWhenChosen = kNow.addSecs(c.clockAt).secsTo(chosen.datetime());

    LogCapture messages;
    steadyMs += 1000;
    const QDateTime stepped = kNow.addSecs(c.clockAt + 1 + c.stepSecs);
    setNow(stepped);
    const UpdateSlot next = store.scheduledUpdateSlot();

    EXPECT_TRUE(messages.contains(QtInfoMsg, QStringLiteral("The wall clock stepped by")));
    ASSERT_TRUE(next.isValid());
    EXPECT_EQ(kNow.secsTo(next.datetime()), c.nextAt) << next.toReadableString().toStdString();
    EXPECT_EQ(next.group() > 0, c.serverSlot);
    EXPECT_FALSE(next.isManual());
    // Never longer than the slot was ahead when it was chosen, less the
    // second that passed.
    EXPECT_LE(stepped.secsTo(next.datetime()), std::max<qint64>(0, aheadWhenChosen - 1));
    EXPECT_EQ(setting(QStringLiteral("nextUpdateSlot")).toString(), next.toString());

    // The next looks, a second apart on both clocks, keep it.
    for (int i = 1; i <= 3; ++i) {
        steadyMs += 1000;
        setNow(stepped.addSecs(i));
        EXPECT_EQ(store.scheduledUpdateSlot().toString(), next.toString()) << i;
    }
    EXPECT_EQ(messages.count(QtInfoMsg, QStringLiteral("The wall clock stepped by")), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchedulerClockStep,
    ::testing::Values(
        // Runs at the right time.
        StepCase{"rightClockBackADayFromTheServersSlot", 0, {20 * kHour, 44 * kHour}, -kDay, 1 - kDay + 20 * kHour - 1,
                 false},
        StepCase{"rightClockBackADayFromTheDelay", 0, {}, -kDay, 1 - kDay + kSuccessDelay - 1, false},
        StepCase{"rightClockBackAYearFromTheServersSlot", 0, {20 * kHour}, -kYear, 1 - kYear + 20 * kHour - 1, false},
        StepCase{"rightClockBackAYearFromTheDelay", 0, {}, -kYear, 1 - kYear + kSuccessDelay - 1, false},
        // A step forward passes the slot: it is due at once.
        StepCase{"rightClockForwardHalfAYearPastTheServersSlot", 0, {20 * kHour}, kHalfYear, 20 * kHour, true},
        StepCase{"rightClockForwardHalfAYearPastTheDelay", 0, {}, kHalfYear, kSuccessDelay, false},
        // Runs with the clock fast, which is then set right: the server's
        // next-day slot was in the fast clock's past.
        StepCase{"fastByADayBackToTheServersNextDaySlot", kDay, {20 * kHour, 46 * kHour}, -kDay, 20 * kHour, true},
        // The slot chosen was 26 h ahead; after the step the server's is
        // 50 h away: the run comes when the 26 h are over.
        StepCase{"fastByADayBackWithNoSlotWithinTheTimeLeft", kDay, {50 * kHour}, -kDay, 26 * kHour, false},
        // The server sent no slot later than the fast clock: 6 h, not a
        // year and 6 h.
        StepCase{"fastByAYearBackToTheDelay", kYear, {20 * kHour}, -kYear, kSuccessDelay, false},
        StepCase{"fastByAYearBackToTheServersSlotWithinTheDelay", kYear, {3 * kHour}, -kYear, 3 * kHour, true},
        // The board started at 2000-01-01: the slot that passed meanwhile
        // runs once the clock is set right.
        StepCase{"bootClockSetRightPastTheServersSlot", kBootClock, {-kHour, 20 * kHour}, -kBootClock, -kHour, true}),
    [](const ::testing::TestParamInfo<StepCase> &info) { return std::string(info.param.name); });

// The wall clock steps again and again while one server slot lies ahead
// (a network time that flaps, a clock set by hand and set right again): the
// slot runs once, and at its time in elapsed time unless a step forward
// passed it; a run that a command cut short goes on once. The daemon's tick
// is played once a second for 5 min.
struct FlapCase
{
    const char *name;
    qint64 slotAt; // the server's slot, seconds from kNow
    // (elapsed second, the wall clock's offset from then on)
    std::vector<std::pair<qint64, qint64>> offsets;
    // The elapsed seconds of the runs, and of each the cause the server is
    // told ("s" scheduled, "u" urgent).
    std::vector<qint64> runsAt;
    std::string causes;
    // How many of the first runs a server command cuts short.
    int cutShort = 0;
};

void PrintTo(const FlapCase &c, std::ostream *os) { *os << c.name; }

constexpr qint64 kFlapSecs = 300;

// The clock `stepSecs` off from `first` on, right again `period` later,
// off again another `period` later, and so on.
std::vector<std::pair<qint64, qint64>> flap(qint64 first, qint64 period, qint64 stepSecs)
{
    std::vector<std::pair<qint64, qint64>> offsets;
    for (qint64 at = first, n = 0; at <= kFlapSecs; at += period, ++n)
        offsets.emplace_back(at, n % 2 == 0 ? stepSecs : 0);
    return offsets;
}

class SchedulerClockFlap : public SchedulerSteadyTest, public ::testing::WithParamInterface<FlapCase>
{
};

TEST_P(SchedulerClockFlap, RunsTheSlotOnceAtItsTime)
{
    const FlapCase &c = GetParam();
    DataManager store;
    ASSERT_TRUE(store.saveUpdateSchedule({slotAt(c.slotAt, UpdateSlot::Meta, 1)}));
    store.rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
    ASSERT_EQ(store.scheduledUpdateSlot().datetime(), kNow.addSecs(c.slotAt));

    const qint64 startMs = steadyMs;
    std::vector<qint64> runs;
    std::string causes;
    qint64 offset = 0;
    auto change = c.offsets.begin();
    for (qint64 t = 1; t <= kFlapSecs; ++t) {
        if (change != c.offsets.end() && change->first == t)
            offset = (change++)->second;
        steadyMs = startMs + t * 1000;
        setNow(kNow.addSecs(t + offset));
        // The tick: a due slot runs, and its end reschedules.
        const UpdateSlot slot = store.scheduledUpdateSlot();
        if (Clock::now().msecsTo(slot.datetime()) <= 0) {
            runs.push_back(t);
            causes += slot.groupTypeMarker(true).toStdString();
            store.rescheduleUpdate(int(runs.size()) <= c.cutShort ? UpdateScheduler::UpdateInvalidated
                                                                  : UpdateScheduler::UpdateSuccessfull);
        }
    }
    EXPECT_EQ(runs, c.runsAt);
    EXPECT_EQ(causes, c.causes);
    // The run spent the slot's row, also when a slot standing in for it ran.
    EXPECT_EQ(rows(), std::vector<Row>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchedulerClockFlap,
    ::testing::Values(
        // Back a minute and right again every 15 s: the run comes at the
        // slot's time on the right clock ...
        FlapCase{"flapBackAMinuteEveryFifteenSeconds", 120, flap(15, 15, -60), {120}, "s"},
        // ... or, as the time left runs out while the clock is back, by a
        // slot of the daemon's own standing in for it: the server's row is
        // spent with that run, and does not run again once the clock is right.
        FlapCase{"flapBackAMinuteTheTimeRunningOutWhileBack", 120, flap(20, 15, -60), {120}, "u"},
        // A step and its inverse leave the run where it was.
        FlapCase{"stepBackAMinuteAndForwardAgain", 120, {{15, -60}, {45, 0}}, {120}, "s"},
        FlapCase{"stepBackADayAndForwardAgain", 120, {{15, -kDay}, {16, 0}}, {120}, "s"},
        FlapCase{"stepForwardAMinuteAndBackAgain", 120, {{15, 60}, {30, 0}}, {120}, "s"},
        // A step forward that passes the slot makes it due at once; the
        // flaps after its run do not bring it back.
        FlapCase{"flapForwardAMinutePassesTheSlotOnce", 120, flap(15, 15, 60), {75}, "s"},
        // A run cut short by a command goes on 10 s later, once: the restart
        // of the server's slot keeps its group ...
        FlapCase{"runCutShortGoesOnOnce", 120, {}, {120, 130}, "ss", 1},
        // ... and that of a slot standing in for it stands in too, urgent as
        // the run it goes on with, and spends the row's group: the row does
        // not run again at its time, whether the clock stays back ...
        FlapCase{"standInsRunCutShortGoesOnOnceWithTheClockBack", 120, {{15, -60}}, {120, 130}, "uu", 1},
        // ... or is set right before the restart, which it so passes.
        FlapCase{"standInsRunCutShortGoesOnOnceWithTheClockSetRight", 120, {{15, -60}, {125, 0}}, {120, 125},
                 "us", 1}),
    [](const ::testing::TestParamInfo<FlapCase> &info) { return std::string(info.param.name); });

// A manual slot, the only kind a first start runs, stays manual when a step
// back brings it nearer, whether it was read back from its row after a
// restart or kept since it was asked for; its row moves along, so that it
// does not run a second time at its old time.
TEST_F(SchedulerSteadyTest, ManualSlotStaysManualAndMovesItsRowAfterAStepBack)
{
    struct Case
    {
        const char *name;
        UpdateScheduler::RescheduleUpdateReason reason;
        bool restart;
        qint64 aheadSecs;
    };
    const Case cases[] = {
        {"firstStartRetryReadBackAfterARestart", UpdateScheduler::UpdateFailedOnFirstRun, true, 300},
        {"firstStartRetry", UpdateScheduler::UpdateFailedOnFirstRun, false, 300},
        {"requested", UpdateScheduler::UpdateRequested, false, 2},
    };
    const QSharedPointer<DataManagerPrivate> table = DataManagerPrivate::get();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QSqlQuery().exec(QStringLiteral("DELETE FROM updateSlots"));
        setNow(kNow);
        auto scheduler = std::make_unique<UpdateScheduler>(*table);
        scheduler->rescheduleUpdate(c.reason);
        if (c.restart)
            scheduler = std::make_unique<UpdateScheduler>(*table);
        const UpdateSlot chosen = scheduler->scheduledUpdateSlot();
        ASSERT_TRUE(chosen.isManual());
        ASSERT_EQ(chosen.datetime(), kNow.addSecs(c.aheadSecs));
        EXPECT_EQ(chosen.id() > 0, c.restart);

        steadyMs += 1000;
        const QDateTime stepped = kNow.addSecs(1 - kDay);
        setNow(stepped);
        const UpdateSlot next = scheduler->scheduledUpdateSlot();
        EXPECT_TRUE(next.isManual()) << next.toReadableString().toStdString();
        EXPECT_EQ(next.datetime(), stepped.addSecs(c.aheadSecs - 1));
        EXPECT_EQ(text(), next.toString().toStdString());
        EXPECT_EQ(rows(), (std::vector<Row>{Row(1 - kDay + c.aheadSecs - 1, UpdateSlot::Full, -1)}));

        steadyMs += 1000;
        setNow(stepped.addSecs(1));
        EXPECT_EQ(scheduler->scheduledUpdateSlot().toString(), next.toString());
    }
}

// A reader that must not wait on the card has the slot chosen again after a
// step at once, and the next reader that saves stores its text.
TEST_F(SchedulerSteadyTest, PeekFollowsAStepInMemoryAndLeavesTheSaveToTheNextRead)
{
    DataManager store;
    store.rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
    const UpdateSlot chosen = store.scheduledUpdateSlot();
    ASSERT_EQ(chosen.datetime(), kNow.addSecs(kSuccessDelay));
    const std::string savedText = text();

    steadyMs += 1000;
    const QDateTime stepped = kNow.addSecs(1 - kDay);
    setNow(stepped);
    const UpdateSlot peeked = store.peekScheduledUpdateSlot();
    EXPECT_EQ(peeked.datetime(), stepped.addSecs(kSuccessDelay - 1));
    EXPECT_EQ(text(), savedText);
    EXPECT_EQ(store.peekScheduledUpdateSlot().toString(), peeked.toString());
    EXPECT_EQ(text(), savedText);

    steadyMs += 1000;
    setNow(stepped.addSecs(1));
    EXPECT_EQ(store.scheduledUpdateSlot().toString(), peeked.toString());
    EXPECT_EQ(text(), peeked.toString().toStdString());
}

// A reschedule holds the store's lock through its saves, which a worn card
// may sync for seconds: a peek meanwhile answers the slot chosen last,
// without waiting for the lock.
TEST_F(SchedulerSteadyTest, PeekWhileAnotherThreadHoldsTheStoreAnswersTheSlotChosenLast)
{
    DataManager store;
    store.rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
    const UpdateSlot chosen = store.scheduledUpdateSlot();
    ASSERT_TRUE(chosen.isValid());

    std::promise<void> held;
    std::promise<void> letGo;
    std::thread holder([&] {
        StoreLock lock;
        held.set_value();
        letGo.get_future().wait_for(std::chrono::seconds(5));
    });
    held.get_future().wait();
    QElapsedTimer waited;
    waited.start();
    const UpdateSlot peeked = store.peekScheduledUpdateSlot();
    const qint64 waitedMs = waited.elapsed();
    letGo.set_value();
    holder.join();

    EXPECT_LT(waitedMs, 1000) << "the peek waited for the store's lock";
    EXPECT_EQ(peeked.toString(), chosen.toString());
    EXPECT_EQ(store.peekScheduledUpdateSlot().toString(), chosen.toString());
}

// The store's table, whose deletions and reads of a group's ids fail while
// `failing`: a card that takes no write, and fails a read too.
class FailingTable : public UpdateSlotTable
{
public:
    explicit FailingTable(UpdateSlotTable &table)
        : m_table(table)
    {
    }
    UpdateSlot nearestUpdateSlot(const QList<int> &spent) const override { return m_table.nearestUpdateSlot(spent); }
    bool deleteSlotsGroup(int group) override { return !failing && m_table.deleteSlotsGroup(group); }
    bool deleteSlots(const QList<int> &ids) override { return !failing && m_table.deleteSlots(ids); }
    QList<int> slotIdsOfGroup(int group) const override
    {
        return failing ? QList<int>() : m_table.slotIdsOfGroup(group);
    }
    bool saveUpdateSchedule(const QList<UpdateSlot> &schedule) override { return m_table.saveUpdateSchedule(schedule); }
    bool isUpdating() const override { return m_table.isUpdating(); }
    bool isMainComputer() const override { return m_table.isMainComputer(); }
    int getAllErrors() const override { return m_table.getAllErrors(); }

    bool failing = false;

private:
    UpdateSlotTable &m_table;
};

// A slot of the daemon's own stood in for the server's row after a step
// back; its run succeeds while the store can neither delete the row's group
// nor say which rows it has: the row itself is passed over all the same, and
// deleted by the first reschedule once the store takes it.
TEST_F(SchedulerSteadyTest, RowAStandInRanForIsPassedOverWhenItsGroupCannotBeDeletedNorListed)
{
    const QSharedPointer<DataManagerPrivate> store = DataManagerPrivate::get();
    FailingTable table(*store);
    const int row = insertRow(120, UpdateSlot::Meta, 1);
    insertRow(3600, UpdateSlot::Full, 2);
    UpdateScheduler scheduler(table);
    scheduler.rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
    ASSERT_EQ(scheduler.scheduledUpdateSlot().id(), row);

    // The clock a minute back from 15 s on: the time left runs out at 120 s.
    steadyMs += 15000;
    setNow(kNow.addSecs(15 - 60));
    const UpdateSlot standIn = scheduler.scheduledUpdateSlot();
    ASSERT_TRUE(standIn.isUrgent()) << standIn.toReadableString().toStdString();
    ASSERT_EQ(standIn.datetime(), kNow.addSecs(60));
    steadyMs += 105000;
    setNow(kNow.addSecs(60));
    ASSERT_EQ(scheduler.scheduledUpdateSlot().toString(), standIn.toString());

    table.failing = true;
    scheduler.rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
    const UpdateSlot next = scheduler.scheduledUpdateSlot();
    EXPECT_EQ(next.group(), 2) << next.toReadableString().toStdString();
    EXPECT_EQ(rows(), (std::vector<Row>{Row(120, UpdateSlot::Meta, 1), Row(3600, UpdateSlot::Full, 2)}));

    table.failing = false;
    scheduler.rescheduleUpdate(UpdateScheduler::UpdateFailed);
    EXPECT_EQ(rows(), (std::vector<Row>{Row(3600, UpdateSlot::Full, 2)}));
}

} // namespace

namespace {

// ---- A full card -----------------------------------------------------------

// What takes the deletion once the card has room again.
enum class TakenBy { TheTick, AReschedule };

const char *takenByName(TakenBy by) { return by == TakenBy::TheTick ? "theTick" : "aReschedule"; }
void PrintTo(TakenBy by, std::ostream *os) { *os << takenByName(by); }

// The store on a card of its own, ext4 in a loop-mounted image, that the
// test fills.
class SchedulerOnAFullCard : public ::testing::TestWithParam<TakenBy>
{
protected:
    SchedulerOnAFullCard()
        : m_directory(m_root.filePath(QStringLiteral("card")))
    {
        QDir().mkpath(m_directory);
        card = std::make_unique<LoopFileSystem>(m_directory, 16 * 1024 * 1024, 4096);
        env.setDataHome(m_directory);
        Clock::setSteadyForTesting([this] { return steadyMs.load(); });
        setNow(kNow);
    }
    ~SchedulerOnAFullCard() override
    {
        Clock::setNowForTesting({});
        Clock::setSteadyForTesting({});
    }

    static void setNow(const QDateTime &now) { Clock::setNowForTesting([now] { return now; }); }
    // (seconds from kNow, group) of the rows a next process would find.
    std::vector<std::pair<qint64, int>> committedRows() const
    {
        std::vector<std::pair<qint64, int>> result;
        env.readDatabase([&](QSqlDatabase db) {
            QSqlQuery query(db);
            EXPECT_TRUE(
                    query.exec(QStringLiteral("SELECT scheduleAt, \"group\" FROM updateSlots ORDER BY scheduleAt")));
            while (query.next())
                result.emplace_back(query.value(0).toLongLong() - kNow.toSecsSinceEpoch(), query.value(1).toInt());
        });
        return result;
    }

    QTemporaryDir m_root;
    QString m_directory;
    std::unique_ptr<LoopFileSystem> card;
    TestEnvironment env;
    std::atomic<qint64> steadyMs{5000000};
};

// A run's success deletes the rest of its group; where the card cannot take
// that deletion the rows stay, and the run's own row (due within its second
// still) and its group's further attempt would run again at once. They are
// passed over, also after a step of the clock and a reload of the table,
// until the card has room again and the deletion goes through: at the tick
// at most every 10 min (not a warning every second while the card is full),
// at a reschedule at once.
TEST_P(SchedulerOnAFullCard, SlotsThatRanAreNotChosenAgainUntilTheirDeletionIsTaken)
{
    if (!card->isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card->whyNot().toStdString();
    ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
    {
        DataManager store;
        ASSERT_TRUE(store.saveUpdateSchedule({UpdateSlot(kNow.addSecs(60), UpdateSlot::Meta, 1, -1),
                                              UpdateSlot(kNow.addSecs(120), UpdateSlot::Meta, 1, -1),
                                              UpdateSlot(kNow.addSecs(3600), UpdateSlot::Full, 2, -1)}));
    }
    // Closed in order, the write-ahead log emptied: a deletion has to grow it.
    env.closeDefaultDatabase();
    ASSERT_TRUE(card->fill());
    ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
    const std::vector<std::pair<qint64, int>> stored{{60, 1}, {120, 1}, {3600, 2}};
    ASSERT_EQ(committedRows(), stored);

    DataManager store;
    ASSERT_EQ(kNow.secsTo(store.scheduledUpdateSlot().datetime()), 60);
    {
        LogCapture log;
        setNow(kNow.addSecs(60));
        store.rescheduleUpdate(UpdateScheduler::UpdateSuccessfull);
        ASSERT_TRUE(log.contains(QtWarningMsg, QStringLiteral("Cannot delete slots with group")))
                << log.texts().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(committedRows(), stored);
    // Seconds from kNow of the slot the store chooses.
    const auto nextAt = [&store] { return kNow.secsTo(store.scheduledUpdateSlot().datetime()); };
    EXPECT_EQ(nextAt(), 3600);

    // Ticks, a step back that puts the spent rows ahead again, a failed run.
    for (int i = 1; i <= 3; ++i) {
        steadyMs += 1000;
        setNow(kNow.addSecs(60 + i));
        EXPECT_EQ(nextAt(), 3600) << i;
    }
    // Kept in memory, as a save on the full card is.
    SettingsFile().save(SettingsChange().set(SettingKeys::kDebugReloadUpdateSlot, true), SettingsFile::Keep);
    steadyMs += 1000;
    setNow(kNow.addSecs(64));
    EXPECT_EQ(nextAt(), 3600);
    ASSERT_FALSE(SettingsFile().value(SettingKeys::kDebugReloadUpdateSlot)) << "the table was not read again";
    steadyMs += 1000;
    setNow(kNow);
    const UpdateSlot afterStep = store.scheduledUpdateSlot();
    EXPECT_NE(afterStep.group(), 1) << afterStep.toReadableString().toStdString();
    EXPECT_GT(kNow.secsTo(afterStep.datetime()), 120) << afterStep.toReadableString().toStdString();
    store.rescheduleUpdate(UpdateScheduler::UpdateFailed);
    EXPECT_EQ(nextAt(), 3600);
    EXPECT_EQ(committedRows(), stored);

    // Two minutes of the daemon's ticks on the full card.
    {
        LogCapture log;
        for (int i = 1; i <= 120; ++i) {
            steadyMs += 1000;
            setNow(kNow.addSecs(i));
            EXPECT_EQ(nextAt(), 3600) << i;
        }
        EXPECT_LE(log.texts(QtWarningMsg).size(), 1) << log.texts(QtWarningMsg).join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(committedRows(), stored);

    // With room again the deletion is taken, without a run.
    ASSERT_TRUE(card->giveBack());
    {
        LogCapture log;
        if (GetParam() == TakenBy::TheTick) {
            steadyMs += UpdateScheduler::kSpentRetryMs;
            setNow(kNow.addSecs(120 + UpdateScheduler::kSpentRetryMs / 1000));
            EXPECT_EQ(nextAt(), 3600);
        } else {
            store.rescheduleUpdate(UpdateScheduler::UpdateFailed);
        }
        EXPECT_TRUE(log.contains(QtInfoMsg, QStringLiteral("The store took the deletion of the update slots")))
                << log.texts().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(committedRows(), (std::vector<std::pair<qint64, int>>{{3600, 2}}));
    }
    EXPECT_EQ(nextAt(), 3600);
}

INSTANTIATE_TEST_SUITE_P(Table, SchedulerOnAFullCard, ::testing::Values(TakenBy::TheTick, TakenBy::AReschedule),
                         [](const ::testing::TestParamInfo<TakenBy> &info) {
                             return std::string(takenByName(info.param));
                         });

} // namespace
