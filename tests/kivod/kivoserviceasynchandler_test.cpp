// The RPC handler over a real store in a temporary data home: playlists and
// the active template, heartbeats, and the subscriber with its callbacks to
// a listener of the test's own on 127.0.0.1.
#include "tests/kivod/callbacklistener.h"
#include "tests/support/directorylockholder.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/logcapture.h"
#include "tests/support/mountnamespace.h"
#include "tests/support/qstringprinters.h"
#include "tests/kivod/handlertestenv.h"
#include "kivod/kivoserviceasynchandler.h"
#include "tests/support/rpcconnection.h"
#include "kivod/thriftservermixin.h"
#include "store/replacefile.h"
#include "syncmodel/servercode.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <utility>

#include <sys/mount.h>
#include <unistd.h>

namespace {

using Server = ThriftServerMixin<KivoServiceAsyncHandler, kivara::KivoServiceProcessor>;
using kivara::ContentType;

using kivara::EventType;

class HandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.databaseReady());
        server = std::make_unique<Server>();
        handler = server->handler().get();
        handler->dataManager()->setShowcaseCode(QStringLiteral("S1"));
    }

    void TearDown() override
    {
        server.reset();
    }

    int listen()
    {
        server->listen(QHostAddress::LocalHost, 0);
        EXPECT_TRUE(server->waitUntilServing(std::chrono::milliseconds(kWaitUntilTimeoutMs)));
        return server->serverPort();
    }

    QString videoUrl(int id) const
    {
        return QUrl::fromLocalFile(QStringLiteral("%1/%2.m4v").arg(env.contentDirectory()).arg(id)).toString();
    }

    HandlerTestEnvironment env;
    std::unique_ptr<Server> server;
    KivoServiceAsyncHandler *handler = nullptr;
};

// ---- Playlists and the active template -----------------------------------

enum class Files { None, Video, Template, TemplateWithoutEntry };

struct Row
{
    int id;
    ContentType::type type;
    bool special;
    int order;
    int startDaysAgo;
    Files files;
    const char *name;
};

enum class Call { NextVideo, NextSpecialVideo, NextSpecialVideoName, ActiveTemplate, ActiveContent, BreakTemplate };

struct Step
{
    Call call;
    // NextVideo/NextSpecialVideo: the id ("" for the default Content);
    // NextSpecialVideoName: the name; ActiveTemplate: the template's id ("");
    // ActiveContent: the ids joined by commas; BreakTemplate: whose
    // "states/Connected.qml" goes.
    QString expected;
};

struct PlaylistCase
{
    const char *name;
    std::vector<Row> rows;
    std::vector<Step> steps;
};

QString sourceOf(const Row &row)
{
    switch (row.type) {
    case ContentType::TEMPLATE:
        return QStringLiteral("template_%1").arg(row.id);
    case ContentType::UPDATE:
        return QStringLiteral("%1.zip").arg(row.id);
    default:
        return QStringLiteral("%1.m4v").arg(row.id);
    }
}

