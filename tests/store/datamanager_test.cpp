/*
 * Tests the store's facade and back end. DataManager facades on one thread share the single
 * DataManagerPrivate that DataManagerPrivate::get() returns, which goes away with the last of
 * them, while another thread gets a back end of its own. Writes run through
 * DataManagerPrivate::write with a StoreTransaction: a write started inside another joins it as
 * nested, and signals queued with notifyOnCommit go out only after the outermost commit. SetUp
 * opens the migrated default database, and commits are counted on a separate connection, where
 * uncommitted rows stay invisible. The last tests drive the store from eight std::threads and from
 * QThreads, then check that per-thread connections are given back and that the journal files
 * survive closing.
 */
#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "tests/support/waituntil.h"
#include "store/migrations.h"

#include "store/datamanager.h"
#include "store/datamanagerprivate.h"
#include "store/storeconnection.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace {

class DataManagerTest : public ::testing::Test
{
protected:
    // Every test starts on a freshly opened and migrated default database; if the open fails, the
    // test stops before any facade is made.
    void SetUp() override { ASSERT_TRUE(env.openDefaultDatabase(run_migrations)); }

    // Rows of table events, counted on a connection of its own, so that only
    // committed rows are seen.
    int committedEvents() const { return env.committedRows("events"); }

    // Writes through the transaction's own connection, so the row belongs to that transaction and
    // goes away with its rollback; the exec result is returned so that a write callback can pass
    // it on as its keep-or-undo answer.
    static bool insertEvent(StoreTransaction &transaction, const QString &type, int value = 0)
    {
        QSqlQuery query(transaction.database());
        query.prepare(QStringLiteral("INSERT INTO events (eventType, contentId) VALUES (?, ?)"));
        query.addBindValue(type);
        query.addBindValue(value);
        return query.exec();
    }

    // Counts on this thread's store connection under StoreLock, so rows of a transaction still
    // open on this thread are seen; -1 stands for a failed query.
    static int eventsOnThisThread(DataManagerPrivate &store)
    {
        StoreLock lock;
        QSqlQuery query(store.database());
        if (!query.exec(QStringLiteral("SELECT count(*) FROM events")) || !query.next())
            return -1;
        return query.value(0).toInt();
    }

    TestEnvironment env;
};

TEST_F(DataManagerTest, facadesOfOneThreadShareOneBackEnd)
{
    DataManager first;
    DataManager second;
    QSignalSpy firstSpy(&first, &DataManager::settingsChanged);
    QSignalSpy secondSpy(&second, &DataManager::settingsChanged);

    // One setProductCode call signals settingsChanged on both facades, and the value is readable
    // through the other one, because they share one back end.
    EXPECT_TRUE(first.setProductCode(QStringLiteral("P-1")));
    EXPECT_EQ(second.productCode(), QStringLiteral("P-1"));
    EXPECT_EQ(firstSpy.count(), 1);
    EXPECT_EQ(secondSpy.count(), 1);

    {
        // This facade lives only inside the block; after it is destroyed, the sibling facades must
        // still receive errorsChanged.
        DataManager third;
        QSignalSpy thirdSpy(&third, &DataManager::errorsChanged);
        second.setErrors(kivara::Errors::CANNOT_REACH_SERVER);
        EXPECT_EQ(thirdSpy.count(), 1);
    }
    // A destroyed facade is out of the list; its siblings still hear.
    QSignalSpy firstErrors(&first, &DataManager::errorsChanged);
    second.clearErrors();
    EXPECT_EQ(firstErrors.count(), 1);
}

TEST_F(DataManagerTest, lastFacadeTakesTheBackEndWithIt)
{
    // The captured destructor log shows the back end was destroyed exactly once, and not again
    // when the next facade builds a fresh one.
    LogCapture log;
    QWeakPointer<DataManagerPrivate> before;
    {
        DataManager only;
        // Only a weak reference is kept; a strong QSharedPointer held here would keep the back end
        // alive, and the isNull check after the block would fail.
        before = DataManagerPrivate::get().toWeakRef();
        EXPECT_FALSE(before.isNull());
    }
    EXPECT_TRUE(before.isNull());
    EXPECT_EQ(log.count(QtDebugMsg, {"~DataManagerPrivate()"}), 1);

    // A facade made after the last one was destroyed gets a new back end; the log count staying at
    // 1 shows that making it destroys nothing.
    DataManager next;
    EXPECT_FALSE(DataManagerPrivate::get().isNull());
    EXPECT_EQ(log.count(QtDebugMsg, {"~DataManagerPrivate()"}), 1);
}

