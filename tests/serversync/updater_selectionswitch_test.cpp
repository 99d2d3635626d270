// A run whose answer moves the rotation from one set of stored videos to
// another: a player reading the rotation on a thread of its own meanwhile
// always has videos to play, and nothing is downloaded.

#include "tests/support/qstringprinters.h"
#include "tests/support/storeworker.h"
#include "tests/support/testfiles.h"
#include "tests/support/updaterdevice.h"

#include "store/datamanagerprivate.h"

#include <QMutex>

#include <memory>

using namespace updatertest;

namespace {

const QList<int> kSetA = {1, 2, 3, 4};
const QList<int> kSetB = {5, 6, 7, 8};

QList<int> ids(const QList<kivara::Content> &contents)
{
    QList<int> result;
    for (const kivara::Content &content : contents)
        result.append(content.id);
    return result;
}

QJsonArray videos(FakeManagementServer &server, const QList<int> &set)
{
    QJsonArray list;
    for (int id : set) {
        QJsonObject video = contentJson(id, {server.fileUrl(QStringLiteral("v%1.m4v").arg(id))}, md5Hex(payload(id)));
        video.insert(QStringLiteral("start"), QStringLiteral("2000-01-01T00:00:00"));
        video.insert(QStringLiteral("end"), QStringLiteral("2099-12-31T00:00:00"));
        list.append(video);
    }
    return list;
}

TEST(UpdaterSelectionSwitch, playerSeesOldRotationUntilNewIsInPlace)
{
    UpdaterDevice device;
    for (int id : kSetA + kSetB)
        device.server.serveFile(QStringLiteral("v%1.m4v").arg(id), payload(id));
    // A first run stores all eight videos with A as the rotation.
    ScreenAnswer answer;
    answer.content = videos(device.server, kSetA);
    answer.allContent = videos(device.server, kSetB);
    answer.features = {QJsonObject{{QStringLiteral("name"), QStringLiteral("hero")},
                                   {QStringLiteral("content"), videos(device.server, kSetB)}}};
    device.answer(answer);
    device.schedule(UpdateSlot::Full);
    ASSERT_EQ(device.run().outcomes, QStringList{QStringLiteral("finished")});

    StoreWorker player;
    std::unique_ptr<DataManager> playerStore(player.run([] { return new DataManager; }));
    const auto rotation = [&] {
        return player.run([&] { return ids(playerStore->activeContent(DataManager::SelfUsed)); });
    };
    ASSERT_EQ(rotation(), kSetA);

    // The server now names B as the rotation; at every step of storing the
    // answer the player reads what it would play.
    device.server.http().clearRequests();
    answer.content = videos(device.server, kSetB);
    answer.allContent = QJsonArray();
    answer.features = QJsonArray();
    device.answer(answer);
    device.schedule(UpdateSlot::Full);
    QMutex mutex;
    QList<QList<int>> seen;
    DataManagerPrivate::setContentSelectionStepHook([&](int) {
        const QList<int> now = rotation();
        QMutexLocker lock(&mutex);
        seen.append(now);
    });
    const UpdateRunRecord run = device.run();
    DataManagerPrivate::setContentSelectionStepHook(nullptr);

    EXPECT_EQ(run.outcomes, QStringList{QStringLiteral("finished")});
    EXPECT_TRUE(device.server.requestsUnder(QStringLiteral("/files/")).isEmpty());
    EXPECT_EQ(rotation(), kSetB);
    QMutexLocker lock(&mutex);
    ASSERT_FALSE(seen.isEmpty());
    for (int step = 0; step < seen.size(); ++step) {
        const QList<int> &now = seen.at(step);
        EXPECT_TRUE(now == kSetA || now == kSetB) << "after step " << step + 1 << ": " << now.size() << " videos";
    }
    EXPECT_EQ(seen.first(), kSetA);
    EXPECT_EQ(seen.last(), kSetB);
    lock.unlock();
    player.run([&] {
        playerStore.reset();
        return 0;
    });
}

} // namespace
