// The error-report client through many update runs against a report server
// on 127.0.0.1 that answers every report with 500: each run asks for a
// resend of the stored reports and makes new ones, as the daemon's runs do
// while the report server is down for weeks.
//
// Prints:
//   raven runs=<n> reports_per_run=<n> stored=<count> stored_bytes=<bytes> posts_first_run=<n> posts_last_run=<n> most_posts_in_a_run=<n>
//   raven memory idle_anon=<KiB> after_runs_anon=<KiB> growth=<KiB>
//
// The pause between failing resends is shortened to milliseconds, so that
// every run resends (the worst case for the posts); the limits of what is
// stored are the client's own. RssAnon is read from /proc/self/status
// before the first run and after the last.

#include "bench/support/drivers.h"
#include "common/raven.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Answers every request with 500 over kept-alive connections.
class FailingReportServer : public QTcpServer
{
public:
    int requests = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        auto *buffer = new QByteArray;
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            for (;;) {
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                int length = 0;
                for (const QByteArray &line : buffer->left(end).split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toInt();
                }
                if (buffer->size() < end + 4 + length)
                    return;
                buffer->remove(0, end + 4 + length);
                ++requests;
                socket->write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\ndown");
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            socket->deleteLater();
        });
    }
};

// Spins the event loop until the condition holds or the time is up.
template <typename Condition>
bool spinUntil(Condition condition, int timeoutMs = 30000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(timeoutMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption workDir = bench::workDirectoryOption(QStringLiteral("the stored reports are"));
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Update runs (default 200)."),
                                        QStringLiteral("count"), QStringLiteral("200"));
    const QCommandLineOption perRunOption(QStringLiteral("reports-per-run"),
                                          QStringLiteral("Failing reports per run (default 2)."),
                                          QStringLiteral("count"), QStringLiteral("2"));
    parser.addOptions({workDir, runsOption, perRunOption});
    parser.process(app);
    const int runs = qMax(1, parser.value(runsOption).toInt());
    const int perRun = qMax(1, parser.value(perRunOption).toInt());

    const bench::WorkDirectory work(parser.value(workDir), QStringLiteral("raven"));
    qputenv("XDG_DATA_HOME", work.path().toUtf8());
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    FailingReportServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "the report server did not listen\n");
        return 1;
    }
    Raven raven(QStringLiteral("http://public:secret@127.0.0.1:%1/5").arg(server.serverPort()));
    raven.setResendPause(1, 8);
    int answered = 0;
    QObject::connect(&raven, &Raven::eventSent, &raven, [&answered] { ++answered; });

    const long idleKb = bench::ownStatusKb("RssAnon");
    int firstRunPosts = 0;
    int lastRunPosts = 0;
    int mostPosts = 0;
    for (int run = 0; run < runs; ++run) {
        const int before = server.requests;
        spinUntil([&] { return raven.isResendDue(); });
        emit raven.sendAllPending();
        QCoreApplication::sendPostedEvents(&raven, QEvent::MetaCall);
        if (!spinUntil([&] { return !raven.isResending(); })) {
            std::fprintf(stderr, "a resend did not end\n");
            return 1;
        }
        for (int n = 0; n < perRun; ++n) {
            const int expected = answered + 1;
            raven(Raven::Error, Raven::locationInfo("bench", "run", run))
                << QStringLiteral("run %1 report %2 failed").arg(run).arg(n) << Raven::send;
            if (!spinUntil([&] { return answered >= expected; })) {
                std::fprintf(stderr, "a report was not answered\n");
                return 1;
            }
        }
        const int posts = server.requests - before;
        if (run == 0)
            firstRunPosts = posts;
        lastRunPosts = posts;
        mostPosts = qMax(mostPosts, posts);
    }
    const long afterKb = bench::ownStatusKb("RssAnon");

    std::printf("raven runs=%d reports_per_run=%d stored=%d stored_bytes=%lld posts_first_run=%d "
                "posts_last_run=%d most_posts_in_a_run=%d\n",
                runs, perRun, raven.storedReportCount(), static_cast<long long>(raven.storedReportBytes()),
                firstRunPosts, lastRunPosts, mostPosts);
    std::printf("raven memory idle_anon=%ld after_runs_anon=%ld growth=%ld\n", idleKb, afterKb, afterKb - idleKb);
    return 0;
}
