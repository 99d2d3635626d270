#include "tests/common/report/raventestsupport.h"

#include <QJsonArray>
#include <QObject>
#include <QRegularExpression>
#include <QSet>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <stdexcept>
#include <thread>
#include <vector>

using namespace raventest;

namespace {

const QRegularExpression EventIdPattern(QStringLiteral("^[0-9a-f]{32}$"));

// Bytes the allocator has handed out and not had back (small blocks and
// mapped ones). AddressSanitizer replaces malloc, and mallinfo2 would not see
// its heap at all.
qint64 heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks) + qint64(info.hblkhd);
#endif
}

} // namespace

namespace diskfault {
struct DiskFull : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
} // namespace diskfault

class RavenTest : public RavenFixture
{};

// ---------------------------------------------------------------- DSN

TEST_F(RavenTest, DsnDecidesWhereReportsGo)
{
    struct Row
    {
        const char *name;
        QString dsn;
        bool ready;
        QString url;       // expected "url=" of the post; empty: nothing posted
        QString warning;   // expected warning; empty: none
        QString serverPath; // path the local server must receive; empty: not reached
    };
    const QString port = QString::number(server.port());
    const QString keys = PublicKey + ':' + SecretKey;
    const QList<Row> rows = {
        {"port and path prefix", "http://" + keys + "@127.0.0.1:" + port + "/sentry/5", true,
         "http://127.0.0.1:" + port + "/sentry/api/5/store/", {}, "/sentry/api/5/store/"},
        {"port, no prefix", "http://" + keys + "@127.0.0.1:" + port + "/42", true,
         "http://127.0.0.1:" + port + "/api/42/store/", {}, "/api/42/store/"},
        {"no port", "http://" + keys + "@127.0.0.1/7", true, "http://127.0.0.1/api/7/store/", {}, {}},
        {"port 80 is left out", "http://" + keys + "@127.0.0.1:80/7", true,
         "http://127.0.0.1/api/7/store/", {}, {}},
        {"empty", QString(), false, {}, "DSN is empty, client disabled", {}},
        {"invalid host", "http://" + keys + "@exa mple.com/5", false, {}, "DSN is not valid, client disabled", {}},
        {"invalid port", "http://" + keys + "@127.0.0.1:99999/5", false, {}, "DSN is not valid, client disabled", {}},
        // QUrl reads these, but there is no server to post to, or no key
        // and project to post under: the reports could only pile up.
        {"not a URL of a server", "not a dsn", false, {}, "DSN is not valid, client disabled (its scheme", {}},
        {"neither http nor https", "ftp://" + keys + "@127.0.0.1:" + port + "/5", false, {},
         "DSN is not valid, client disabled (its scheme", {}},
        {"no host", "http://" + keys + "@/5", false, {}, "DSN is not valid, client disabled (it names no host)", {}},
        {"no public key", "https://127.0.0.1:" + port + "/5", false, {},
         "DSN is not valid, client disabled (it names no public key)", {}},
        {"no project id", "http://" + keys + "@127.0.0.1:" + port + "/sentry/", false, {},
         "DSN is not valid, client disabled (it names no project id)", {}},
        {"no path at all", "http://" + keys + "@127.0.0.1:" + port, false, {},
         "DSN is not valid, client disabled (it names no project id)", {}},
        {"public key without secret", "http://" + PublicKey + "@127.0.0.1:" + port + "/9", true,
         "http://127.0.0.1:" + port + "/api/9/store/", {}, "/api/9/store/"},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        LogCapture rowLog;
        Raven client(row.dsn);
        client.setInactivityTimeout(2000);
        EXPECT_EQ(client.isInitialized(), row.ready);
        if (!row.warning.isEmpty()) {
            // One warning, the reason, and never the DSN, which holds the keys.
            EXPECT_EQ(rowLog.count(QtWarningMsg, row.warning), 1);
            EXPECT_EQ(rowLog.texts(QtWarningMsg).size(), 1) << rowLog.texts(QtWarningMsg).join('\n').toStdString();
            EXPECT_TRUE(client.disabledReason().startsWith(QStringLiteral("DSN is")));
            for (const QString &line : rowLog.texts()) {
                EXPECT_FALSE(line.contains(SecretKey)) << line.toStdString();
                EXPECT_FALSE(!row.dsn.isEmpty() && line.contains(row.dsn)) << line.toStdString();
            }
        }

        QSignalSpy sent(&client, &Raven::eventSent);
        client(Raven::Error, QStringLiteral("culprit")) << QStringLiteral("dsn") << Raven::send;
        if (row.url.isEmpty()) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(&client, QEvent::MetaCall);
            EXPECT_TRUE(rowLog.textsContaining("url=").isEmpty());
            EXPECT_EQ(sent.count(), 0);
            EXPECT_EQ(server.requestCount(), 0);
            continue;
        }
        ASSERT_TRUE(waitForEvents(sent, 1));
        const QStringList posts = rowLog.textsContaining("url=");
        ASSERT_EQ(posts.size(), 1);
        EXPECT_TRUE(posts.first().contains('"' + row.url + '"')) << posts.first().toStdString();
        if (!row.serverPath.isEmpty()) {
            ASSERT_EQ(server.requestCount(), 1);
            EXPECT_EQ(server.request(0).path(), row.serverPath);
        }
        for (const QString &line : rowLog.texts())
            EXPECT_FALSE(line.contains(SecretKey)) << line.toStdString();
    }
}

