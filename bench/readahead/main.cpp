// What Qt's HTTP client reads for the daemon from a server that misbehaves,
// bytes that never reach the daemon's own code: a server thread of the
// driver's on 127.0.0.1 answers with a body or a head that never ends, as
// fast as the kernel takes it or at a rate of the driver's, and one client
// request meets it: the screen request (a POST through the update run's
// KNetworkAccessManager), a download's GET (its HEAD is answered as usual)
// or a report (the error-report client's POST).
//
// Prints, per client, answer and rate:
// The download meets no "chunk": its body is a file that streams to disk.
//
//   readahead client=<screen|download|report> answer=<...> rate=<MB/s|max> ended_ms=<ms> sent_mib=<MiB>
//             peak_anon_mib=<MiB> after_end_mib=<MiB> closed_ms=<ms|open> next_ms=<ms|failed|stuck>
//
// ended_ms is when the client's reply finished (its inactivity time-out,
// 10 s as in the daemon unless --inactivity-ms says otherwise, or a bound
// that ended it sooner), sent_mib what the server got out by then,
// peak_anon_mib the highest RssAnon sampled every millisecond above RssAnon
// before the request, until the connection closed or --after-ms passed
// after the end; after_end_mib what the server still sent after the end,
// closed_ms how long after the end the server saw the connection close
// ("open": not within --after-ms), next_ms how long the client's next
// request took, to the same server answering well ("failed" when it ended
// in an error, "stuck" when it did not end within the inactivity time-out
// and 2 s more: the client's network thread was still busy). The server
// sends at most --limit-mib per answer and then holds the connection open
// without sending more.
//
// Answers: 401 and 407 with a body that never ends (to the close, chunked
// in 1 MiB chunks, or under a length it never reaches), a head whose lines
// never end, and one chunk that announces 1 TiB.

#include "bench/support/drivers.h"
#include "bench/support/memorysampler.h"
#include "common/report/raven.h"
#include "serversync/knetworkaccessmanager.h"
#include "serversync/requestattributes.h"
#include "tests/support/threadedhttpserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Answer = ThreadedHttpServer::Answer;
using Framing = Answer::Framing;

enum class Client { Screen, Download, Report };

struct AnswerKind
{
    const char *name;
    std::function<Answer()> make;
};

const std::vector<AnswerKind> &answerKinds()
{
    static const std::vector<AnswerKind> kinds{
        {"401-close", [] { return Answer::endlessStatus("401 Unauthorized", Framing::ToTheClose); }},
        {"401-chunked", [] { return Answer::endlessStatus("401 Unauthorized", Framing::Chunked); }},
        {"401-length", [] { return Answer::endlessStatus("401 Unauthorized", Framing::Length); }},
        {"407-close", [] { return Answer::endlessStatus("407 Proxy Authentication Required", Framing::ToTheClose); }},
        {"head", [] { return Answer::endlessHead(); }},
        {"chunk", [] { return Answer::endlessChunk(); }},
    };
    return kinds;
}

const char *clientName(Client client)
{
    switch (client) {
    case Client::Screen: return "screen";
    case Client::Download: return "download";
    case Client::Report: return "report";
    }
    return "?";
}

struct Figures
{
    qint64 endedMs = -1;
    qint64 sentAtEnd = 0;
    qint64 sentAfterEnd = 0;
    long peakAnonKb = 0;
    qint64 closedMs = -1;
    qint64 nextMs = -1; // -1: not answered in time, -2: failed
};

struct Options
{
    QString workDirectory;
    int inactivityMs = KNetworkAccessManager::DefaultInactivityTimeout;
    int afterMs = 2000;
    qint64 limitMib = 2048;
    std::vector<Client> clients{Client::Screen, Client::Download, Client::Report};
    std::vector<QString> answers;
    std::vector<double> ratesMbps{0};
};