TEST_F(DataManagerTest, facadeOfAnotherThreadHasItsOwnBackEnd)
{
    DataManager mainFacade;
    QSignalSpy mainErrors(&mainFacade, &DataManager::errorsChanged);
    const QSharedPointer<DataManagerPrivate> mainPrivate = DataManagerPrivate::get();

    // Atomics carry the worker's findings out of the thread; they are read only after join.
    std::atomic<int> workerHeard{0};
    std::atomic<bool> samePrivate{true};
    std::atomic<bool> mainFacadeWorked{false};
    std::thread worker([&] {
        DataManager workerFacade;
        // With no context object, the lambda runs directly on the emitting thread; the count tells
        // which side's facades received the signal.
        QObject::connect(&workerFacade, &DataManager::errorsChanged, [&] { ++workerHeard; });
        samePrivate = DataManagerPrivate::get() == mainPrivate;

        // A change through the worker's facade stays on the worker's side.
        workerFacade.setErrors(kivara::Errors::HAVE_NO_NETWORK);
        // A main-thread facade used here (as an update run uses its
        // facades) still signals the main thread's facades, not this one's.
        mainFacade.setErrors(kivara::Errors::DOWNLOAD_FROM_SERVER);
        // The mask read through the main facade holds the bit set through the worker's facade as
        // well, so the error mask is shared across back ends even though the signals are not.
        mainFacadeWorked = mainFacade.getAllErrors() == (kivara::Errors::HAVE_NO_NETWORK
                                                         | kivara::Errors::DOWNLOAD_FROM_SERVER);
    });
    worker.join();

    EXPECT_FALSE(samePrivate);
    EXPECT_EQ(workerHeard, 1);
    EXPECT_EQ(mainErrors.count(), 1);
    EXPECT_TRUE(mainFacadeWorked);

    // Clearing through the main facade after the worker has ended signals only the main side:
    // workerHeard stays 1 and the main spy reaches 2.
    mainFacade.clearErrors();
    EXPECT_EQ(workerHeard, 1);
    EXPECT_EQ(mainErrors.count(), 2);
}

TEST_F(DataManagerTest, contentCollectionConditions)
{
    DataManager facade;
    const QSharedPointer<DataManagerPrivate> store = DataManagerPrivate::get();
    struct Case
    {
        int collection;
        const char *condition;
        const char *selfUsed;
    };
    // Each collection is paired with its SQL filter and its selfUsed value; ints outside the enum,
    // 7 and -1, fall back to the filter "1", which matches every row, with selfUsed "1".
    const Case cases[] = {
        {DataManager::SelfUsed, "selfUsed=1 AND is_special=0", "1"},
        {DataManager::SharedOnly, "selfUsed=0 AND is_special=0", "0"},
        {DataManager::Special, "selfUsed=1 AND is_special=1", "1"},
        {DataManager::Any, "1", "1"},
        {7, "1", "1"},
        {-1, "1", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.collection);
        // The static_cast lets out-of-range ints reach the condition functions, which is how the
        // fallback rows are exercised.
        const auto collection = static_cast<DataManager::ContentCollection>(c.collection);
        EXPECT_EQ(store->collectionCondition(collection), QLatin1String(c.condition));
        // The And and Where variants must be the plain condition with " AND " or " WHERE " put in
        // front, for example " WHERE selfUsed=0 AND is_special=0" for SharedOnly.
        EXPECT_EQ(store->collectionConditionAnd(collection), QLatin1String(" AND ") + QLatin1String(c.condition));
        EXPECT_EQ(store->collectionConditionWhere(collection), QLatin1String(" WHERE ") + QLatin1String(c.condition));
        EXPECT_EQ(store->collectionEnumToSqlValue(collection), QLatin1String(c.selfUsed));
    }
}

// ---- Transactions ---------------------------------------------------------