TEST_F(RavenTest, DsnKeysArePercentDecoded)
{
    makeRaven(QStringLiteral("http://p%40b:s%3Ac@127.0.0.1:%1/5").arg(server.port()));
    QSignalSpy sent(raven.get(), &Raven::eventSent);
    report(QStringLiteral("x"));
    ASSERT_TRUE(waitForEvents(sent, 1));
    const QByteArray auth = server.request(0).header("X-Sentry-Auth");
    EXPECT_TRUE(auth.contains(",sentry_key=p@b,sentry_secret=s:c")) << auth.constData();
}

// ---------------------------------------------------------------- events

TEST_F(RavenTest, TextReportCarriesHeadersAttributesAndTags)
{
    makeRaven();
    *raven << Raven::tag("product_code", "first") << Raven::tag("device_id", "dev-1");
    RavenMessage early = (*raven)(Raven::Info, QStringLiteral("early"));
    *raven << Raven::tag("product_code", "second");

    QSignalSpy sent(raven.get(), &Raven::eventSent);
    RavenMessage message =
        (*raven)(Raven::Warning, Raven::locationInfo("common/updater.cpp", "void Updater::run()", 217));
    const QString id = message.event().value("event_id").toString();
    message << QStringLiteral("Price tag download failed") << Raven::tag("step", "pricetag")
            << Raven::send;
    ASSERT_TRUE(waitForEvents(sent, 1));
    EXPECT_EQ(sent.first().first().toString(), id);

    ASSERT_EQ(server.requestCount(), 1);
    const HttpRequest request = server.request(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path(), "/sentry/api/5/store/");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "QRaven/0.1");
    const QRegularExpression auth(QStringLiteral(
        "^Sentry sentry_version=7,sentry_client=QRaven/0\\.1,sentry_timestamp=\\d+,"
        "sentry_key=%1,sentry_secret=%2$").arg(PublicKey, SecretKey));
    EXPECT_TRUE(auth.match(QString::fromUtf8(request.header("X-Sentry-Auth"))).hasMatch())
        << request.header("X-Sentry-Auth").constData();

    const QJsonObject event = json(request.body);
    EXPECT_EQ(event.value("event_id").toString(), id);
    EXPECT_TRUE(EventIdPattern.match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(event.value("level").toString(), "warning");
    EXPECT_EQ(event.value("culprit").toString(), "common/updater.cpp in void Updater::run() at 217");
    EXPECT_EQ(event.value("message").toString(), "Price tag download failed");
    EXPECT_FALSE(event.contains("exception"));
    EXPECT_EQ(event.value("logger").toString(), "QRaven");
    EXPECT_EQ(event.value("platform").toString(), "c");
    EXPECT_EQ(event.value("release").toString(), "1.0.1909.24.2751ZQ");
    EXPECT_TRUE(event.contains("server_name"));
    const QRegularExpression timestamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    EXPECT_TRUE(timestamp.match(event.value("timestamp").toString()).hasMatch());

    const QJsonObject tags = event.value("tags").toObject();
    EXPECT_FALSE(tags.value("os_type").toString().isEmpty());
    EXPECT_FALSE(tags.value("os_version").toString().isEmpty());
    EXPECT_EQ(tags.value("product_code").toString(), "second");
    EXPECT_EQ(tags.value("device_id").toString(), "dev-1");
    EXPECT_EQ(tags.value("step").toString(), "pricetag");

    // A report started before a default tag changed keeps the old value; a
    // message's own tag never becomes a default.
    EXPECT_EQ(early.tags().value("product_code").toString(), "first");
    RavenMessage later = (*raven)(Raven::Info, QStringLiteral("later"));
    EXPECT_FALSE(later.tags().contains("step"));
}

