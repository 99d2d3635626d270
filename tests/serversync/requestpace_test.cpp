// The manager against servers at the ends of pace, each in a thread of its
// own on 127.0.0.1: one that sends an answer as fast as loopback goes (what
// the reply holds and what the process holds stay bounded by the read
// buffer and the cap, whatever the framing, also after a redirect), and one
// that takes a request's body slowly but steadily (bytes going out are
// progress, for the inactivity time-out and for the rate floor).
#include "serversync/knetworkaccessmanager.h"
#include "tests/support/managerundertest.h"
#include "serversync/requestattributes.h"
#include "tests/support/logcapture.h"
#include "tests/support/processmemory.h"
#include "tests/support/threadedhttpserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <ostream>

namespace {

using Answer = ThreadedHttpServer::Answer;
using Request = ThreadedHttpServer::Request;

constexpr int kWaitMs = 60000;

class ManagerPace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
    }

    QNetworkReply *post(const QUrl &url, const QByteArray &body) { return manager.postJson(url, body); }

    // Turns of the event loop without pauses between them, as the daemon's
    // threads run: QTest::qWaitFor sleeps 10 ms between turns, and a
    // redirect's new request that starts in such a pause is read unbounded
    // until this thread comes back (see limitReplyReadBuffer).
    bool waitForFinished(QNetworkReply *reply)
    {
        if (!reply)
            return false;
        QElapsedTimer waited;
        waited.start();
        while (!manager.hasFinished(reply) && waited.elapsed() < kWaitMs) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return manager.hasFinished(reply);
    }

    QTemporaryDir dir;
    ManagerUnderTest manager;
};

// The most a reply held of its answer: looked at before each event the
// reply gets, Qt's queued blocks of the answer among them, so that what
// piles up in the reply between two announcements of readyRead is seen too.
class HeldSampler : public QObject
{
public:
    explicit HeldSampler(QNetworkReply *reply)
        : m_reply(reply)
    {
        reply->installEventFilter(this);
    }