TEST_F(HandlerTest, playlistsAndActiveTemplate)
{
    const PlaylistCase cases[] = {
        {"three videos come back in play order, pass after pass",
         {{3, ContentType::VIDEO, false, 3, 1, Files::Video, ""},
          {1, ContentType::VIDEO, false, 1, 1, Files::Video, ""},
          {2, ContentType::VIDEO, false, 2, 1, Files::Video, ""}},
         {{Call::NextVideo, "1"}, {Call::NextVideo, "2"}, {Call::NextVideo, "3"},
          {Call::NextVideo, "1"}, {Call::NextVideo, "2"}}},
        {"a video without its file is listed but never played",
         {{1, ContentType::VIDEO, false, 1, 1, Files::Video, ""},
          {2, ContentType::VIDEO, false, 2, 1, Files::None, ""},
          {3, ContentType::VIDEO, false, 3, 1, Files::Video, ""}},
         {{Call::NextVideo, "1"}, {Call::NextVideo, "3"}, {Call::NextVideo, "1"},
          {Call::ActiveContent, "1,2,3"}}},
        {"no rows",
         {},
         {{Call::NextVideo, ""}, {Call::NextSpecialVideo, ""}, {Call::NextSpecialVideoName, ""},
          {Call::ActiveTemplate, ""}, {Call::ActiveContent, ""}}},
        {"special videos and their names step together",
         {{1, ContentType::VIDEO, false, 1, 1, Files::Video, "regular"},
          {4, ContentType::VIDEO, true, 1, 1, Files::Video, "Alpha"},
          {5, ContentType::VIDEO, true, 2, 1, Files::Video, "Beta"},
          {6, ContentType::VIDEO, true, 3, 1, Files::Video, "Gamma"}},
         {{Call::NextSpecialVideo, "4"}, {Call::NextSpecialVideoName, "Beta"}, {Call::NextSpecialVideo, "6"},
          {Call::NextSpecialVideoName, "Alpha"}, {Call::NextSpecialVideo, "5"}, {Call::NextVideo, "1"},
          {Call::ActiveContent, "1"}}},
        {"the later start wins whatever the play order",
         {{7, ContentType::TEMPLATE, false, 1, 3, Files::Template, ""},
          {8, ContentType::TEMPLATE, false, 2, 1, Files::Template, ""}},
         {{Call::ActiveTemplate, "8"}}},
        {"the later start wins when it comes first",
         {{7, ContentType::TEMPLATE, false, 1, 1, Files::Template, ""},
          {8, ContentType::TEMPLATE, false, 2, 3, Files::Template, ""}},
         {{Call::ActiveTemplate, "7"}}},
        {"equal starts go by play order",
         {{7, ContentType::TEMPLATE, false, 2, 1, Files::Template, ""},
          {8, ContentType::TEMPLATE, false, 1, 1, Files::Template, ""}},
         {{Call::ActiveTemplate, "8"}}},
        {"a template that loses its entry file keeps the previous one",
         {{7, ContentType::TEMPLATE, false, 1, 3, Files::Template, ""},
          {8, ContentType::TEMPLATE, false, 2, 1, Files::Template, ""}},
         {{Call::ActiveTemplate, "8"}, {Call::BreakTemplate, "8"}, {Call::ActiveTemplate, "8"}}},
        {"the template's request between answers leaves the pass where it is",
         {{1, ContentType::VIDEO, false, 1, 1, Files::Video, ""},
          {2, ContentType::VIDEO, false, 2, 1, Files::Video, ""},
          {3, ContentType::VIDEO, false, 3, 1, Files::Video, ""},
          {7, ContentType::TEMPLATE, false, 1, 3, Files::Template, ""},
          {8, ContentType::TEMPLATE, false, 2, 1, Files::Template, ""}},
         {{Call::NextVideo, "1"}, {Call::ActiveTemplate, "8"}, {Call::NextVideo, "2"}, {Call::BreakTemplate, "8"},
          {Call::ActiveTemplate, "8"}, {Call::NextVideo, "3"}, {Call::ActiveTemplate, "8"}, {Call::NextVideo, "1"}}},
        {"a template directory without its entry file is never active",
         {{9, ContentType::TEMPLATE, false, 1, 1, Files::TemplateWithoutEntry, ""}},
         {{Call::ActiveTemplate, ""}}},
        {"an update package is neither played nor shown",
         {{5, ContentType::UPDATE, false, 1, 1, Files::Video, ""}},
         {{Call::NextVideo, ""}, {Call::ActiveTemplate, ""}, {Call::ActiveContent, ""}}},
    };

    for (const PlaylistCase &playlistCase : cases) {
        SCOPED_TRACE(playlistCase.name);
        // Each case starts from a fresh handler and content table.
        server = std::make_unique<Server>();
        handler = server->handler().get();
        {
            QSqlQuery clear(QSqlDatabase::database());
            ASSERT_TRUE(clear.exec(QStringLiteral("DELETE FROM content")));
            ASSERT_TRUE(clear.exec(QStringLiteral("DELETE FROM playorder")));
            QDir(env.contentDirectory()).removeRecursively();
        }
        for (const Row &row : playlistCase.rows) {
            const QString source = sourceOf(row);
            ASSERT_TRUE(env.addContentRow(row.id, row.type, row.special, row.order, source, row.startDaysAgo,
                                          QString::fromUtf8(row.name)));
            if (row.files == Files::Video)
                ASSERT_TRUE(env.writeContentFile(source));
            else if (row.files == Files::Template)
                ASSERT_TRUE(env.writeContentFile(source + QStringLiteral("/states/Connected.qml")));
            else if (row.files == Files::TemplateWithoutEntry)
                ASSERT_TRUE(env.writeContentFile(source + QStringLiteral("/states/Other.qml")));
        }

        int stepNumber = 0;
        for (const Step &step : playlistCase.steps) {
            SCOPED_TRACE(::testing::Message() << "step " << ++stepNumber);
            const std::string expected = step.expected.toStdString();
            switch (step.call) {
            case Call::NextVideo:
            case Call::NextSpecialVideo: {
                kivara::Content content;
                if (step.call == Call::NextVideo)
                    handler->nextVideo(content);
                else
                    handler->nextSpecialVideo(content);
                if (step.expected.isEmpty()) {
                    EXPECT_EQ(content.id, 0);
                    EXPECT_EQ(content.source, "");
                } else {
                    EXPECT_EQ(content.id, step.expected.toInt());
                    EXPECT_EQ(content.source, videoUrl(step.expected.toInt()).toStdString());
                }
                break;
            }
            case Call::NextSpecialVideoName: {
                std::string name = "unset";
                handler->nextSpecialVideoName(name);
                EXPECT_EQ(name, expected);
                break;
            }
            case Call::ActiveTemplate: {
                std::string path = "unset";
                handler->activeTemplate(path);
                EXPECT_EQ(path, step.expected.isEmpty()
                                        ? std::string()
                                        : QStringLiteral("%1/template_%2")
                                                  .arg(env.contentDirectory(), step.expected)
                                                  .toStdString());
                break;
            }
            case Call::ActiveContent: {
                std::vector<kivara::Content> rows;
                handler->activeContent(rows);
                QStringList ids;
                for (const kivara::Content &row : rows) {
                    ids << QString::number(row.id);
                    // Stored paths, not URLs.
                    EXPECT_EQ(row.source,
                              QStringLiteral("%1/%2.m4v").arg(env.contentDirectory()).arg(row.id).toStdString());
                }
                EXPECT_EQ(ids.join(QLatin1Char(',')).toStdString(), expected);
                break;
            }
            case Call::BreakTemplate:
                ASSERT_TRUE(QFile::remove(QStringLiteral("%1/template_%2/states/Connected.qml")
                                                  .arg(env.contentDirectory(), step.expected)));
                break;
            }
        }
    }
}

TEST_F(HandlerTest, templateWithoutEntryFileIsLoggedAndRefused)
{
    ASSERT_TRUE(env.addContentRow(9, ContentType::TEMPLATE, false, 1, QStringLiteral("template_9")));
    ASSERT_TRUE(env.writeContentFile(QStringLiteral("template_9/index.qml")));
    ASSERT_TRUE(env.addContentRow(10, ContentType::TEMPLATE, false, 2, QStringLiteral("template_10"), 3));
    LogCapture messages;
    std::string path = "unset";
    handler->activeTemplate(path);
    EXPECT_EQ(path, "");
    EXPECT_EQ(messages.count(QtWarningMsg, QStringLiteral("does not contain Connected.qml")), 1);
    messages.clear();

    // The older template without a directory is the only candidate now.
    QSqlQuery remove(QSqlDatabase::database());
    ASSERT_TRUE(remove.exec(QStringLiteral("DELETE FROM content WHERE id = 9")));
    handler->activeTemplate(path);
    EXPECT_EQ(path, "");
    EXPECT_EQ(messages.count(QtWarningMsg, QStringLiteral("does not exists")), 1);
}

