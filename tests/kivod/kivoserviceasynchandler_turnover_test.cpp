// The handler's passes over a store that changes under them: a rotation
// replaced, the unused files removed, files gone from the card. Every answer
// of nextVideo, nextSpecialVideo and nextSpecialVideoName comes from what is
// stored now and names a file that is on the card. The store is changed as
// an update run changes it: through a facade made on the main thread and
// called on a thread of its own, so that its signals reach the handler on
// that thread. The answers come over a real Thrift connection on 127.0.0.1.
#include "tests/kivod/callbacklistener.h"
#include "tests/kivod/handlertestenv.h"
#include "tests/support/logcapture.h"
#include "tests/support/rpcconnection.h"
#include "tests/support/storeworker.h"
#include "kivod/kivoserviceasynchandler.h"
#include "kivod/thriftservermixin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Server = ThriftServerMixin<KivoServiceAsyncHandler, kivara::KivoServiceProcessor>;
using kivara::ContentType;

// The old rotation: four regular videos and four special ones; the new one
// has three of each, a longer one five regular videos.
const std::vector<int> kOldVideos = {1, 2, 3, 4};
const std::vector<int> kOldSpecials = {11, 12, 13, 14};
const std::vector<int> kNewVideos = {201, 202, 203};
const std::vector<int> kNewSpecials = {211, 212, 213};
const std::vector<int> kFiveVideos = {201, 202, 203, 204, 205};
// Kept only for sharing: never in a playlist.
constexpr int kSharedVideo = 300;

bool isSpecial(int id)
{
    return (id >= 11 && id <= 14) || (id >= 211 && id <= 213);
}

QString nameOf(int id)
{
    return QStringLiteral("%1 %2").arg(isSpecial(id) ? QStringLiteral("special") : QStringLiteral("video")).arg(id);
}

kivara::Content videoRow(int id, int order)
{
    kivara::Content row;
    row.id = id;
    row.type = ContentType::VIDEO;
    row.start = "2020-01-01T00:00:00";
    row.finish = "2099-12-31T23:59:59";
    row.checksum = QStringLiteral("sum-%1").arg(id).toStdString();
    row.playorder = order;
    row.isSpecial = isSpecial(id);
    row.name = nameOf(id).toStdString();
    return row;
}

enum class Op {
    Next,            // nextVideo: the id (0: the empty answer)
    NextSpecial,     // nextSpecialVideo: the id (0: the empty answer)
    SpecialName,     // nextSpecialVideoName: the name of the id (0: "")
    Switch,          // the new rotation is stored and replaces the old one
    SwitchToFive,    // five new videos and the new specials replace the old
    SwitchKeeping2,  // a new rotation 201, 2, 202 replaces the old one
    SwitchDropping1, // the old rotation without its first video, 2, 3, 4
    RemoveUnused,    // the store's removal of unused files, as a run ends
    UnrelatedChange, // a stored change that the rotation does not see
    SameRotation,    // the rotation stored again as it is, as by a run of the same list
    ContentStep,     // a run reaches its content step (the handler hears of it on its thread)
    ActiveTemplate,  // activeTemplate: none is stored, so the default ("")
    DeleteFile,      // the file of the id goes, behind the store's back
    DeleteAllFiles,  // every video file goes, behind the store's back
    RestoreFile,     // the file of the id is back
};

struct Step
{
    Op op;
    int id;
};

struct TurnoverCase
{
    const char *name;
    std::vector<Step> steps;
};

struct Callers
{
    const char *name;
    bool subscriber;
    bool connectionPerCall;
};

void PrintTo(const Callers &callers, std::ostream *os)
{
    *os << callers.name;
}

class HandlerTurnover : public ::testing::TestWithParam<Callers>
{
protected:
    void SetUp() override { ASSERT_TRUE(env.databaseReady()); }

    void TearDown() override
    {
        connection.reset();
        listener.reset();
        server.reset();
    }