TEST_F(DataManagerTest, nestedWriteJoinsTheOpenTransaction)
{
    DataManager facade;
    QSignalSpy content(&facade, &DataManager::contentChanged);
    QSignalSpy logos(&facade, &DataManager::logosChanged);
    const QSharedPointer<DataManagerPrivate> store = DataManagerPrivate::get();

    int committedInside = -1;
    int signalsInside = -1;
    const bool kept = store->write([&](StoreTransaction &outer) {
        EXPECT_FALSE(outer.isNested());
        EXPECT_TRUE(insertEvent(outer, "outer"));
        store->notifyOnCommit(outer, &DataManager::contentChanged);
        // The inner write runs inside the outer callback on the same thread, so it must report
        // itself nested and work on the outer transaction's connection.
        const bool innerKept = store->write([&](StoreTransaction &inner) {
            EXPECT_TRUE(inner.isNested());
            store->notifyOnCommit(inner, &DataManager::logosChanged);
            return insertEvent(inner, "inner");
        });
        EXPECT_TRUE(innerKept);
        // Both rows are visible here, on the joined connection, and to nobody
        // else yet; nothing has been signalled.
        EXPECT_EQ(eventsOnThisThread(*store), 2);
        // Counted on a separate connection while the outer transaction is still open, so 0 here
        // proves nothing has been committed; signalsInside being 0 proves notifyOnCommit holds
        // emission back.
        committedInside = committedEvents();
        signalsInside = content.count() + logos.count();
        return true;
    });

    EXPECT_TRUE(kept);
    EXPECT_EQ(committedInside, 0);
    EXPECT_EQ(signalsInside, 0);
    EXPECT_EQ(committedEvents(), 2);
    // Each queued notification, whether queued by the outer or the inner write, fires exactly once
    // after the outer commit.
    EXPECT_EQ(content.count(), 1);
    EXPECT_EQ(logos.count(), 1);
}

TEST_F(DataManagerTest, rollbacksUndoTheirOwnWorkOnly)
{
    DataManager facade;
    QSignalSpy content(&facade, &DataManager::contentChanged);
    QSignalSpy logos(&facade, &DataManager::logosChanged);
    const QSharedPointer<DataManagerPrivate> store = DataManagerPrivate::get();

    // A failing inner write leaves the outer one open and going.
    EXPECT_TRUE(store->write([&](StoreTransaction &outer) {
        insertEvent(outer, "kept");
        store->notifyOnCommit(outer, &DataManager::contentChanged);
        // The inner write's false undoes only its own row and drops its logosChanged notification;
        // the outer write goes on, so one row commits and logos stays at 0.
        EXPECT_FALSE(store->write([&](StoreTransaction &inner) {
            insertEvent(inner, "undone");
            store->notifyOnCommit(inner, &DataManager::logosChanged);
            return false;
        }));
        return true;
    }));
    EXPECT_EQ(committedEvents(), 1);
    EXPECT_EQ(content.count(), 1);
    EXPECT_EQ(logos.count(), 0);

    // A failing outer write takes its committed inner writes with it.
    EXPECT_FALSE(store->write([&](StoreTransaction &outer) {
        insertEvent(outer, "undone");
        // This inner write returns true, but it is nested, so its row and its logosChanged
        // notification wait on the outer write; the outer false takes both away.
        EXPECT_TRUE(store->write([&](StoreTransaction &inner) {
            store->notifyOnCommit(inner, &DataManager::logosChanged);
            return insertEvent(inner, "undone too");
        }));
        return false;
    }));
    EXPECT_EQ(committedEvents(), 1);
    EXPECT_EQ(logos.count(), 0);

    // And the thread is back to plain transactions afterwards.
    EXPECT_TRUE(store->write([&](StoreTransaction &transaction) {
        // Not nested: the nesting depth has returned to zero after both a kept and an undone outer
        // write.
        EXPECT_FALSE(transaction.isNested());
        return insertEvent(transaction, "later");
    }));
    EXPECT_EQ(committedEvents(), 2);
}