// The daemon sets the store's codes again on every settings update, for
// months: a replaced value must not stay behind.
TEST_F(RavenTest, ReplacingADefaultTagReleasesTheOldValue)
{
    makeRaven();
    QString code(1 << 20, QLatin1Char('p'));
    const qint64 valueBytes = code.size() * qint64(sizeof(QChar));
    *raven << Raven::tag("product_code", code);

    const qint64 before = heapInUse();
    for (int i = 0; i < 32; ++i) {
        code[0] = QLatin1Char(char('a' + i % 26)); // a buffer of its own each time
        *raven << Raven::tag("product_code", code);
    }
    const qint64 growth = heapInUse() - before;
    EXPECT_LT(growth, 2 * valueBytes) << "grew by " << growth << " bytes";

    EXPECT_EQ((*raven)(Raven::Info, QStringLiteral("later")).tags().value("product_code").toString(), code);
}

namespace {

void failingStep()
{
    throw diskfault::DiskFull("No space left on device");
}

} // namespace

TEST_F(RavenTest, ExceptionReportCarriesTypeTextAndCallStack)
{
    makeRaven();
    QSignalSpy sent(raven.get(), &Raven::eventSent);
    try {
        failingStep();
    } catch (const std::exception &e) {
        (*raven)(Raven::Fatal, Raven::locationInfo("raven_test", "test", __LINE__)) << e << Raven::send;
    }
    ASSERT_TRUE(waitForEvents(sent, 1));

    const QJsonObject event = json(server.request(0).body);
    EXPECT_EQ(event.value("level").toString(), "fatal");
    EXPECT_EQ(event.value("message").toString(), "No space left on device");
    const QJsonArray exceptions = event.value("exception").toArray();
    ASSERT_EQ(exceptions.size(), 1);
    const QJsonObject exception = exceptions.first().toObject();
    EXPECT_EQ(exception.value("type").toString(), "diskfault::DiskFull");
    EXPECT_EQ(exception.value("value").toString(), "No space left on device");
    EXPECT_FALSE(exception.value("module").toString().isEmpty());
    const QJsonArray frames = exception.value("stacktrace").toObject().value("frames").toArray();
    ASSERT_FALSE(frames.isEmpty());
    for (const QJsonValue &value : frames) {
        const QJsonObject frame = value.toObject();
        EXPECT_TRUE(frame.contains("function"));
        EXPECT_FALSE(frame.value("module").toString().isEmpty());
        EXPECT_EQ(frame.value("in_app"), QJsonValue(false));
    }
}

TEST_F(RavenTest, ExceptionStreamedOutsideAHandlerHasNoType)
{
    makeRaven();
    RavenMessage message = (*raven)(Raven::Error, QStringLiteral("c"));
    message << std::runtime_error("not thrown");
    const QJsonObject exception = message.event().value("exception").toArray().first().toObject();
    EXPECT_EQ(exception.value("type").toString(), QString());
    EXPECT_EQ(exception.value("value").toString(), "not thrown");
}