    qint64 most() const { return m_most; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (m_reply && watched == m_reply)
            m_most = qMax(m_most, m_reply->bytesAvailable());
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QNetworkReply> m_reply;
    qint64 m_most = 0;
};

// The cap of an answer here: large enough that a read buffer ignored by
// Qt's network thread shows against it, small enough to be quick.
constexpr qint64 kCap = 4 << 20;
// The most any answer sends: with the reply's buffer unbounded, what the
// process takes grows towards this, far beyond the bound below.
constexpr qint64 kSentAtMost = qint64(256) << 20;
// What the process may take over a refused answer or a streaming download:
// the answer itself (up to the cap, and as much again while its buffer
// grows), and Qt's buffers between the socket and the reply, bounded by the
// read buffer.
constexpr long kMarginKb = (2 * kCap + (8 << 20)) / 1024;

enum class Sender { Chunked, ToTheClose, Download, DownloadAfterRedirect };

struct FastCase
{
    const char *name;
    Sender sender;
};

void PrintTo(const FastCase &c, std::ostream *out)
{
    *out << c.name;
}

class FastAnswer : public ManagerPace, public ::testing::WithParamInterface<FastCase>
{
};

constexpr qint64 kFileSize = qint64(64) << 20;
constexpr int kRoundTripMs = 50;
// How long the event loop is held up once the answer's headers came, so
// that the sender is far ahead of this thread: what Qt's network thread
// reads meanwhile waits in memory.
constexpr unsigned long kHoldMs = 300;

// Each answer once as it comes and once with the event loop held up when
// it starts.
TEST_P(FastAnswer, IsHeldToTheReadBuffer)
{
    const FastCase &c = GetParam();
    KNetworkAccessManager::setMaximumAnswerSize(kCap);
    ThreadedHttpServer server([&c](const Request &request) {
        if (request.target == "/ok")
            return Answer::ok("{\"a\":1}");
        if (request.target == "/small.bin")
            return Answer::file(1000, request.method == "HEAD");
        if (request.target == "/file.bin")
            return Answer::redirect("/moved/file.bin");
        if (request.target == "/moved/file.bin")
            return Answer::file(kFileSize, request.method == "HEAD");
        return c.sender == Sender::Chunked ? Answer::endlessChunked() : Answer::endlessToTheClose();
    });
    server.setLimit(kSentAtMost);
    // Qt learns the read buffer of a request only after the request started
    // (limitReplyReadBuffer), a few microseconds after a GET starts and at
    // the next event after a redirect: a server on loopback answers sooner,
    // when this thread is held up by a loaded machine, than one across a
    // network, and what it sends meanwhile is read unbounded.
    server.setRoundTrip(kRoundTripMs);
    ASSERT_TRUE(server.listen());
    const bool download = c.sender == Sender::Download || c.sender == Sender::DownloadAfterRedirect;

    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "event loop held up" : "event loop free");
        const qint64 sentBefore = server.bytesSent();
        const QString path = dir.filePath(QStringLiteral("file.part"));
        LogCapture log;
        AnonymousMemoryPeak memory;
        QNetworkReply *reply = nullptr;
        if (download) {
            QNetworkRequest request(server.url(c.sender == Sender::Download ? QStringLiteral("/moved/file.bin")
                                                                           : QStringLiteral("/file.bin")));
            reply = manager->downloadToFile(request, path);
        } else {
            reply = post(server.url(QStringLiteral("/api/v4/screen/1")), "{}");
        }
        ASSERT_NE(reply, nullptr);
        HeldSampler held(reply);
        bool first = true;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
            if (hold && first)
                QThread::msleep(kHoldMs);
            first = false;
        });
        ASSERT_TRUE(waitForFinished(reply));
        const long grewKb = memory.stop();
        const qint64 sent = server.bytesSent() - sentBefore;
        std::cout << "[ figures  ] " << c.name << (hold ? ", held up" : "") << ": RssAnon grew by " << grewKb
                  << " KiB, the reply held at most " << held.most() << " bytes, the server sent " << sent
                  << " bytes" << std::endl;

        if (kAnonymousMemoryTellsHoldings)
            EXPECT_LE(grewKb, kMarginKb);
        if (download) {
            EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
            EXPECT_LE(held.most(), KNetworkAccessManager::DownloadChunkSize);
            EXPECT_EQ(QFile(path).size(), kFileSize);
            delete RequestAttribute::targetFile(reply->request());
        } else {
            EXPECT_LE(held.most(), KNetworkAccessManager::ReadBufferSize);
            EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
            EXPECT_EQ(log.textsContaining(QStringLiteral("Refused the answer")).size(), 1);
            EXPECT_TRUE(KNetworkAccessManager::takeAnswer(reply).isEmpty());
            // Refused at the cap, not after the sender gave up.
            EXPECT_LT(sent, kSentAtMost);
        }

        // The next request of either kind is answered as usual.
        QNetworkReply *next = post(server.url(QStringLiteral("/ok")), "{}");
        ASSERT_TRUE(waitForFinished(next));
        EXPECT_EQ(next->error(), QNetworkReply::NoError) << next->errorString().toStdString();
        EXPECT_EQ(KNetworkAccessManager::takeAnswer(next), QByteArray("{\"a\":1}"));
        QNetworkRequest small(server.url(QStringLiteral("/small.bin")));
        const QString smallPath = dir.filePath(QStringLiteral("small.part"));
        QNetworkReply *file = manager->downloadToFile(small, smallPath);
        ASSERT_TRUE(waitForFinished(file));
        EXPECT_EQ(file->error(), QNetworkReply::NoError) << file->errorString().toStdString();
        EXPECT_EQ(QFile(smallPath).size(), 1000);
        delete RequestAttribute::targetFile(file->request());
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, FastAnswer,
                         ::testing::Values(FastCase{"chunked", Sender::Chunked},
                                           FastCase{"toTheClose", Sender::ToTheClose},
                                           FastCase{"download", Sender::Download},
                                           FastCase{"downloadAfterRedirect", Sender::DownloadAfterRedirect}),
                         [](const ::testing::TestParamInfo<FastCase> &info) { return std::string(info.param.name); });

// A body that takes many inactivity time-outs to leave: the server reads
// its first kSlowBytes at kReadRate through a small receive buffer, then the
// rest (more than the kernel's buffers on both sides can take, the client's
// send buffer grows to a few MiB on loopback) as fast as it comes, so that
// the client's bytes keep going out while the server reads slowly.
constexpr qint64 kReadRate = 8 << 20;
constexpr qint64 kSlowBytes = qint64(32) << 20;
constexpr qint64 kBodySize = kSlowBytes + (qint64(12) << 20);
constexpr int kInactivityMs = 1000;
constexpr int kRateWindowMs = 1000;