// What a power cut or a failing card leaves of a stored video: a file of
// another size than the one it was stored with (recorded with it when the
// store put it in place), or an empty one that predates the record. The
// player is never handed one, over the real client: the entry is skipped as
// one without its file is, pass after pass, while the whole ones play.
TEST_F(HandlerTest, nextVideoNeverHandsOutAFileNotOfItsStoredSize)
{
    enum class Left { Whole, CutShort, Emptied, Grown, UnrecordedWhole, UnrecordedEmpty };
    struct Video
    {
        int id;
        bool special;
        Left left;
    };
    const Video videos[] = {
        {1, false, Left::Whole},    {2, false, Left::CutShort},        {3, false, Left::Emptied},
        {4, false, Left::Grown},    {5, false, Left::UnrecordedWhole}, {6, false, Left::UnrecordedEmpty},
        {7, true, Left::CutShort},  {8, true, Left::Whole},
    };
    const QByteArray bytes(3000, 'v');
    ASSERT_TRUE(QDir().mkpath(env.contentDirectory()));
    for (const Video &video : videos) {
        const QString source = QStringLiteral("%1.m4v").arg(video.id);
        ASSERT_TRUE(env.addContentRow(video.id, ContentType::VIDEO, video.special, video.id, source));
        const QString path = QDir(env.contentDirectory()).filePath(source);
        if (video.left == Left::UnrecordedWhole || video.left == Left::UnrecordedEmpty) {
            ASSERT_TRUE(writeFile(path, video.left == Left::UnrecordedWhole ? bytes : QByteArray()));
            continue;
        }
        // Put in place as the store puts a download.
        QFile download(path + QStringLiteral(".part"));
        ASSERT_TRUE(download.open(QIODevice::WriteOnly) && download.write(bytes) == bytes.size());
        ASSERT_TRUE(replaceFile(&download, path));
        const qint64 left = video.left == Left::CutShort ? bytes.size() / 2
                : video.left == Left::Emptied             ? 0
                : video.left == Left::Grown               ? bytes.size() + 1
                                                          : bytes.size();
        ASSERT_TRUE(QFile::resize(path, left));
    }

    RpcConnection connection(listen());
    LogCapture log;
    QStringList regular;
    QStringList special;
    for (int call = 0; call < 6; ++call) {
        kivara::Content content;
        connection.client->nextVideo(content);
        regular << QString::number(content.id);
        if (content.id > 0)
            EXPECT_EQ(content.source, videoUrl(content.id).toStdString());
        connection.client->nextSpecialVideo(content);
        special << QString::number(content.id);
    }
    EXPECT_EQ(regular, (QStringList{"1", "5", "1", "5", "1", "5"}));
    EXPECT_EQ(special, (QStringList{"8", "8", "8", "8", "8", "8"}));
    for (int id : {2, 3, 4, 6, 7})
        EXPECT_GE(log.count(QtWarningMsg, {QStringLiteral("The file of video %1 ").arg(id), "is skipped"}), 1)
                << "video " << id << ": " << log.texts(QtWarningMsg).join('\n').toStdString();
}

// A file found whole while the daemon serves is looked at again by every
// answer that reaches it: once it is cut short, emptied or removed, the
// next answer that reaches it skips it, and once it is stored whole again
// it plays.
TEST_F(HandlerTest, aFileThatChangesWhileServedIsLookedAtAgain)
{
    const QByteArray bytes(3000, 'v');
    ASSERT_TRUE(QDir().mkpath(env.contentDirectory()));
    const auto store = [&](int id) {
        const QString path = QDir(env.contentDirectory()).filePath(QStringLiteral("%1.m4v").arg(id));
        QFile download(path + QStringLiteral(".part"));
        return download.open(QIODevice::WriteOnly) && download.write(bytes) == bytes.size()
                && replaceFile(&download, path);
    };
    for (int id : {1, 2, 3, 7}) {
        ASSERT_TRUE(env.addContentRow(id, ContentType::VIDEO, id == 7, id, QStringLiteral("%1.m4v").arg(id)));
        ASSERT_TRUE(store(id));
    }
    RpcConnection connection(listen());
    const auto answers = [&](int count) {
        QStringList ids;
        for (int call = 0; call < count; ++call) {
            kivara::Content content;
            connection.client->nextVideo(content);
            ids << QString::number(content.id);
        }
        return ids;
    };
    const auto special = [&] {
        kivara::Content content;
        connection.client->nextSpecialVideo(content);
        return content.id;
    };
    ASSERT_EQ(answers(6), (QStringList{"1", "2", "3", "1", "2", "3"}));
    ASSERT_EQ(special(), 7);
    ASSERT_EQ(special(), 7);

    const QString two = QDir(env.contentDirectory()).filePath(QStringLiteral("2.m4v"));
    const QString three = QDir(env.contentDirectory()).filePath(QStringLiteral("3.m4v"));
    ASSERT_TRUE(QFile::resize(two, bytes.size() / 2));
    ASSERT_TRUE(writeFile(three + QStringLiteral(".new"), QByteArray()));
    ASSERT_EQ(::rename(QFile::encodeName(three + QStringLiteral(".new")).constData(),
                       QFile::encodeName(three).constData()),
              0);
    ASSERT_TRUE(QFile::resize(QDir(env.contentDirectory()).filePath(QStringLiteral("7.m4v")), 0));
    EXPECT_EQ(answers(4), (QStringList{"1", "1", "1", "1"}));
    EXPECT_EQ(special(), 0);

    ASSERT_TRUE(store(2));
    const QStringList after = answers(4);
    EXPECT_TRUE(after.contains(QStringLiteral("2"))) << after.join(' ').toStdString();
    EXPECT_FALSE(after.contains(QStringLiteral("3"))) << after.join(' ').toStdString();
}