    // A fresh handler serving on a free port, over the old rotation with
    // all of its files; the subscriber and the connection as the callers
    // have them.
    void start()
    {
        connection.reset();
        listener.reset();
        server.reset();
        {
            QSqlQuery clear(QSqlDatabase::database());
            ASSERT_TRUE(clear.exec(QStringLiteral("DELETE FROM content")));
            ASSERT_TRUE(clear.exec(QStringLiteral("DELETE FROM playorder")));
            QDir(env.contentDirectory()).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(env.contentDirectory()));
        }
        server = std::make_unique<Server>();
        handler = server->handler().get();
        handler->dataManager()->setShowcaseCode(QStringLiteral("S1"));
        // An update run's facade: made on the main thread, used on its own.
        run = std::make_unique<DataManager>();

        std::vector<int> old = kOldVideos;
        old.insert(old.end(), kOldSpecials.begin(), kOldSpecials.end());
        ASSERT_TRUE(storeVideos(old, DataManager::SelfUsed));
        worker.run([&] {
            run->saveContentPlayorder(rowsOf(old));
            return true;
        });
        rotation = old;

        server->listen(QHostAddress::LocalHost, 0);
        ASSERT_TRUE(server->waitUntilServing(std::chrono::milliseconds(kWaitUntilTimeoutMs)));
        port = server->serverPort();
        if (GetParam().subscriber) {
            listener = std::make_unique<CallbackListener>();
            handler->subscribe(listener->port(), kivara::KivoClientType::SCREENSAVER);
            ASSERT_TRUE(waitUntil([&] { return handler->hasSubscriber() && listener->connectionCount() == 1; }));
        }
        if (!GetParam().connectionPerCall)
            connection = std::make_unique<RpcConnection>(port);
    }

    static std::vector<kivara::Content> rowsOf(const std::vector<int> &ids)
    {
        std::vector<kivara::Content> rows;
        for (int id : ids)
            rows.push_back(videoRow(id, int(rows.size())));
        return rows;
    }

    QString filePath(int id) const { return QStringLiteral("%1/%2.m4v").arg(env.contentDirectory()).arg(id); }

    // Each video's file is written, then its row stored, as a download ends.
    bool storeVideos(const std::vector<int> &ids, DataManager::ContentCollection collection)
    {
        for (int id : ids) {
            if (!::writeFile(filePath(id), QByteArray("video ") + QByteArray::number(id)))
                return false;
            const kivara::Content row = videoRow(id, id);
            if (!worker.run([&] { return run->addContent(row, filePath(id), collection); }))
                return false;
        }
        return true;
    }

    // Runs `call` on a connection of its own or on the one of the case.
    template <typename Call>
    void rpc(Call call)
    {
        if (connection) {
            call(*connection->client);
            return;
        }
        RpcConnection own(port);
        call(*own.client);
        own.close();
    }

    void expectVideo(const kivara::Content &content, int id)
    {
        if (id == 0) {
            EXPECT_EQ(content.id, 0);
            EXPECT_EQ(content.source, "");
            return;
        }
        EXPECT_EQ(content.id, id);
        EXPECT_EQ(content.source, QUrl::fromLocalFile(filePath(id)).toString().toStdString());
        const QString path = QUrl(QString::fromStdString(content.source)).toLocalFile();
        EXPECT_TRUE(!path.isEmpty() && QFileInfo(path).isFile()) << "no file for video " << content.id;
    }

    // The rotation replaced by `named`, whose videos are stored with it.
    void replaceRotation(const std::vector<int> &named)
    {
        ASSERT_TRUE(worker.run([&] { return run->replaceRotation(rowsOf(named), rowsOf(named)); }));
        rotation = named;
    }

    void perform(const Step &step)
    {
        switch (step.op) {
        case Op::Next:
        case Op::NextSpecial: {
            kivara::Content content;
            rpc([&](kivara::KivoServiceClient &client) {
                if (step.op == Op::Next)
                    client.nextVideo(content);
                else
                    client.nextSpecialVideo(content);
            });
            expectVideo(content, step.id);
            break;
        }
        case Op::SpecialName: {
            std::string name = "unset";
            rpc([&](kivara::KivoServiceClient &client) { client.nextSpecialVideoName(name); });
            EXPECT_EQ(name, step.id == 0 ? std::string() : nameOf(step.id).toStdString());
            break;
        }
        case Op::Switch:
        case Op::SwitchToFive: {
            std::vector<int> named = step.op == Op::Switch ? kNewVideos : kFiveVideos;
            named.insert(named.end(), kNewSpecials.begin(), kNewSpecials.end());
            ASSERT_TRUE(storeVideos(named, DataManager::SelfUsed));
            ASSERT_NO_FATAL_FAILURE(replaceRotation(named));
            break;
        }
        case Op::SwitchKeeping2: {
            std::vector<int> added = {201, 202};
            added.insert(added.end(), kNewSpecials.begin(), kNewSpecials.end());
            ASSERT_TRUE(storeVideos(added, DataManager::SelfUsed));
            std::vector<int> named = {201, 2, 202};
            named.insert(named.end(), kNewSpecials.begin(), kNewSpecials.end());
            ASSERT_NO_FATAL_FAILURE(replaceRotation(named));
            break;
        }
        case Op::SwitchDropping1: {
            std::vector<int> named = {2, 3, 4};
            named.insert(named.end(), kOldSpecials.begin(), kOldSpecials.end());
            ASSERT_NO_FATAL_FAILURE(replaceRotation(named));
            break;
        }
        case Op::RemoveUnused: {
            const QList<int> namedIds(rotation.begin(), rotation.end());
            const int removed = worker.run([&] { return run->removeUnusedFiles(-1, namedIds).count; });
            // The old rotation's eight videos.
            ASSERT_EQ(removed, 8);
            break;
        }
        case Op::UnrelatedChange:
            ASSERT_TRUE(storeVideos({kSharedVideo}, DataManager::SharedOnly));
            break;
        case Op::SameRotation:
            ASSERT_NO_FATAL_FAILURE(replaceRotation(rotation));
            break;
        case Op::ContentStep:
            // As the run's queued state change is delivered; without a
            // subscriber the handler has no one to tell and leaves it.
            handler->updaterStateChanged(KivoServiceAsyncHandler::UpdateContentHandled);
            break;
        case Op::ActiveTemplate: {
            std::string source = "unset";
            rpc([&](kivara::KivoServiceClient &client) { client.activeTemplate(source); });
            EXPECT_EQ(source, "");
            break;
        }
        case Op::DeleteFile:
            ASSERT_TRUE(QFile::remove(filePath(step.id)));
            break;
        case Op::DeleteAllFiles:
            for (const QString &name : QDir(env.contentDirectory()).entryList({QStringLiteral("*.m4v")}, QDir::Files))
                ASSERT_TRUE(QFile::remove(QDir(env.contentDirectory()).filePath(name)));
            break;
        case Op::RestoreFile:
            ASSERT_TRUE(::writeFile(filePath(step.id), QByteArray("video again")));
            break;
        }
    }

    HandlerTestEnvironment env;
    StoreWorker worker;
    std::unique_ptr<Server> server;
    KivoServiceAsyncHandler *handler = nullptr;
    std::unique_ptr<DataManager> run;
    std::unique_ptr<CallbackListener> listener;
    std::unique_ptr<RpcConnection> connection;
    int port = 0;
    // The ids of the stored rotation, regular and special.
    std::vector<int> rotation;
};