struct UploadCase
{
    const char *name;
    qint64 floor; // bytes per second
    bool finishes;
};

void PrintTo(const UploadCase &c, std::ostream *out)
{
    *out << c.name;
}

class SlowUpload : public ManagerPace, public ::testing::WithParamInterface<UploadCase>
{
};

TEST_P(SlowUpload, IsProgressForTheTimeOutAndTheFloor)
{
    const UploadCase &c = GetParam();
    KNetworkAccessManager::setInactivityTimeout(kInactivityMs);
    KNetworkAccessManager::setRateFloor(kRateWindowMs, c.floor);
    ThreadedHttpServer::Reading reading;
    reading.bytesPerSecond = kReadRate;
    reading.slowBytes = kSlowBytes;
    reading.receiveBuffer = 16 * 1024;
    ThreadedHttpServer server([](const Request &) { return Answer::ok("{\"a\":1}"); }, reading);
    ASSERT_TRUE(server.listen());

    LogCapture log;
    QNetworkReply *reply = post(server.url(QStringLiteral("/api/v4/screen/1")), QByteArray(int(kBodySize), ' '));
    ASSERT_NE(reply, nullptr);
    qint64 lastSent = 0;
    qint64 longestGapMs = 0;
    QElapsedTimer sinceLast;
    QElapsedTimer all;
    all.start();
    sinceLast.start();
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&](qint64 sent, qint64) {
        if (sent > lastSent) {
            longestGapMs = qMax(longestGapMs, sinceLast.restart());
            lastSent = sent;
        }
    });
    ASSERT_TRUE(waitForFinished(reply));
    std::cout << "[ figures  ] " << c.name << ": " << lastSent << " bytes sent in " << all.elapsed()
              << " ms, at most " << longestGapMs << " ms without upload progress" << std::endl;

    if (c.finishes) {
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        EXPECT_EQ(KNetworkAccessManager::takeAnswer(reply), QByteArray("{\"a\":1}"));
        ASSERT_EQ(server.requests().size(), 1);
        EXPECT_EQ(server.requests().at(0).bodyBytes, kBodySize);
        EXPECT_TRUE(log.textsContaining(QStringLiteral("less than")).isEmpty());
        EXPECT_TRUE(log.textsContaining(QStringLiteral("timed out")).isEmpty());
    } else {
        EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
        EXPECT_EQ(log.textsContaining(QStringLiteral("less than")).size(), 1);
        EXPECT_TRUE(log.textsContaining(QStringLiteral("timed out")).isEmpty());
        EXPECT_TRUE(server.requests().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Floors, SlowUpload,
                         ::testing::Values(UploadCase{"floorBelowTheSendingRate", 64 * 1024, true},
                                           UploadCase{"floorAboveTheSendingRate", 4 * kReadRate, false}),
                         [](const ::testing::TestParamInfo<UploadCase> &info) { return std::string(info.param.name); });

// Once a long body is in, the bytes of its answer are what moves: an answer
// that trickles in at twice the floor for several windows is read to its
// end, though no byte of the body goes out any more.
TEST_F(ManagerPace, AnswerAfterALongBodyIsProgressForTheFloor)
{
    constexpr qint64 floor = 16 * 1024;
    constexpr int windows = 5;
    constexpr qint64 answerBytes = windows * 2 * floor * kRateWindowMs / 1000;
    constexpr int body = 8 << 20;
    KNetworkAccessManager::setInactivityTimeout(kInactivityMs);
    KNetworkAccessManager::setRateFloor(kRateWindowMs, floor);
    ThreadedHttpServer server([](const Request &) { return Answer::trickle(answerBytes, 2 * floor); });
    ASSERT_TRUE(server.listen());

    LogCapture log;
    QNetworkReply *reply = post(server.url(QStringLiteral("/api/v4/screen/1")), QByteArray(body, ' '));
    ASSERT_TRUE(waitForFinished(reply));

    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(KNetworkAccessManager::takeAnswer(reply).size(), answerBytes);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().at(0).bodyBytes, body);
    EXPECT_TRUE(log.textsContaining(QStringLiteral("less than")).isEmpty());
}

} // namespace