// What the card holds under a video's name can change without any name in
// the content directory changing: the file cut short through a second hard
// link in another directory, or another file system mounted over the
// content directory (a card taken out and another put in its place; here
// another directory bind-mounted over it). The next answers that reach
// such a file skip it, as they skip one cut short in place.
enum class ChangeElsewhere { CutThroughAnotherName, MountedOver };

std::string nameOf(ChangeElsewhere change)
{
    return change == ChangeElsewhere::CutThroughAnotherName ? "cutThroughAnotherName" : "mountedOver";
}

void PrintTo(ChangeElsewhere change, std::ostream *out)
{
    *out << nameOf(change);
}

class HandlerChangeElsewhereTest : public HandlerTest, public ::testing::WithParamInterface<ChangeElsewhere>
{
protected:
    // Put in place as the store puts a download, its size recorded.
    static bool store(const QString &path, const QByteArray &bytes)
    {
        QFile download(path + QStringLiteral(".part"));
        return download.open(QIODevice::WriteOnly) && download.write(bytes) == bytes.size()
                && replaceFile(&download, path);
    }

    ~HandlerChangeElsewhereTest() override
    {
        if (!m_mounted.isEmpty())
            ::umount2(m_mounted.constData(), MNT_DETACH);
    }

    QByteArray m_mounted;
};

TEST_P(HandlerChangeElsewhereTest, theNextAnswersSkipTheFile)
{
    const QByteArray bytes(3000, 'v');
    const QString content = env.contentDirectory();
    const QString elsewhere = env.path(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(content));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const auto video = [](const QString &directory, int id) {
        return QDir(directory).filePath(QStringLiteral("%1.m4v").arg(id));
    };
    for (int id : {1, 2, 3}) {
        ASSERT_TRUE(env.addContentRow(id, ContentType::VIDEO, false, id, QStringLiteral("%1.m4v").arg(id)));
        ASSERT_TRUE(store(video(content, id), bytes));
    }
    // All set up before the first answer: what changes afterwards is the
    // file alone, or the mount alone.
    if (GetParam() == ChangeElsewhere::CutThroughAnotherName) {
        ASSERT_EQ(::link(QFile::encodeName(video(content, 2)).constData(),
                         QFile::encodeName(video(elsewhere, 2)).constData()),
                  0)
                << std::strerror(errno);
    } else {
        if (!mountnamespace::isOwn())
            GTEST_SKIP() << mountnamespace::whyNotOwn().toStdString();
        // The other card: video 1 whole, video 2 missing, video 3 cut short.
        ASSERT_TRUE(store(video(elsewhere, 1), bytes));
        ASSERT_TRUE(store(video(elsewhere, 3), bytes));
        ASSERT_TRUE(QFile::resize(video(elsewhere, 3), bytes.size() / 2));
    }

    RpcConnection connection(listen());
    const auto answers = [&](int count) {
        QStringList ids;
        for (int call = 0; call < count; ++call) {
            kivara::Content answer;
            connection.client->nextVideo(answer);
            ids << QString::number(answer.id);
        }
        return ids;
    };
    ASSERT_EQ(answers(6), (QStringList{"1", "2", "3", "1", "2", "3"}));

    LogCapture log;
    if (GetParam() == ChangeElsewhere::CutThroughAnotherName) {
        ASSERT_TRUE(QFile::resize(video(elsewhere, 2), bytes.size() / 2));
        EXPECT_EQ(answers(4), (QStringList{"1", "3", "1", "3"}));
        EXPECT_GE(log.count(QtWarningMsg, {QStringLiteral("The file of video 2 "), "is skipped"}), 1)
                << log.texts(QtWarningMsg).join('\n').toStdString();
    } else {
        const QByteArray target = QFile::encodeName(content);
        ASSERT_EQ(::mount(QFile::encodeName(elsewhere).constData(), target.constData(), nullptr, MS_BIND, nullptr),
                  0)
                << std::strerror(errno);
        m_mounted = target;
        EXPECT_EQ(answers(4), (QStringList{"1", "1", "1", "1"}));
        // Video 2, without a file, is left out of the next pass as it is
        // built; video 3's file is there and is skipped when reached.
        EXPECT_GE(log.count(QtWarningMsg, {QStringLiteral("The file of video 3 "), "is skipped"}), 1)
                << log.texts(QtWarningMsg).join('\n').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, HandlerChangeElsewhereTest,
                         ::testing::Values(ChangeElsewhere::CutThroughAnotherName, ChangeElsewhere::MountedOver),
                         [](const ::testing::TestParamInfo<ChangeElsewhere> &info) { return nameOf(info.param); });

TEST_F(HandlerTest, nextVideoFromFourConnectionsAtOnce)
{
    for (int id = 1; id <= 3; ++id) {
        ASSERT_TRUE(env.addContentRow(id, ContentType::VIDEO, false, id, QStringLiteral("%1.m4v").arg(id)));
        ASSERT_TRUE(env.writeContentFile(QStringLiteral("%1.m4v").arg(id)));
    }
    const int port = listen();
    const std::set<std::string> known = {videoUrl(1).toStdString(), videoUrl(2).toStdString(),
                                         videoUrl(3).toStdString()};

    std::vector<std::future<int>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::async(std::launch::async, [port, &known] {
            RpcConnection connection(port);
            int unknown = 0;
            for (int call = 0; call < 60; ++call) {
                kivara::Content content;
                connection.client->nextVideo(content);
                if (content.id < 1 || content.id > 3 || !known.count(content.source))
                    ++unknown;
            }
            return unknown;
        }));
    }
    for (auto &caller : callers) {
        int unknown = -1;
        EXPECT_NO_THROW(unknown = caller.get());
        EXPECT_EQ(unknown, 0);
    }

    // Each worker removes its own store connection as its thread ends;
    // none may be left once the server has stopped (the process would
    // otherwise tear the connection registry down under it).
    server->stop();
    for (const QString &name : QSqlDatabase::connectionNames())
        EXPECT_FALSE(name.startsWith(QLatin1String("kivod_store_thread_"))) << name.toStdString();
}

