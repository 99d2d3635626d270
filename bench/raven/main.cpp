// The error-report client through many update runs against a report server
// on 127.0.0.1 that answers every report with 500: each run asks for a
// resend of the stored reports and makes new ones, as the daemon's runs do
// while the report server is down for weeks.
//
// Prints:
//   raven runs=<n> reports_per_run=<n> stored=<count> stored_bytes=<bytes> posts_first_run=<n> posts_last_run=<n> most_posts_in_a_run=<n>
//   raven memory idle_anon=<KiB> after_runs_anon=<KiB> growth=<KiB>
//   raven long_answer answer_mib=<MiB> refused=<0|1> peak_growth=<KiB> after_anon=<KiB>
//   raven flood framing=<chunked|close> sent_mib=<MiB> refused=<0|1> peak_growth=<KiB>
//
// The pause between failing resends is shortened to milliseconds, so that
// every run resends (the worst case for the posts); the limits of what is
// stored are the client's own. RssAnon is read from /proc/self/status
// before the first run and after the last.
//
// Then one report goes to a server that answers 200 with a long body and
// no length, as fast as the client takes it: peak_growth is how far VmHWM
// rose above the peak of the runs, after_anon the RssAnon once the answer
// is over; refused=1 when the report was kept as undelivered.
//
// Last, two reports go to a server that answers 200 and then writes 1 MiB
// pieces (chunked, then to the close) from a thread of its own as fast as
// the kernel takes them, while the client's thread is kept busy for half a
// second once the answer flows: peak_growth is how far VmHWM rose above
// VmRSS at the start (the peak is reset through clear_refs), sent_mib what
// the server got out before the client closed.

#include "bench/support/drivers.h"
#include "common/report/raven.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <memory>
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

// Answers every request with 200 and a body of `bytes` blanks without a
// length, written as the connection drains, then closes.
class LongAnswerServer : public QTcpServer
{
public:
    explicit LongAnswerServer(qint64 bytes)
        : m_bytes(bytes)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        auto left = std::make_shared<qint64>(-1); // -1: the request is still coming
        auto received = std::make_shared<QByteArray>();
        const qint64 total = m_bytes;
        auto pump = [socket, left] {
            static const QByteArray piece(64 * 1024, ' ');
            while (*left > 0 && socket->bytesToWrite() < 4 * piece.size()) {
                const qint64 n = qMin<qint64>(*left, piece.size());
                socket->write(piece.constData(), n);
                *left -= n;
            }
            if (*left == 0)
                socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::readyRead, socket, [socket, left, received, total, pump] {
            received->append(socket->readAll());
            if (*left >= 0 || !received->contains("\r\n\r\n"))
                return;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
            *left = total;
            pump();
        });
        connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    qint64 m_bytes;
};

// Answers one request with 200 and floods it from a thread of its own:
// 1 MiB pieces, chunked or to the close, until the client closes or
// `limit` bytes went.
class FloodingServer
{
public:
    FloodingServer(bool chunked, qint64 limit)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, chunked, limit] { serve(chunked, limit); });
    }
    ~FloodingServer()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }
    bool flooding() const { return m_flooding.load(); }
    qint64 sent() const { return m_sent.load(); }

