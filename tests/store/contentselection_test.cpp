// A server answer that switches the rotation from one set of stored videos
// to another: a player reading beside the switch, and a process killed in
// the middle of it, see the old rotation or the new one, never none.

#include "tests/store/contenttestsupport.h"
#include "tests/support/storeworker.h"

#include "store/datamanagerprivate.h"

#include <QSignalSpy>

#include <csignal>
#include <memory>
#include <thread>

using namespace contenttest;

namespace {

const QList<int> kSetA = {1, 2, 3, 4};
const QList<int> kSetB = {5, 6, 7, 8};
const char kStart[] = "2000-01-01T00:00:00";
const char kFinish[] = "2099-12-31T00:00:00";

// Step of applyContentSelection after which the work is committed, for a
// selection of `items` items: the flags, one step per item, the play order,
// then the commit.
int commitStep(int items)
{
    return items + 3;
}

QByteArray videoBytes(int id)
{
    return QByteArray(2048 + id, char('a' + id));
}

// Eight videos on disk with their rows; set A is the rotation.
class ContentSelectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        store.setShowcaseCode(QStringLiteral("SC1"));
        for (int id : kSetA + kSetB) {
            ASSERT_TRUE(writeFile(store.contentDirectory() + QStringLiteral("/%1.m4v").arg(id), videoBytes(id)));
            Row row;
            row.id = id;
            row.source = QStringLiteral("/%1.m4v").arg(id);
            row.checksum = md5Hex(videoBytes(id));
            row.start = QString::fromLatin1(kStart) + QStringLiteral(".000");
            row.finish = QString::fromLatin1(kFinish) + QStringLiteral(".000");
            row.selfUsed = kSetA.contains(id) ? 1 : 0;
            insertRow(row);
        }
        for (int i = 0; i < kSetA.size(); ++i)
            insertPlayorder(kSetA.at(i), i);
    }

    void TearDown() override { DataManagerPrivate::setContentSelectionStepHook(nullptr); }

    static kivara::Content video(int id)
    {
        kivara::Content content = item(id, kivara::ContentType::VIDEO, md5Hex(videoBytes(id)));
        content.start = kStart;
        content.finish = kFinish;
        content.playorder = id;
        return content;
    }

    // The answer naming set B, as the update run hands it to the store.
    QList<bool> switchToSetB(DataManager &writer, bool *replaced = nullptr)
    {
        std::vector<kivara::Content> named;
        QList<DataManager::SelectedContent> selected;
        for (int id : kSetB) {
            named.push_back(video(id));
            selected.append({video(id), DataManager::SelfUsed, writer.hasContentOnDisk(video(id))});
        }
        return writer.applyContentSelection(named, selected, named, replaced);
    }

    static QList<int> ids(const QList<kivara::Content> &contents)
    {
        QList<int> result;
        for (const kivara::Content &content : contents)
            result.append(content.id);
        return result;
    }

    // The rotation as another process sees it once the writer is gone.
    QList<int> committedRotation() const
    {
        QList<int> rotation;
        env.readDatabase([&](QSqlDatabase &db) {
            QSqlQuery query(db);
            EXPECT_TRUE(query.exec(QStringLiteral("SELECT c.id FROM content c JOIN playorder p ON c.id = p.contentId "
                                                  "WHERE c.selfUsed = 1 AND c.is_special = 0 ORDER BY p.\"order\"")))
                << query.lastError().text().toStdString();
            while (query.next())
                rotation.append(query.value(0).toInt());
        });
        return rotation;
    }

    TestEnvironment env;
    DataManager store;
};

TEST_F(ContentSelectionTest, switchStoresAndReportsNewRotation)
{
    QSignalSpy changed(&store, &DataManager::contentChanged);

    EXPECT_EQ(switchToSetB(store), (QList<bool>{true, true, true, true}));

    EXPECT_EQ(ids(store.activeContent(DataManager::SelfUsed)), kSetB);
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, selfUsed FROM content ORDER BY id")),
              QStringList({"1|0", "2|0", "3|0", "4|0", "5|1", "6|1", "7|1", "8|1"}));
    EXPECT_GE(changed.count(), 1);
}

// A part of the switch that fails (here the new order, as on a full card)
// fails the whole: the old flags never play in a new order, nor the new
// flags in the old one.
TEST_F(ContentSelectionTest, aFailedOrderKeepsThePreviousRotationWhole)
{
    const QStringList flagsBefore = selectRows(QStringLiteral("SELECT id, selfUsed FROM content ORDER BY id"));
    ASSERT_TRUE(exec(QStringLiteral("CREATE TEMP TRIGGER refuseOrder BEFORE INSERT ON playorder "
                                    "BEGIN SELECT RAISE(ABORT, 'no room'); END")));
    bool replaced = true;
    switchToSetB(store, &replaced);
    ASSERT_TRUE(exec(QStringLiteral("DROP TRIGGER refuseOrder")));

    EXPECT_FALSE(replaced);
    EXPECT_EQ(committedRotation(), kSetA);
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, selfUsed FROM content ORDER BY id")), flagsBefore);
}