TEST_F(HandlerTest, every60thHeartbeatRecordsTemplate)
{
    ASSERT_TRUE(env.addContentRow(8, ContentType::TEMPLATE, false, 1, QStringLiteral("template_8")));
    ASSERT_TRUE(env.writeContentFile(QStringLiteral("template_8/states/Connected.qml")));
    std::string path;
    handler->activeTemplate(path);
    ASSERT_FALSE(path.empty());

    for (int i = 0; i < 59; ++i)
        handler->heartbeat();
    EXPECT_EQ(env.countEvents(EventType::RUNNING), 0);
    handler->heartbeat();
    EXPECT_EQ(env.countEvents(EventType::RUNNING), 1);

    // 120 more, spread over four threads: exactly two more events.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 30; ++i)
                handler->heartbeat();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    int running = 0;
    for (const auto &event : env.events()) {
        if (event.first == EventType::RUNNING) {
            ++running;
            EXPECT_EQ(event.second, 8);
        }
    }
    EXPECT_EQ(running, 3);
}

// ---- Writes that fail and texts that are refused --------------------------

using apache::thrift::TApplicationException;


QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

kivara::KivaraSettings settingsWith(const std::string &product, const std::string &showcase,
                                    const std::string &wifi)
{
    kivara::KivaraSettings settings;
    settings.productCode = product;
    settings.showcaseCode = showcase;
    settings.wifiProfile = wifi;
    return settings;
}

class WriteFailureTest : public HandlerTest
{
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        connection = std::make_unique<RpcConnection>(listen());
    }

    void TearDown() override
    {
        connection.reset();
        HandlerTest::TearDown();
    }

    QString settingsPath() const
    {
        return env.configHome() + QStringLiteral("/Halvorn Lab/Kivara Service.conf");
    }

    kivara::KivoServiceClient &client() { return *connection->client; }

    std::unique_ptr<RpcConnection> connection;
};

TEST_F(WriteFailureTest, unstorableEventsAreAppExceptions)
{
    // As a full disk refuses them.
    QSqlQuery trigger(QSqlDatabase::database());
    ASSERT_TRUE(trigger.exec(QStringLiteral(
            "CREATE TRIGGER refuseEvents BEFORE INSERT ON events BEGIN SELECT RAISE(FAIL, 'full'); END")));

    EXPECT_THROW(client().recordEvent(kivara::EventType::PLAY, 7), TApplicationException);
    for (int call = 1; call < KivoServiceAsyncHandler::kHeartbeatsPerRunningEvent; ++call)
        ASSERT_NO_THROW(client().heartbeat()) << call;
    // The call that records the RUNNING event.
    EXPECT_THROW(client().heartbeat(), TApplicationException);
    EXPECT_TRUE(env.events().empty());

    // The connection goes on, and a write that succeeds is answered as before.
    ASSERT_TRUE(trigger.exec(QStringLiteral("DROP TRIGGER refuseEvents")));
    EXPECT_NO_THROW(client().recordEvent(kivara::EventType::PLAY, 7));
    EXPECT_EQ(env.countEvents(kivara::EventType::PLAY), 1);
}

TEST_F(WriteFailureTest, unsavableSettingsAreNotKept)
{
    // A directory where the settings file belongs: no user, root included,
    // can save the file.
    kivara::KivaraSettings before;
    client().getSettings(before);
    ASSERT_TRUE(QFile::remove(settingsPath()));
    ASSERT_TRUE(QDir().mkpath(settingsPath()));
    QSignalSpy changed(handler->dataManager(), &DataManager::settingsChanged);

    kivara::KivaraSettings requested = settingsWith("P-2", "S-2", "Shop");
    requested.isMainComputer = true;
    EXPECT_THROW(client().updateSettings(requested), TApplicationException);

    // The daemon goes on with the settings it held (it is the file's one
    // writer and reads it from memory).
    kivara::KivaraSettings read;
    client().getSettings(read);
    EXPECT_EQ(read.productCode, before.productCode);
    EXPECT_EQ(read.showcaseCode, before.showcaseCode);
    EXPECT_EQ(read.wifiProfile, before.wifiProfile);
    EXPECT_EQ(read.isMainComputer, before.isMainComputer);
    EXPECT_FALSE(read.isMainComputer);
    EXPECT_EQ(changed.count(), 0);
}