TEST(RavenLevels, TextsAndOutOfRangeValue)
{
    const QList<QPair<int, QString>> rows = {
        {Raven::Fatal, "fatal"}, {Raven::Error, "error"}, {Raven::Warning, "warning"},
        {Raven::Info, "info"},   {Raven::Debug, "debug"}, {7, "debug"}, {-1, "debug"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(levelString(static_cast<Raven::RavenLevel>(row.first)), row.second) << row.first;
}

TEST(RavenHelpers, DemangleLocationAndEventIds)
{
    EXPECT_EQ(util_demangle("St13runtime_error"), "std::runtime_error");
    EXPECT_EQ(util_demangle("_ZN9diskfault8DiskFullE"), "diskfault::DiskFull");
    EXPECT_EQ(util_demangle("main"), "main");
    EXPECT_EQ(Raven::locationInfo("a/b.cpp", "f", 9), "a/b.cpp in f at 9");

    EXPECT_TRUE(Raven::isEventId("0123456789abcdef0123456789ABCDEF"));
    for (const char *bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                            "../../../../../../../../etc/passw", "0123456789abcdef0123456789abcdeg"})
        EXPECT_FALSE(Raven::isEventId(bad)) << bad;
}

TEST_F(RavenTest, EventIdsAreFreshEachTime)
{
    makeRaven();
    const QString a = (*raven)(Raven::Error, "c").event().value("event_id").toString();
    const QString b = (*raven)(Raven::Error, "c").event().value("event_id").toString();
    EXPECT_NE(a, b);
    EXPECT_TRUE(EventIdPattern.match(a).hasMatch());
    EXPECT_TRUE(EventIdPattern.match(b).hasMatch());
}

// ---------------------------------------------------------------- disabled

TEST_F(RavenTest, DisabledClientNeitherPostsNorResends)
{
    const QByteArray storedBody = "{\"event_id\": \"00000000000000000000000000000001\"}";
    writeStored("00000000000000000000000000000001", storedBody);
    makeRaven(QString());
    EXPECT_FALSE(raven->isInitialized());

    report(QStringLiteral("dropped"));
    emit raven->sendAllPending();
    QCoreApplication::sendPostedEvents(raven.get(), QEvent::MetaCall);
    raven.reset(); // returns at once: nothing is outstanding

    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(log->textsContaining("url=").isEmpty());
    EXPECT_EQ(storedFiles(), QStringList{"00000000000000000000000000000001"});
    EXPECT_EQ(stored("00000000000000000000000000000001"), storedBody);
}

// ---------------------------------------------------------------- threads

TEST_F(RavenTest, ReportsFromOtherThreadsArePostedFromTheClientThread)
{
    makeRaven();
    QSignalSpy sent(raven.get(), &Raven::eventSent);
    constexpr int Threads = 4;
    constexpr int PerThread = 5;
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < PerThread; ++i) {
                *raven << Raven::tag(QStringLiteral("worker%1").arg(t), QString::number(i));
                (*raven)(Raven::Info, Raven::locationInfo("worker.cpp", "run", i))
                    << QStringLiteral("from %1/%2").arg(t).arg(i) << Raven::send;
            }
        });
    }
    for (auto &worker : workers)
        worker.join();

    ASSERT_TRUE(waitForEvents(sent, Threads * PerThread));
    ASSERT_EQ(server.requestCount(), Threads * PerThread);
    QSet<QString> ids;
    QSet<QString> texts;
    for (const HttpRequest &request : server.requests()) {
        const QJsonObject event = json(request.body);
        ids.insert(event.value("event_id").toString());
        texts.insert(event.value("message").toString());
    }
    EXPECT_EQ(ids.size(), Threads * PerThread);
    EXPECT_EQ(texts.size(), Threads * PerThread);
}

// ---------------------------------------------------------------- holder

class HoldingObject : public QObject, public RavenHolder
{
    Q_OBJECT
    Q_INTERFACES(RavenHolder)
};

TEST_F(RavenTest, HolderIsFoundThroughTheMetaCast)
{
    HoldingObject holding;
    QObject plain;
    EXPECT_EQ(RavenHolder::of(&holding), static_cast<RavenHolder *>(&holding));
    EXPECT_EQ(RavenHolder::of(&plain), nullptr);
    EXPECT_EQ(RavenHolder::of(nullptr), nullptr);
    EXPECT_EQ(holding.raven(), nullptr);
    makeRaven();
    holding.setRaven(raven.get());
    EXPECT_EQ(RavenHolder::of(&holding)->raven(), raven.get());
}

TEST_F(RavenTest, ReportWithoutClientIsDroppedQuietly)
{
    // The test application is no RavenHolder: there is no client.
    EXPECT_THROW(qapp_raven(), std::bad_alloc);
    RavenMessage message;
    EXPECT_NO_THROW(message = qapp_raven(Raven::Error, QStringLiteral("shutdown")) << "late" << Raven::send);
    EXPECT_EQ(message.client(), nullptr);

    // A report started before its client was deleted and ended afterwards.
    makeRaven();
    RavenMessage stale = (*raven)(Raven::Error, QStringLiteral("stale"));
    raven.reset();
    EXPECT_NO_THROW(stale << "too late" << Raven::send);
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requestCount(), 0);
}

#include "raven_test.moc"