TEST_F(ContentSelectionTest, goneFileLosesItsRow)
{
    ASSERT_TRUE(QFile::remove(store.contentDirectory() + QStringLiteral("/6.m4v")));
    // Another file's bytes under the name of item 7.
    ASSERT_TRUE(writeFile(store.contentDirectory() + QStringLiteral("/7.m4v"), videoBytes(1)));

    EXPECT_EQ(switchToSetB(store), (QList<bool>{true, false, false, true}));

    EXPECT_EQ(ids(store.activeContent(DataManager::SelfUsed)), (QList<int>{5, 8}));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id FROM content WHERE id IN (6, 7)")), QStringList());
}

// A new list none of whose videos is on the card yet leaves the screen to
// the previous rotation, flags and order as they were; its first video
// stored brings the new list in.
TEST_F(ContentSelectionTest, newListWithoutStoredVideosLeavesThePreviousRotationPlaying)
{
    for (int id : kSetB)
        ASSERT_TRUE(QFile::remove(store.contentDirectory() + QStringLiteral("/%1.m4v").arg(id)));

    bool replaced = true;
    EXPECT_EQ(switchToSetB(store, &replaced), (QList<bool>{false, false, false, false}));

    EXPECT_FALSE(replaced);
    EXPECT_EQ(ids(store.activeContent(DataManager::SelfUsed)), kSetA);
    EXPECT_EQ(committedRotation(), kSetA);

    // The download of 6 is stored.
    const QString path = store.contentDirectory() + QStringLiteral("/6.m4v");
    ASSERT_TRUE(writeFile(path, videoBytes(6)));
    ASSERT_TRUE(store.addContent(video(6), path, DataManager::SelfUsed));
    EXPECT_EQ(ids(store.activeContent(DataManager::SelfUsed)), kSetA);
    std::vector<kivara::Content> named;
    for (int id : kSetB)
        named.push_back(video(id));
    QSignalSpy changed(&store, &DataManager::contentChanged);
    ASSERT_TRUE(store.replaceRotation(named, named));

    EXPECT_EQ(ids(store.activeContent(DataManager::SelfUsed)), (QList<int>{6}));
    EXPECT_EQ(selectRows(QStringLiteral("SELECT id, selfUsed FROM content ORDER BY id")),
              QStringList({"1|0", "2|0", "3|0", "4|0", "6|1"}));
    EXPECT_EQ(changed.count(), 1);
}

// A list without regular videos is a screen without them, at once.
TEST_F(ContentSelectionTest, listWithoutVideosReplacesTheRotationAtOnce)
{
    bool replaced = false;
    store.applyContentSelection({}, {}, {}, &replaced);

    EXPECT_TRUE(replaced);
    EXPECT_EQ(ids(store.activeContent(DataManager::SelfUsed)), QList<int>());
    EXPECT_EQ(committedRotation(), QList<int>());
}

// At every step of the switch a player on another thread (its own
// connection) reads the rotation: the old one until the switch is
// committed, the new one from then on.
TEST_F(ContentSelectionTest, playerSeesOldRotationUntilNewIsComplete)
{
    StoreWorker player;
    std::unique_ptr<DataManager> playerStore(player.run([] { return new DataManager; }));
    const auto rotation = [&] {
        return player.run([&] { return ids(playerStore->activeContent(DataManager::SelfUsed)); });
    };
    ASSERT_EQ(rotation(), kSetA);

    QList<QList<int>> seen;
    DataManagerPrivate::setContentSelectionStepHook([&](int) { seen.append(rotation()); });
    switchToSetB(store);
    DataManagerPrivate::setContentSelectionStepHook(nullptr);

    ASSERT_EQ(seen.size(), commitStep(kSetB.size()));
    for (int step = 1; step <= seen.size(); ++step)
        EXPECT_EQ(seen.at(step - 1), step < commitStep(kSetB.size()) ? kSetA : kSetB) << "after step " << step;
    player.run([&] {
        playerStore.reset();
        return 0;
    });
}

// The switch is killed (SIGKILL, nothing cleaned up) after a chosen step.
struct KillCase
{
    int step;
};

void PrintTo(const KillCase &killCase, std::ostream *out)
{
    *out << "killed after step " << killCase.step;
}

class ContentSelectionKillTest : public ContentSelectionTest, public ::testing::WithParamInterface<KillCase>
{
};

TEST_P(ContentSelectionKillTest, leavesTheOldRotationOrTheNewOne)
{
    const int step = GetParam().step;
    // The writer is a thread of the child with a connection of its own:
    // nothing of this process's open connection is used after the fork.
    EXPECT_EXIT(
        {
            std::thread writer([&] {
                DataManagerPrivate::setContentSelectionStepHook([step](int reached) {
                    if (reached == step)
                        std::raise(SIGKILL);
                });
                DataManager childStore;
                switchToSetB(childStore);
            });
            writer.join();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");

    EXPECT_EQ(committedRotation(), step < commitStep(kSetB.size()) ? kSetA : kSetB);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ContentSelectionKillTest,
                         ::testing::Values(KillCase{1}, KillCase{2}, KillCase{3}, KillCase{4}, KillCase{5},
                                           KillCase{6}, KillCase{7}),
                         [](const ::testing::TestParamInfo<KillCase> &info) {
                             return "KilledAfterStep" + std::to_string(info.param.step);
                         });

} // namespace