TEST_P(HandlerTurnover, answersNameStoredFilesOfWhatIsStoredNow)
{
    const TurnoverCase cases[] = {
        {"an undisturbed pass goes round in play order",
         {{Op::Next, 1}, {Op::Next, 2}, {Op::Next, 3}, {Op::Next, 4}, {Op::Next, 1}, {Op::Next, 2}}},
        {"a change the rotation does not see keeps the pass where it is",
         {{Op::Next, 1}, {Op::UnrelatedChange, 0}, {Op::Next, 2}, {Op::Next, 3}, {Op::Next, 4}, {Op::Next, 1}}},
        {"after one answer the rotation is replaced and the old files removed",
         {{Op::Next, 1}, {Op::Switch, 0}, {Op::RemoveUnused, 0}, {Op::Next, 201}, {Op::Next, 202},
          {Op::Next, 203}, {Op::Next, 201}, {Op::Next, 202}}},
        {"the replaced rotation is not played out while its files are still there",
         {{Op::Next, 1}, {Op::Switch, 0}, {Op::Next, 201}, {Op::Next, 202}, {Op::RemoveUnused, 0},
          {Op::Next, 203}, {Op::Next, 201}}},
        {"the replacement in the middle of the old pass",
         {{Op::Next, 1}, {Op::Next, 2}, {Op::Switch, 0}, {Op::RemoveUnused, 0}, {Op::Next, 201},
          {Op::Next, 202}, {Op::Next, 203}, {Op::Next, 201}}},
        {"a new rotation that holds the video played last begins from its first video",
         {{Op::Next, 1}, {Op::Next, 2}, {Op::SwitchKeeping2, 0}, {Op::Next, 201}, {Op::Next, 2},
          {Op::Next, 202}, {Op::Next, 201}}},
        {"a played video leaving the rotation keeps the pass behind the one played last",
         {{Op::Next, 1}, {Op::Next, 2}, {Op::Next, 3}, {Op::SwitchDropping1, 0}, {Op::Next, 4},
          {Op::Next, 2}, {Op::Next, 3}}},
        {"special videos and their names after the replacement",
         {{Op::NextSpecial, 11}, {Op::Next, 1}, {Op::Switch, 0}, {Op::RemoveUnused, 0}, {Op::NextSpecial, 211},
          {Op::SpecialName, 212}, {Op::NextSpecial, 213}, {Op::NextSpecial, 211}, {Op::Next, 201}}},
        {"special names alone after the replacement",
         {{Op::SpecialName, 11}, {Op::Switch, 0}, {Op::RemoveUnused, 0}, {Op::SpecialName, 211},
          {Op::SpecialName, 212}, {Op::SpecialName, 213}, {Op::SpecialName, 211}}},
        {"a file removed from under the pass is skipped",
         {{Op::Next, 1}, {Op::DeleteFile, 2}, {Op::Next, 3}, {Op::Next, 4}, {Op::Next, 1}, {Op::Next, 3}}},
        {"the last files of the pass gone: the pass starts anew from what is stored",
         {{Op::Next, 1}, {Op::DeleteFile, 3}, {Op::DeleteFile, 4}, {Op::Next, 2}, {Op::Next, 1},
          {Op::Next, 2}, {Op::Next, 1}}},
        {"a special file removed from under the pass is skipped, by name too",
         {{Op::NextSpecial, 11}, {Op::DeleteFile, 12}, {Op::SpecialName, 13}, {Op::NextSpecial, 14},
          {Op::DeleteFile, 11}, {Op::SpecialName, 13}, {Op::NextSpecial, 14}}},
        {"the names follow a replacement while the old files are still there",
         {{Op::SpecialName, 11}, {Op::Switch, 0}, {Op::SpecialName, 211}, {Op::NextSpecial, 212},
          {Op::SpecialName, 213}, {Op::SpecialName, 211}}},
        {"a change at the end of the pass: the next answer begins the next pass",
         {{Op::Next, 1}, {Op::Next, 2}, {Op::Next, 3}, {Op::Next, 4}, {Op::UnrelatedChange, 0}, {Op::Next, 1},
          {Op::NextSpecial, 11}, {Op::NextSpecial, 12}, {Op::NextSpecial, 13}, {Op::NextSpecial, 14},
          {Op::SameRotation, 0}, {Op::NextSpecial, 11}, {Op::Next, 2}}},
        {"a run's content step at the end of the pass: the next answer begins the next pass",
         {{Op::Next, 1}, {Op::Next, 2}, {Op::Next, 3}, {Op::Next, 4}, {Op::ContentStep, 0}, {Op::Next, 1},
          {Op::NextSpecial, 11}, {Op::NextSpecial, 12}, {Op::NextSpecial, 13}, {Op::NextSpecial, 14},
          {Op::ActiveTemplate, 0}, {Op::NextSpecial, 11}}},
        {"a run of the same list keeps a long pass where it is",
         {{Op::SwitchToFive, 0}, {Op::RemoveUnused, 0}, {Op::Next, 201}, {Op::Next, 202}, {Op::SameRotation, 0},
          {Op::ContentStep, 0}, {Op::Next, 203}, {Op::Next, 204}, {Op::SameRotation, 0}, {Op::ContentStep, 0},
          {Op::Next, 205}, {Op::Next, 201}}},
        {"activeTemplate between answers keeps a long pass where it is",
         {{Op::SwitchToFive, 0}, {Op::Next, 201}, {Op::Next, 202}, {Op::ActiveTemplate, 0}, {Op::Next, 203},
          {Op::ActiveTemplate, 0}, {Op::Next, 204}, {Op::Next, 205}, {Op::ActiveTemplate, 0}, {Op::Next, 201}}},
        {"a run of a changed list begins it from its first video",
         {{Op::Next, 1}, {Op::Next, 2}, {Op::SwitchToFive, 0}, {Op::ContentStep, 0}, {Op::ActiveTemplate, 0},
          {Op::Next, 201}, {Op::Next, 202}, {Op::ContentStep, 0}, {Op::Next, 203}}},
        {"special videos and their names go on across a run of the same list and activeTemplate",
         {{Op::NextSpecial, 11}, {Op::SpecialName, 12}, {Op::SameRotation, 0}, {Op::ContentStep, 0},
          {Op::ActiveTemplate, 0}, {Op::NextSpecial, 13}, {Op::ActiveTemplate, 0}, {Op::SpecialName, 14},
          {Op::ContentStep, 0}, {Op::NextSpecial, 11}}},
        {"special videos begin a changed list from its first video at the run's content step",
         {{Op::NextSpecial, 11}, {Op::SpecialName, 12}, {Op::SwitchToFive, 0}, {Op::ContentStep, 0},
          {Op::SpecialName, 211}, {Op::NextSpecial, 212}, {Op::ActiveTemplate, 0}, {Op::SpecialName, 213}}},
        {"nothing playable is the empty answer until a file is back",
         {{Op::Next, 1}, {Op::NextSpecial, 11}, {Op::DeleteAllFiles, 0}, {Op::Next, 0}, {Op::NextSpecial, 0},
          {Op::SpecialName, 0}, {Op::Next, 0}, {Op::RestoreFile, 3}, {Op::RestoreFile, 13}, {Op::Next, 3},
          {Op::Next, 3}, {Op::NextSpecial, 13}, {Op::SpecialName, 13}}},
    };

    for (const TurnoverCase &turnover : cases) {
        SCOPED_TRACE(turnover.name);
        ASSERT_NO_FATAL_FAILURE(start());
        int stepNumber = 0;
        for (const Step &step : turnover.steps) {
            SCOPED_TRACE(::testing::Message() << "step " << ++stepNumber);
            ASSERT_NO_FATAL_FAILURE(perform(step));
        }
    }
}