TEST_F(DataManagerTest, failedCommitRollsBackAndSignalsNothing)
{
    DataManager facade;
    QSignalSpy content(&facade, &DataManager::contentChanged);
    const QSharedPointer<DataManagerPrivate> store = DataManagerPrivate::get();
    {
        // A deferred foreign key makes COMMIT itself fail.
        StoreLock lock;
        QSqlQuery setup(store->database());
        // Foreign keys are switched on only for this connection; because the constraint is
        // deferred, it is checked at COMMIT, so the callback succeeds and only the commit fails.
        ASSERT_TRUE(setup.exec("PRAGMA foreign_keys = ON"));
        ASSERT_TRUE(setup.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
        ASSERT_TRUE(setup.exec("CREATE TABLE child (parentId INTEGER REFERENCES parent(id) "
                               "DEFERRABLE INITIALLY DEFERRED)"));
    }

    LogCapture log;
    EXPECT_FALSE(store->write([&](StoreTransaction &transaction) {
        insertEvent(transaction, "lost with the commit");
        store->notifyOnCommit(transaction, &DataManager::contentChanged);
        QSqlQuery orphan(transaction.database());
        // There is no parent row with id 5, but the deferred constraint lets the insert itself
        // succeed.
        return orphan.exec("INSERT INTO child (parentId) VALUES (5)");
    }));
    // After a failed commit, the queued contentChanged is not emitted and the event row is rolled
    // back with the orphan row.
    EXPECT_EQ(content.count(), 0);
    EXPECT_EQ(committedEvents(), 0);
    EXPECT_TRUE(log.contains(QtCriticalMsg, {"commit failed"}));

    // The connection is usable again.
    EXPECT_TRUE(store->write([&](StoreTransaction &transaction) { return insertEvent(transaction, "next"); }));
    // This write commits its row, so the failed commit left no transaction hanging on the
    // connection.
    EXPECT_EQ(committedEvents(), 1);
}

TEST_F(DataManagerTest, directReceiverMayCallBackIntoTheStore)
{
    DataManager facade;
    const QSharedPointer<DataManagerPrivate> store = DataManagerPrivate::get();
    int seenMask = -1;
    bool nestedWriteKept = false;
    // The receiver runs directly inside setErrors and opens a write of its own that must not be
    // nested, so setErrors emits outside any open transaction.
    QObject::connect(&facade, &DataManager::errorsChanged, [&] {
        seenMask = facade.getAllErrors();
        nestedWriteKept = store->write([&](StoreTransaction &transaction) {
            EXPECT_FALSE(transaction.isNested());
            return insertEvent(transaction, "from a receiver");
        });
    });
    QObject::connect(&facade, &DataManager::contentChanged, [&] {
        // Signalled after the commit: a write here is a transaction of its own.
        EXPECT_TRUE(store->write([&](StoreTransaction &transaction) {
            EXPECT_FALSE(transaction.isNested());
            return insertEvent(transaction, "after commit");
        }));
    });

    facade.setErrors(kivara::Errors::POSSIBLE_OVERHEAT);
    EXPECT_EQ(seenMask, int(kivara::Errors::POSSIBLE_OVERHEAT));
    EXPECT_TRUE(nestedWriteKept);

    // This write's commit fires contentChanged, whose receiver writes one more row; the 3 rows
    // come from the errorsChanged receiver, this write and the after-commit write.
    EXPECT_TRUE(store->write([&](StoreTransaction &transaction) {
        store->notifyOnCommit(transaction, &DataManager::contentChanged);
        return insertEvent(transaction, "write");
    }));
    EXPECT_EQ(committedEvents(), 3);
}

// ---- Many threads ---------------------------------------------------------

TEST_F(DataManagerTest, operationsFromEightThreadsStayConsistent)
{
    // Eight threads each own one distinct bit of the error mask (1 << t), so the final mask shows
    // whether any bit was lost.
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::atomic<int> signalsHeard{0};
    std::vector<std::thread> threads;

    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            DataManager facade;
            QObject::connect(&facade, &DataManager::contentChanged, [&] { ++signalsHeard; });
            const QSharedPointer<DataManagerPrivate> store = DataManagerPrivate::get();
            // For example, thread 3 uses bit 8, and together the eight threads cover 1 through
            // 128.
            const int bit = 1 << t;
            for (int round = 0; round < kRounds; ++round) {
                // Read-modify-write of the shared mask: lost updates would
                // leave foreign bits set or own bits missing.
                facade.setErrors(bit);
                if ((facade.getAllErrors() & bit) == 0)
                    ++failures;
                facade.removeErrors(bit);

                // Each round commits two rows, an outer one and a nested one, and queues one
                // contentChanged, giving 8 × 40 × 2 = 640 rows and 320 signals in all.
                const bool kept = store->write([&](StoreTransaction &outer) {
                    if (!insertEvent(outer, QStringLiteral("thread %1").arg(t), round))
                        return false;
                    store->notifyOnCommit(outer, &DataManager::contentChanged);
                    return store->write([&](StoreTransaction &inner) {
                        return insertEvent(inner, QStringLiteral("nested %1").arg(t), round);
                    });
                });
                if (!kept)
                    ++failures;
                // Read after this thread's own commit; at least the two rows just committed must
                // be visible.
                if (eventsOnThisThread(*store) < 2)
                    ++failures;
            }
            // Each thread leaves its bit set when it ends, so the final mask is (1 << 8) - 1 = 255
            // only if no update was lost.
            facade.setErrors(bit);
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    // A new main-thread facade reads the mask that all the threads wrote.
    DataManager facade;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(signalsHeard, kThreads * kRounds);
    EXPECT_EQ(facade.getAllErrors(), (1 << kThreads) - 1);
    EXPECT_EQ(committedEvents(), kThreads * kRounds * 2);
    // Every worker's connection went with its thread.
    EXPECT_EQ(QSqlDatabase::connectionNames(), QStringList{QLatin1String(QSqlDatabase::defaultConnection)});
}

TEST_F(DataManagerTest, qthreadGetsItsOwnConnectionAndGivesItBack)
{
    DataManager facade;
    QSignalSpy content(&facade, &DataManager::contentChanged);
    bool kept = false;
    // The lambda runs on the new thread, so get() there returns that thread's own back end and the
    // write uses that thread's own connection.
    QThread *thread = QThread::create([&] {
        const QSharedPointer<DataManagerPrivate> store = DataManagerPrivate::get();
        kept = store->write([&](StoreTransaction &transaction) {
            store->notifyOnCommit(transaction, &DataManager::contentChanged);
            return insertEvent(transaction, "updater");
        });
    });
    // started is emitted on the new thread, and with no context object the lambda runs there, so
    // StoreConnection::database() reports that thread's connection.
    QObject::connect(thread, &QThread::started, [&] {
        // The updater-thread connection is not the main one.
        StoreLock lock;
        EXPECT_NE(StoreConnection::database().connectionName(),
                  QLatin1String(QSqlDatabase::defaultConnection));
    });
    thread->start();
    // The wait is bounded at 30 seconds, so a hung write fails the test instead of blocking it.
    ASSERT_TRUE(thread->wait(30000));
    delete thread;

    EXPECT_TRUE(kept);
    EXPECT_EQ(committedEvents(), 1);
    // The thread's own private got the signal, not the main one.
    EXPECT_EQ(content.count(), 0);
    // Only the default connection remains, so the thread's connection was removed when the thread
    // ended.
    EXPECT_EQ(QSqlDatabase::connectionNames(), QStringList{QLatin1String(QSqlDatabase::defaultConnection)});
}

// Whichever of the store's connections closes last, the database's
// write-ahead log (emptied) and its index stay for the next start, which may
// meet a card too full to make them again.
TEST_F(DataManagerTest, lastConnectionToCloseKeepsTheJournalFiles)
{
    // Both orders are tried, so it does not matter which connection closes last.
    for (const bool threadClosesLast : {false, true}) {
        SCOPED_TRACE(threadClosesLast ? "a thread's connection closes last" : "the default connection closes last");
        // The first pass closed the default connection, so the second pass reopens it on the same
        // file.
        if (!QSqlDatabase::database().isOpen())
            ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        ASSERT_TRUE(TestEnvironment::exec(QStringLiteral("INSERT INTO events (eventType) VALUES ('main')")));

        std::promise<void> defaultClosed;
        // The worker blocks on this future until the main thread has closed the default
        // connection, which makes the worker's connection the last to close.
        std::shared_future<void> closed = defaultClosed.get_future().share();
        std::atomic<bool> written{false};
        QThread *thread = QThread::create([&] {
            {
                StoreLock lock;
                QSqlQuery query(StoreConnection::database());
                written = query.exec(QStringLiteral("INSERT INTO events (eventType) VALUES ('worker')"));
            }
            if (threadClosesLast)
                closed.wait();
        });
        thread->start();
        if (threadClosesLast) {
            // The main thread waits for the worker's insert before closing, so both connections
            // have written before either closes.
            ASSERT_TRUE(waitUntil([&] { return written.load(); }));
            TestEnvironment::closeDefaultDatabase();
            defaultClosed.set_value();
        }
        ASSERT_TRUE(thread->wait(30000));
        delete thread;
        if (!threadClosesLast)
            TestEnvironment::closeDefaultDatabase();
        ASSERT_TRUE(written);

        // The -wal file must still exist but be empty, meaning it was checkpointed and truncated
        // rather than deleted.
        const QFileInfo log(env.databasePath() + QStringLiteral("-wal"));
        EXPECT_TRUE(log.exists());
        EXPECT_EQ(log.size(), 0);
        EXPECT_TRUE(QFileInfo::exists(env.databasePath() + QStringLiteral("-shm")));
        // Nothing of the rows stayed in the log only.
        EXPECT_EQ(committedEvents(), threadClosesLast ? 4 : 2);
    }
}

} // namespace