// The player's calls answer while a save of the settings waits for the
// directory's lock (another process saving a file there): updateSettings
// on one connection waits, getInfo, getAllErrors, getSettings, nextVideo
// and heartbeat on another answer within the bound meanwhile, and the
// save then succeeds. They used to wait for the whole save.
TEST_F(WriteFailureTest, callsAnswerWhileASettingsSaveWaits)
{
    constexpr qint64 kBoundMs = 500;
    DirectoryLockHolder holder(QFileInfo(settingsPath()).absolutePath());
    ASSERT_TRUE(holder.isHeld());
    const int port = server->serverPort();
    std::future<bool> update = std::async(std::launch::async, [port] {
        RpcConnection other(port);
        other.client->updateSettings(settingsWith("P-2", "S-2", "Shop"));
        return true;
    });
    // Well into the save's wait.
    ASSERT_EQ(update.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    qint64 slowestMs = 0;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer timer;
        timer.start();
        kivara::ProductInfo info;
        client().getInfo(info);
        client().getAllErrors();
        kivara::KivaraSettings read;
        client().getSettings(read);
        EXPECT_EQ(read.showcaseCode, "S1");
        kivara::Content video;
        client().nextVideo(video);
        client().heartbeat();
        slowestMs = std::max(slowestMs, timer.elapsed());
    }
    const bool stillSaving = update.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    holder.release();
    EXPECT_TRUE(stillSaving) << "the save did not wait for the directory's lock";
    EXPECT_LT(slowestMs, kBoundMs) << "a call waited for the save";
    EXPECT_TRUE(update.get());
    kivara::KivaraSettings read;
    client().getSettings(read);
    EXPECT_EQ(read.productCode, "P-2");
    EXPECT_EQ(read.showcaseCode, "S-2");
}

// bytes of UTF-8 and one more: two-byte letters, then "x".
std::string oneByteBeyond(std::size_t bytes)
{
    std::string text;
    for (std::size_t i = 0; i < bytes / 2; ++i)
        text += "\xc3\xa9";
    return text + "x";
}

// The codes go into every request line, percent-encoded: they are held to
// ServerCode::kMaxBytes of UTF-8, as the server's commands are. The network
// name is held to 4 KiB. A call with a longer text is refused whole, with
// the reason, and nothing of it is stored.
TEST_F(WriteFailureTest, settingTextsBeyondTheirBoundsAreRefused)
{
    ASSERT_NO_THROW(client().updateSettings(settingsWith("P-1", "S-1", "Shop")));
    const QByteArray fileBefore = fileBytes(settingsPath());
    ASSERT_FALSE(fileBefore.isEmpty());
    QSignalSpy changed(handler->dataManager(), &DataManager::settingsChanged);

    const std::string longCode = oneByteBeyond(ServerCode::kMaxBytes);
    const std::string longName = oneByteBeyond(4096);
    const std::string codeReason = "a code is longer than " + std::to_string(ServerCode::kMaxBytes) + " bytes";
    const std::string nameReason = "the network name is longer than 4096 bytes";
    const std::pair<kivara::KivaraSettings, std::string> refused[] = {
        {settingsWith(longCode, "S-2", "Cafe"), codeReason},
        {settingsWith("P-2", longCode, "Cafe"), codeReason},
        {settingsWith(std::string(70000, 'p'), "S-2", "Cafe"), codeReason},
        {settingsWith("P-2", "S-2", longName), nameReason},
    };
    for (const auto &call : refused) {
        SCOPED_TRACE(call.second);
        try {
            client().updateSettings(call.first);
            ADD_FAILURE() << "the call was taken";
        } catch (const TApplicationException &refusal) {
            EXPECT_EQ(std::string(refusal.what()), call.second);
        }
        kivara::KivaraSettings read;
        client().getSettings(read);
        EXPECT_EQ(read.productCode, "P-1");
        EXPECT_EQ(read.showcaseCode, "S-1");
        EXPECT_EQ(read.wifiProfile, "Shop");
        EXPECT_EQ(fileBytes(settingsPath()), fileBefore);
        EXPECT_EQ(changed.count(), 0);
    }

    // Texts of exactly their bounds are taken.
    const std::string longestCode = longCode.substr(0, ServerCode::kMaxBytes);
    const std::string longestName = longName.substr(0, 4096);
    ASSERT_NO_THROW(client().updateSettings(settingsWith(longestCode, longestCode, longestName)));
    kivara::KivaraSettings read;
    client().getSettings(read);
    EXPECT_EQ(read.productCode, longestCode);
    EXPECT_EQ(read.showcaseCode, longestCode);
    EXPECT_EQ(read.wifiProfile, longestName);
}

// A change whose first settings would fit in the room the file has and
// whose others would not: it was saved setting by setting, and the call
// failed with the product code saved and served.
TEST_F(WriteFailureTest, aChangeThatCannotBeSavedWholeIsNotSavedInPart)
{
    ASSERT_NO_THROW(client().updateSettings(settingsWith("P-1", "S-1", "Shop")));
    const QByteArray fileBefore = fileBytes(settingsPath());
    QSignalSpy changed(handler->dataManager(), &DataManager::settingsChanged);

    const std::string longer(200, 'x');
    bool limited = false;
    bool failed = false;
    {
        // Room for the new product code, not for the showcase code too.
        const FileSizeLimit limit(fileBefore.size() + 300);
        limited = limit.isSet();
        try {
            client().updateSettings(settingsWith("P-" + longer, "S-" + longer, "Shop"));
        } catch (const TApplicationException &) {
            failed = true;
        }
    }
    ASSERT_TRUE(limited) << "the file size limit cannot be set";
    EXPECT_TRUE(failed);
    EXPECT_EQ(fileBytes(settingsPath()), fileBefore);
    kivara::KivaraSettings read;
    client().getSettings(read);
    EXPECT_EQ(read.productCode, "P-1");
    EXPECT_EQ(read.showcaseCode, "S-1");
    EXPECT_EQ(changed.count(), 0);

    // Once it fits, it is saved whole.
    ASSERT_NO_THROW(client().updateSettings(settingsWith("P-" + longer, "S-" + longer, "Shop")));
    client().getSettings(read);
    EXPECT_EQ(read.productCode, "P-" + longer);
    EXPECT_EQ(read.showcaseCode, "S-" + longer);
}

// ---- Subscriber and callbacks --------------------------------------------