Figures measure(Client client, const AnswerKind &kind, double rateMbps, const Options &options,
                const QString &workPath)
{
    // The first request of the client meets the misbehaving answer, every
    // later one a good one.
    std::atomic<int> misbehaved{0};
    ThreadedHttpServer server([&kind, &misbehaved](const ThreadedHttpServer::Request &request) {
        if (request.method == "HEAD")
            return Answer::file(1000, true);
        if (misbehaved++ == 0)
            return kind.make();
        if (request.target.startsWith("/api/5/store"))
            return Answer::ok("{\"id\":\"1\"}");
        return request.target.startsWith("/file") ? Answer::file(1000, false) : Answer::ok("{\"a\":1}");
    });
    server.setLimit(options.limitMib << 20);
    server.setSendRate(qint64(rateMbps * 1e6));
    Figures figures;
    if (!server.listen())
        return figures;

    ::malloc_trim(0);
    const long anonBefore = bench::ownStatusKb("RssAnon");
    bench::AnonymousMemorySampler sampler;
    QElapsedTimer clock;
    clock.start();
    int ended = 0;
    bool lastFailed = false;
    std::unique_ptr<KNetworkAccessManager> manager;
    std::unique_ptr<Raven> raven;
    if (client == Client::Report) {
        raven = std::make_unique<Raven>(QStringLiteral("http://public:secret@127.0.0.1:%1/5").arg(server.port()));
        raven->setInactivityTimeout(options.inactivityMs);
        QObject::connect(raven.get(), &Raven::eventSent, raven.get(), [&] {
            // Every report that failed stays stored.
            ++ended;
            lastFailed = raven->storedReportCount() >= ended;
        });
    } else {
        KNetworkAccessManager::setInactivityTimeout(options.inactivityMs);
        manager = std::make_unique<KNetworkAccessManager>();
        QObject::connect(manager.get(), &QNetworkAccessManager::finished, manager.get(),
                         [&](QNetworkReply *reply) {
                             if (reply->operation() != QNetworkAccessManager::HeadOperation) {
                                 ++ended;
                                 lastFailed = reply->error() != QNetworkReply::NoError;
                             }
                             delete RequestAttribute::targetFile(reply->request());
                             reply->deleteLater();
                         });
    }
    auto start = [&] {
        if (client == Client::Report) {
            (*raven)(Raven::Error, Raven::locationInfo("bench", "readahead", 0)) << QStringLiteral("readahead")
                                                                                << Raven::send;
        } else if (client == Client::Screen) {
            QNetworkRequest request(server.url(QStringLiteral("/api/v4/screen/1")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            request.setRawHeader("Authorization", "Token bench");
            manager->post(request, QByteArray("{}"));
        } else {
            QNetworkRequest request(server.url(QStringLiteral("/file.bin")));
            manager->downloadToFile(request, workPath + QStringLiteral("/file.part"));
        }
    };
    start();
    // Long enough for any bound to end the request.
    bench::spinUntil([&] { return ended > 0; }, options.inactivityMs * 4 + 60000);
    if (ended > 0) {
        figures.endedMs = clock.elapsed();
        figures.sentAtEnd = server.bytesSent();
        QElapsedTimer after;
        after.start();
        bench::spinUntil([&] { return server.openConnections() == 0; }, options.afterMs);
        if (server.openConnections() == 0)
            figures.closedMs = after.elapsed();
        figures.sentAfterEnd = server.bytesSent() - figures.sentAtEnd;
        // The client's next request, to a server that answers well.
        QElapsedTimer next;
        next.start();
        start();
        if (bench::spinUntil([&] { return ended > 1; }, options.inactivityMs + 2000))
            figures.nextMs = lastFailed ? -2 : next.elapsed();
    }
    figures.peakAnonKb = qMax(0L, sampler.stop() - anonBefore);
    manager.reset();
    raven.reset();
    return figures;
}

bool parseOptions(const QCoreApplication &app, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("What Qt's HTTP client reads from a misbehaving server"));
    parser.addHelpOption();
    const QCommandLineOption workDirectory = bench::workDirectoryOption(QStringLiteral("the reports are"));
    const QCommandLineOption inactivity(QStringLiteral("inactivity-ms"),
                                        QStringLiteral("Inactivity time-out of the clients (default 10000)."),
                                        QStringLiteral("ms"), QStringLiteral("10000"));
    const QCommandLineOption after(QStringLiteral("after-ms"),
                                   QStringLiteral("How long to watch the connection after the end (default 2000)."),
                                   QStringLiteral("ms"), QStringLiteral("2000"));
    const QCommandLineOption limit(QStringLiteral("limit-mib"),
                                   QStringLiteral("Most the server sends per answer (default 2048)."),
                                   QStringLiteral("MiB"), QStringLiteral("2048"));
    const QCommandLineOption clients(QStringLiteral("clients"),
                                     QStringLiteral("screen, download, report, comma-separated (default all)."),
                                     QStringLiteral("names"), QStringLiteral("screen,download,report"));
    const QCommandLineOption answers(QStringLiteral("answers"),
                                     QStringLiteral("401-close, 401-chunked, 401-length, 407-close, head, chunk "
                                                    "(default 401-close,head,chunk)."),
                                     QStringLiteral("names"), QStringLiteral("401-close,head,chunk"));
    const QCommandLineOption rates(QStringLiteral("rates-mbps"),
                                   QStringLiteral("Send rates in MB/s, 0 as fast as the kernel takes it (default 12)."),
                                   QStringLiteral("list"), QStringLiteral("12"));
    parser.addOptions({workDirectory, inactivity, after, limit, clients, answers, rates});
    parser.process(app);
    options.workDirectory = parser.value(workDirectory);
    options.inactivityMs = qMax(100, parser.value(inactivity).toInt());
    options.afterMs = qMax(0, parser.value(after).toInt());
    options.limitMib = qMax<qint64>(1, parser.value(limit).toLongLong());
    options.clients.clear();
    for (const QString &name : parser.value(clients).split(QLatin1Char(','))) {
        if (name == QLatin1String("screen"))
            options.clients.push_back(Client::Screen);
        else if (name == QLatin1String("download"))
            options.clients.push_back(Client::Download);
        else if (name == QLatin1String("report"))
            options.clients.push_back(Client::Report);
        else {
            std::fprintf(stderr, "readahead: unknown client %s\n", qPrintable(name));
            return false;
        }
    }
    for (const QString &name : parser.value(answers).split(QLatin1Char(',')))
        options.answers.push_back(name);
    options.ratesMbps.clear();
    for (const QString &text : parser.value(rates).split(QLatin1Char(','))) {
        bool valid = false;
        const double rate = text.toDouble(&valid);
        if (!valid || rate < 0) {
            std::fprintf(stderr, "readahead: invalid rate %s\n", qPrintable(text));
            return false;
        }
        options.ratesMbps.push_back(rate);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    Options options;
    if (!parseOptions(app, options))
        return 2;
    const bench::WorkDirectory work(options.workDirectory, QStringLiteral("readahead"));
    QDir().mkpath(work.path());
    qputenv("XDG_DATA_HOME", QFile::encodeName(work.path()));

    int status = 0;
    for (const QString &name : options.answers) {
        const AnswerKind *kind = nullptr;
        for (const AnswerKind &candidate : answerKinds()) {
            if (name == QLatin1String(candidate.name))
                kind = &candidate;
        }
        if (!kind) {
            std::fprintf(stderr, "readahead: unknown answer %s\n", qPrintable(name));
            return 2;
        }
        for (const double rate : options.ratesMbps) {
            for (const Client client : options.clients) {
                // A download's chunk is a file, streamed to its ".part" file
                // as it comes; the card's room bounds it.
                if (client == Client::Download && name == QLatin1String("chunk"))
                    continue;
                QDir(work.path() + QStringLiteral("/messages")).removeRecursively();
                const Figures f = measure(client, *kind, rate, options, work.path());
                if (f.endedMs < 0)
                    status = 1;
                const QByteArray rateText = rate > 0 ? QByteArray::number(rate) : QByteArray("max");
                const QByteArray closed = f.closedMs >= 0 ? QByteArray::number(f.closedMs) : QByteArray("open");
                const QByteArray next = f.nextMs >= 0 ? QByteArray::number(f.nextMs)
                                        : f.nextMs == -2           ? QByteArray("failed")
                                                                   : QByteArray("stuck");
                std::printf("readahead client=%s answer=%s rate=%s ended_ms=%lld sent_mib=%.1f peak_anon_mib=%.1f "
                            "after_end_mib=%.1f closed_ms=%s next_ms=%s\n",
                            clientName(client), kind->name, rateText.constData(),
                            static_cast<long long>(f.endedMs), f.sentAtEnd / 1048576.0, f.peakAnonKb / 1024.0,
                            f.sentAfterEnd / 1048576.0, closed.constData(), next.constData());
                std::fflush(stdout);
            }
        }
    }
    return status;
}