// A video whose file went is skipped with a line that names it, and the
// daemon answers on.
TEST_P(HandlerTurnover, aSkippedVideoIsLogged)
{
    ASSERT_NO_FATAL_FAILURE(start());
    perform({Op::Next, 1});
    LogCapture messages;
    perform({Op::DeleteFile, 2});
    perform({Op::Next, 3});
    EXPECT_EQ(messages.count(QtWarningMsg, {QStringLiteral("video 2"), filePath(2)}), 1)
            << messages.texts().join('\n').toStdString();
    // Each skip once: the next pass no longer holds the video.
    perform({Op::Next, 4});
    perform({Op::Next, 1});
    perform({Op::Next, 3});
    EXPECT_EQ(messages.count(QtWarningMsg, {QStringLiteral("video 2")}), 1);

    // The names go round without a rebuild: still once.
    perform({Op::SpecialName, 11});
    perform({Op::DeleteFile, 12});
    for (int id : {13, 14, 11, 13, 14})
        perform({Op::SpecialName, id});
    EXPECT_EQ(messages.count(QtWarningMsg, {QStringLiteral("video 12"), filePath(12)}), 1)
            << messages.texts().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Callers, HandlerTurnover,
                         ::testing::Values(Callers{"oneConnection", false, false},
                                           Callers{"connectionPerCall", false, true},
                                           Callers{"subscriberOneConnection", true, false},
                                           Callers{"subscriberConnectionPerCall", true, true}),
                         [](const ::testing::TestParamInfo<Callers> &info) { return std::string(info.param.name); });

} // namespace