// Counts a handler signal that the subscription tasks emit on their own
// threads; a QSignalSpy would be appended to there while the test reads it.
class SignalCounter
{
public:
    template <typename Signal>
    SignalCounter(KivoServiceAsyncHandler *sender, Signal signal)
        : m_connection(QObject::connect(sender, signal, sender, [this] { ++m_count; }, Qt::DirectConnection))
    {
    }
    ~SignalCounter() { QObject::disconnect(m_connection); }
    SignalCounter(const SignalCounter &) = delete;
    SignalCounter &operator=(const SignalCounter &) = delete;

    int count() const { return m_count; }

private:
    std::atomic<int> m_count{0};
    QMetaObject::Connection m_connection;
};

class SubscriberTest : public HandlerTest
{
protected:
    // Subscribes the listener and waits until the daemon's connection is in.
    void subscribe(CallbackListener &listener, int port = -1)
    {
        SignalCounter subscribed(handler, &KivoServiceAsyncHandler::clientSubscribed);
        const int connections = listener.connectionCount();
        handler->subscribe(port < 0 ? listener.port() : port, kivara::KivoClientType::SCREENSAVER);
        ASSERT_TRUE(waitUntil([&] { return subscribed.count() == 1 && listener.connectionCount() == connections + 1; }));
    }
};

TEST_F(SubscriberTest, storeChangesAreOnewayCalls)
{
    CallbackListener listener;
    subscribe(listener);
    EXPECT_EQ(env.countEvents(EventType::OPEN), 1);
    EXPECT_TRUE(handler->hasSubscriber());

    handler->dataManager()->setErrors(kivara::Errors::CANNOT_REACH_SERVER);
    ASSERT_TRUE(waitUntil([&] { return listener.messages().size() == 1; }));
    const CallbackListener::Message message = listener.messages().front();
    EXPECT_EQ(message.name, "servicePropertyChanged");
    EXPECT_EQ(message.type, apache::thrift::protocol::T_ONEWAY);
    EXPECT_EQ(message.sequenceId, 0);
    EXPECT_EQ(message.key, kivara::DataKey::ERRORS);
}

TEST_F(SubscriberTest, storeSignalsForwardedByKey)
{
    CallbackListener listener;
    subscribe(listener);
    DataManager *store = handler->dataManager();
    struct Forward
    {
        void (DataManager::*signal)();
        int key; // -1: not forwarded
    };
    const Forward forwards[] = {
        {&DataManager::contentChanged, kivara::DataKey::CONTENT},
        {&DataManager::logosChanged, kivara::DataKey::LOGOS},
        {&DataManager::settingsChanged, -1},
        {&DataManager::iconsChanged, kivara::DataKey::PROPERTY_ICONS},
        {&DataManager::errorsChanged, kivara::DataKey::ERRORS},
        {&DataManager::productInfoChanged, kivara::DataKey::INFO},
        {&DataManager::groupChanged, kivara::DataKey::GROUP},
        {&DataManager::scheduledUpdateTimeChanged, kivara::DataKey::UPDATE_TIME},
    };
    std::vector<int> expected;
    for (const Forward &forward : forwards) {
        (store->*forward.signal)();
        if (forward.key >= 0)
            expected.push_back(forward.key);
    }
    ASSERT_TRUE(waitUntil([&] { return listener.keys().size() == expected.size(); }));
    // No late SETTINGS either.
    QTest::qWait(50);
    EXPECT_EQ(listener.keys(), expected);
}

TEST_F(SubscriberTest, updateRunProgressIsRelayed)
{
    CallbackListener listener;
    subscribe(listener);
    using Handler = KivoServiceAsyncHandler;
    for (int state : {Handler::UpdateNotStarted, Handler::UpdateStarted, Handler::UpdateAnswerReceived,
                      Handler::UpdateLogosHandled, Handler::UpdateIconsHandled, Handler::UpdateFinished,
                      Handler::UpdateFailed})
        handler->updaterStateChanged(state);
    handler->updaterStatusChanged(QStringLiteral("Загрузка видео"));

    const std::vector<std::string> expected = {"updateStarted", "servicePropertyChanged", "updateFinished",
                                               "updateFinished", "progressUpdated"};
    ASSERT_TRUE(waitUntil([&] { return listener.messages().size() == expected.size(); }));
    const auto messages = listener.messages();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(messages[i].name, expected[i]);
        EXPECT_EQ(messages[i].type, apache::thrift::protocol::T_ONEWAY);
        EXPECT_EQ(messages[i].sequenceId, 0);
    }
    EXPECT_EQ(messages[1].key, kivara::DataKey::LOGOS);
    EXPECT_EQ(messages[4].status, "Загрузка видео");
}

TEST_F(SubscriberTest, portAbove16BitsUsesLowBits)
{
    CallbackListener listener;
    subscribe(listener, 65536 + listener.port());
    EXPECT_TRUE(handler->hasSubscriber());
}

TEST_F(SubscriberTest, secondSubscriberReplacesTheFirst)
{
    CallbackListener first;
    CallbackListener second;
    subscribe(first);
    subscribe(second);
    ASSERT_TRUE(waitUntil([&] { return first.isClosedByDaemon(0); }));

    handler->dataManager()->setErrors(kivara::Errors::HAVE_NO_NETWORK);
    ASSERT_TRUE(waitUntil([&] { return second.keys().size() == 1; }));
    EXPECT_TRUE(first.messages().empty());
    EXPECT_EQ(env.countEvents(EventType::OPEN), 2);
}

