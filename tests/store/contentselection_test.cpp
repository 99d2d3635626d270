// A server answer that switches the rotation from one set of stored videos
// to another: a player reading beside the switch, and a process killed in
// the middle of it, see the old rotation or the new one, never none.

#include "tests/store/contenttestsupport.h"
#include "tests/support/storeworker.h"

#include "store/datamanagerprivate.h"

#include <QSignalSpy>

#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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
            insertRow(videoRow(id, kSetA.contains(id) ? 1 : 0));
        }
        for (int i = 0; i < kSetA.size(); ++i)
            insertPlayorder(kSetA.at(i), i);
    }

    void TearDown() override { DataManagerPrivate::setContentSelectionStepHook(nullptr); }

    // The row of a stored video of the fixture.
    static Row videoRow(int id, int selfUsed)
    {
        Row row;
        row.id = id;
        row.source = QStringLiteral("/%1.m4v").arg(id);
        row.checksum = md5Hex(videoBytes(id));
        row.start = QString::fromLatin1(kStart) + QStringLiteral(".000");
        row.finish = QString::fromLatin1(kFinish) + QStringLiteral(".000");
        row.selfUsed = selfUsed;
        return row;
    }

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

// The video of the new list that is already on the card is not one of its
// regular videos: a special video, a hero feature's or one the main
// computer shares with the other screens. It gives the rotation nothing to
// play, so the previous rotation stays until one of the list's own videos
// is stored.
struct StoredRole
{
    const char *name;
    DataManager::ContentCollection collection;
    bool special;      // in the special list, and so in the play order
    bool mainComputer; // the device shares the showcase's content
};

void PrintTo(const StoredRole &role, std::ostream *out)
{
    *out << role.name;
}

class ContentSelectionRoleTest : public ContentSelectionTest, public ::testing::WithParamInterface<StoredRole>
{
};

TEST_P(ContentSelectionRoleTest, aStoredVideoOfAnotherRoleLeavesThePreviousRotationPlaying)
{
    const StoredRole &role = GetParam();
    constexpr int kOther = 9;
    if (role.mainComputer)
        ASSERT_TRUE(store.setMainComputer(true));
    for (int id : kSetB)
        ASSERT_TRUE(QFile::remove(store.contentDirectory() + QStringLiteral("/%1.m4v").arg(id)));
    ASSERT_TRUE(writeFile(store.contentDirectory() + QStringLiteral("/%1.m4v").arg(kOther), videoBytes(kOther)));
    // Stored by an earlier run in its role.
    Row row = videoRow(kOther, role.special ? 1 : 0);
    row.special = role.special;
    insertRow(row);

    // As the update run hands the answer over: the rotation, then the
    // other list's item.
    std::vector<kivara::Content> named;
    std::vector<kivara::Content> playorder;
    QList<DataManager::SelectedContent> selected;
    for (int id : kSetB) {
        named.push_back(video(id));
        playorder.push_back(video(id));
        selected.append({video(id), DataManager::SelfUsed, store.hasContentOnDisk(video(id))});
    }
    kivara::Content other = video(kOther);
    other.isSpecial = role.special;
    named.push_back(other);
    if (role.special)
        playorder.push_back(other);
    selected.append({other, role.collection, store.hasContentOnDisk(other)});
    bool replaced = true;
    const QList<bool> stored = store.applyContentSelection(named, selected, playorder, &replaced);

    EXPECT_EQ(stored, (QList<bool>{false, false, false, false, true}));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(ids(store.activeContent(DataManager::SelfUsed)), kSetA);
    EXPECT_EQ(committedRotation(), kSetA);
}

INSTANTIATE_TEST_SUITE_P(Roles, ContentSelectionRoleTest,
                         ::testing::Values(StoredRole{"special", DataManager::Special, true, false},
                                           StoredRole{"heroFeature", DataManager::Any, false, false},
                                           StoredRole{"shared", DataManager::Any, false, true}),
                         [](const ::testing::TestParamInfo<StoredRole> &info) { return std::string(info.param.name); });

// The switch that the first stored video of a pending list makes
// (replaceRotation) is one write: a part of it that fails (as on a full
// card) fails the whole, and the previous rotation plays on, its flags and
// order as they were; the new video's own flag never plays in the old
// order, nor the old flags in the new one.
struct RefusedPart
{
    const char *name;
    const char *trigger;
};

void PrintTo(const RefusedPart &part, std::ostream *out)
{
    *out << part.name;
}

class ReplaceRotationFailureTest : public ContentSelectionTest, public ::testing::WithParamInterface<RefusedPart>
{
};

TEST_P(ReplaceRotationFailureTest, aFailedPartKeepsThePreviousRotationWhole)
{
    for (int id : kSetB)
        ASSERT_TRUE(QFile::remove(store.contentDirectory() + QStringLiteral("/%1.m4v").arg(id)));
    bool replaced = true;
    switchToSetB(store, &replaced);
    ASSERT_FALSE(replaced);
    const QString path = store.contentDirectory() + QStringLiteral("/6.m4v");
    ASSERT_TRUE(writeFile(path, videoBytes(6)));
    ASSERT_TRUE(store.addContent(video(6), path, DataManager::SelfUsed));
    const QString flagsQuery = QStringLiteral("SELECT id, selfUsed FROM content ORDER BY id");
    const QString orderQuery = QStringLiteral("SELECT contentId, \"order\" FROM playorder ORDER BY \"order\"");
    const QStringList flagsBefore = selectRows(flagsQuery);
    const QStringList orderBefore = selectRows(orderQuery);
    std::vector<kivara::Content> named;
    for (int id : kSetB)
        named.push_back(video(id));

    ASSERT_TRUE(exec(QLatin1String(GetParam().trigger)));
    QSignalSpy changed(&store, &DataManager::contentChanged);
    LogCapture log;
    EXPECT_FALSE(store.replaceRotation(named, named));
    ASSERT_TRUE(exec(QStringLiteral("DROP TRIGGER temp.refusePart")));

    EXPECT_EQ(committedRotation(), kSetA);
    EXPECT_EQ(ids(store.activeContent(DataManager::SelfUsed)), kSetA);
    EXPECT_EQ(selectRows(flagsQuery), flagsBefore);
    EXPECT_EQ(selectRows(orderQuery), orderBefore);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(log.contains(QtWarningMsg, QStringLiteral("The new rotation could not be stored; the previous one stays")));

    // With room again the same switch goes through.
    EXPECT_TRUE(store.replaceRotation(named, named));
    EXPECT_EQ(committedRotation(), QList<int>{6});
}

INSTANTIATE_TEST_SUITE_P(
        Parts, ReplaceRotationFailureTest,
        ::testing::Values(RefusedPart{"oldFlags", "CREATE TEMP TRIGGER refusePart BEFORE UPDATE OF selfUsed ON content "
                                                  "WHEN OLD.selfUsed = 1 AND NEW.selfUsed = 0 "
                                                  "BEGIN SELECT RAISE(ABORT, 'no room'); END"},
                          RefusedPart{"newOrder", "CREATE TEMP TRIGGER refusePart BEFORE INSERT ON playorder "
                                                  "BEGIN SELECT RAISE(ABORT, 'no room'); END"}),
        [](const ::testing::TestParamInfo<RefusedPart> &info) { return std::string(info.param.name); });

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