private:
    void serve(bool chunked, qint64 limit)
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        QByteArray request;
        char buffer[16 * 1024];
        while (!request.contains("\r\n\r\n")) {
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            request.append(buffer, int(got));
        }
        // The body follows the head; what the server answers does not
        // depend on it, so it is left unread.
        const QByteArray piece(1024 * 1024, ' ');
        const QByteArray out = chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece;
        const QByteArray head = QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
                                + (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n");
        bool open = ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL) == head.size();
        m_flooding = true;
        while (open && m_sent.load() < limit) {
            open = ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL) == out.size();
            if (open)
                m_sent += piece.size();
        }
        ::close(fd);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_flooding{false};
    std::atomic<qint64> m_sent{0};
    std::thread m_thread;
};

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
    const QCommandLineOption answerOption(QStringLiteral("answer-mib"),
                                          QStringLiteral("Size of the long answer in MiB (default 1024)."),
                                          QStringLiteral("MiB"), QStringLiteral("1024"));
    parser.addOptions({workDir, runsOption, perRunOption, answerOption});
    parser.process(app);
    const int runs = qMax(1, parser.value(runsOption).toInt());
    const int perRun = qMax(1, parser.value(perRunOption).toInt());
    const qint64 answerMib = qMax(1, parser.value(answerOption).toInt());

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
        bench::spinUntil([&] { return raven.isResendDue(); });
        emit raven.sendAllPending();
        QCoreApplication::sendPostedEvents(&raven, QEvent::MetaCall);
        if (!bench::spinUntil([&] { return !raven.isResending(); })) {
            std::fprintf(stderr, "a resend did not end\n");
            return 1;
        }
        for (int n = 0; n < perRun; ++n) {
            const int expected = answered + 1;
            raven(Raven::Error, Raven::locationInfo("bench", "run", run))
                << QStringLiteral("run %1 report %2 failed").arg(run).arg(n) << Raven::send;
            if (!bench::spinUntil([&] { return answered >= expected; })) {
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

    LongAnswerServer longServer(answerMib * 1024 * 1024);
    if (!longServer.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "the long-answer server did not listen\n");
        return 1;
    }
    QDir(work.path() + QStringLiteral("/messages")).removeRecursively();
    Raven longRaven(QStringLiteral("http://public:secret@127.0.0.1:%1/5").arg(longServer.serverPort()));
    int longAnswered = 0;
    QObject::connect(&longRaven, &Raven::eventSent, &longRaven, [&longAnswered] { ++longAnswered; });
    const long peakBeforeKb = bench::ownStatusKb("VmHWM");
    longRaven(Raven::Error, Raven::locationInfo("bench", "long answer", 0)) << QStringLiteral("long answer")
                                                                           << Raven::send;
    if (!bench::spinUntil([&] { return longAnswered >= 1; }, 180000)) {
        std::fprintf(stderr, "the report with the long answer was not answered\n");
        return 1;
    }
    const long peakAfterKb = bench::ownStatusKb("VmHWM");
    const bool refused = longRaven.storedReportCount() == 1;
    std::printf("raven long_answer answer_mib=%lld refused=%d peak_growth=%ld after_anon=%ld\n",
                static_cast<long long>(answerMib), refused ? 1 : 0, peakAfterKb - peakBeforeKb,
                bench::ownStatusKb("RssAnon"));

    for (const bool chunked : {true, false}) {
        FloodingServer flooder(chunked, qint64(4) << 30);
        if (flooder.port() == 0) {
            std::fprintf(stderr, "the flooding server did not listen\n");
            return 1;
        }
        QDir(work.path() + QStringLiteral("/messages")).removeRecursively();
        Raven floodRaven(QStringLiteral("http://public:secret@127.0.0.1:%1/5").arg(flooder.port()));
        int floodAnswered = 0;
        QObject::connect(&floodRaven, &Raven::eventSent, &floodRaven, [&floodAnswered] { ++floodAnswered; });
        std::ofstream("/proc/self/clear_refs") << "5";
        const long rssBeforeKb = bench::ownStatusKb("VmRSS");
        floodRaven(Raven::Error, Raven::locationInfo("bench", "flood", 0)) << QStringLiteral("flooded")
                                                                          << Raven::send;
        bool paused = false;
        const bool answered = bench::spinUntil(
            [&] {
                if (flooder.flooding() && !paused) {
                    paused = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
                return floodAnswered >= 1;
            },
            180000);
        const long peakKb = bench::ownStatusKb("VmHWM");
        if (!answered) {
            std::fprintf(stderr, "the flooded report was not answered\n");
            return 1;
        }
        std::printf("raven flood framing=%s sent_mib=%lld refused=%d peak_growth=%ld\n",
                    chunked ? "chunked" : "close", static_cast<long long>(flooder.sent() >> 20),
                    floodRaven.storedReportCount() == 1 ? 1 : 0, peakKb - rssBeforeKb);
    }
    return 0;
}