TEST_F(SubscriberTest, unsubscribeWithAnyPortDrops)
{
    CallbackListener listener;
    subscribe(listener);
    SignalCounter unsubscribed(handler, &KivoServiceAsyncHandler::clientUnsubscribed);
    handler->unsubscribe(1, false);
    ASSERT_TRUE(waitUntil([&] { return unsubscribed.count() == 1 && listener.isClosedByDaemon(0); }));
    EXPECT_FALSE(handler->hasSubscriber());
    EXPECT_EQ(env.countEvents(EventType::CLOSE), 1);

    // Without a subscriber it is still told.
    handler->unsubscribe(listener.port(), true);
    EXPECT_TRUE(waitUntil([&] { return unsubscribed.count() == 2; }));
    EXPECT_EQ(env.countEvents(EventType::CLOSE), 2);
}

TEST_F(SubscriberTest, deadPortKeepsTheEarlierSubscriber)
{
    CallbackListener listener;
    subscribe(listener);
    LogCapture messages;
    SignalCounter subscribed(handler, &KivoServiceAsyncHandler::clientSubscribed);
    const int port = deadPort();
    handler->subscribe(port, kivara::KivoClientType::SCREENSAVER);
    ASSERT_TRUE(waitUntil([&] { return messages.contains(QtWarningMsg, QStringLiteral("Could not connect to client")); }));
    EXPECT_EQ(env.countEvents(EventType::OPEN), 2);
    // The line names the port and the system's reason.
    EXPECT_TRUE(messages.contains(QtWarningMsg, {QStringLiteral("Could not connect to client on 127.0.0.1 port %1 -")
                                                         .arg(port),
                                                 QString::fromLocal8Bit(std::strerror(ECONNREFUSED))}))
            << messages.texts().join('\n').toStdString();

    handler->dataManager()->setErrors(kivara::Errors::HAVE_NO_NETWORK);
    EXPECT_TRUE(waitUntil([&] { return listener.keys().size() == 1; }));
    EXPECT_EQ(subscribed.count(), 0);
    EXPECT_FALSE(listener.isClosedByDaemon(0));
}

// A subscriber port whose listen queue is full: the connect gives up after
// its time-out with the usual warning, the next subscriber is served, and
// nothing is left on the pool for the handler's shutdown to wait for. One
// pool thread, as on a single-core board, so that a hanging connect would
// hold up the next subscription too.
TEST_F(SubscriberTest, silentPortHoldsNothingUp)
{
    QThreadPool *pool = QThreadPool::globalInstance();
    struct PoolSize
    {
        QThreadPool *pool;
        int threads;
        ~PoolSize() { pool->setMaxThreadCount(threads); }
    } restore{pool, pool->maxThreadCount()};
    pool->setMaxThreadCount(1);

    UnansweredPort unanswered;
    ASSERT_TRUE(unanswered.full()) << "the listen queue did not fill";
    LogCapture messages;
    handler->subscribe(unanswered.port(), kivara::KivoClientType::SCREENSAVER);
    CallbackListener listener;
    subscribe(listener);
    EXPECT_EQ(messages.count(QtWarningMsg, QStringLiteral("Could not connect to client")), 1);
    EXPECT_EQ(messages.count(QtWarningMsg, {QStringLiteral("Could not connect to client"),
                                            QStringLiteral("no answer within")}),
              1);

    handler->dataManager()->setErrors(kivara::Errors::HAVE_NO_NETWORK);
    EXPECT_TRUE(waitUntil([&] { return listener.keys().size() == 1; }));
    // What the handler's destructor waits for ends while the port still
    // does not answer.
    EXPECT_TRUE(pool->waitForDone(kWaitUntilTimeoutMs));
}

TEST_F(SubscriberTest, subscriberThatClosedItsEndIsDroppedOnce)
{
    CallbackListener listener;
    subscribe(listener);
    listener.closeConnections();
    QTest::qWait(50);

    LogCapture messages;
    SignalCounter unsubscribed(handler, &KivoServiceAsyncHandler::clientUnsubscribed);
    // The system may take the first call after the close; never the second.
    for (int call = 0; call < 2 && handler->hasSubscriber(); ++call) {
        handler->sentServicePropertyChanged(kivara::DataKey::CONTENT);
        QTest::qWait(50);
    }
    EXPECT_FALSE(handler->hasSubscriber());
    EXPECT_EQ(unsubscribed.count(), 1);
    for (int call = 0; call < 3; ++call)
        handler->sentServicePropertyChanged(kivara::DataKey::CONTENT);
    EXPECT_EQ(messages.texts(QtWarningMsg).size(), 1) << messages.texts(QtWarningMsg).join('\n').toStdString();
    EXPECT_EQ(unsubscribed.count(), 1);
}

TEST_F(SubscriberTest, nonReadingSubscriberHoldsNothing)
{
    const int port = listen();
    CallbackListener listener(false, 4096);
    subscribe(listener);
    LogCapture messages;

    // Sends from a thread of their own, as the "updater" thread does, until
    // the daemon gives up on the subscriber.
    const QString status(65536, QLatin1Char('x'));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int call = 0; call < 2000 && handler->hasSubscriber(); ++call)
            handler->updaterStatusChanged(status);
        done = true;
    });

    // Meanwhile the service answers.
    int answered = 0;
    const bool ended = waitUntil([&] {
        RpcConnection connection(port);
        if (connection.client->getAllErrors() == 0)
            ++answered;
        return done.load();
    }, 30000);
    if (!ended)
        listener.closeConnections();
    sender.join();
    ASSERT_TRUE(ended) << "a send blocked for good";
    EXPECT_GT(answered, 0);
    EXPECT_FALSE(handler->hasSubscriber());
    EXPECT_EQ(messages.count(QtWarningMsg, QStringLiteral("ERROR: ")), 1);
    EXPECT_TRUE(messages.contains(QtWarningMsg, QStringLiteral("timeout")))
            << messages.texts(QtWarningMsg).join('\n').toStdString();
}

} // namespace
