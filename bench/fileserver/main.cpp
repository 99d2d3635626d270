// GET throughput of the main computer's file server (MainComputerService on
// QHttpEngine) against nginx serving the same directory: one 64 MiB file,
// fetched by parallel clients.
//
// Prints:
//   fileserver get size=64MiB clients=4 kivod=<MiB/s> nginx=<MiB/s> ratio=<kivod/nginx>

#include "bench/fileserver/httpget.h"
#include "bench/support/childprocess.h"
#include "bench/support/loopback.h"
#include "serversync/maincomputerservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kFileName[] = "bench.bin";
constexpr int64_t kFileSize = 64LL * 1024 * 1024;
constexpr int kNginxStartTimeoutMs = 10000;

struct Options
{
    QString workDirectory;
    QString nginx;
    int clients = 4;
    int requestsPerClient = 4;
    int rounds = 3;
};

bool parseOptions(const QCoreApplication &app, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("File server GET throughput against nginx"));
    parser.addHelpOption();
    const QCommandLineOption workDirectory(QStringLiteral("work-dir"),
                                           QStringLiteral("Where the served file and nginx's files are made "
                                                          "(default: a temporary directory)."),
                                           QStringLiteral("path"));
    const QCommandLineOption nginx(QStringLiteral("nginx"),
                                   QStringLiteral("The nginx program (default: found on PATH, /usr/sbin)."),
                                   QStringLiteral("path"));
    const QCommandLineOption clients(QStringLiteral("clients"), QStringLiteral("Parallel clients (default 4)."),
                                     QStringLiteral("count"), QStringLiteral("4"));
    const QCommandLineOption requests(QStringLiteral("requests"),
                                      QStringLiteral("GETs of each client per round (default 4)."),
                                      QStringLiteral("count"), QStringLiteral("4"));
    const QCommandLineOption rounds(QStringLiteral("rounds"),
                                    QStringLiteral("Alternating rounds of both servers (default 3)."),
                                    QStringLiteral("count"), QStringLiteral("3"));
    parser.addOptions({workDirectory, nginx, clients, requests, rounds});
    parser.process(app);

    bool ok = true;
    bool valid = false;
    options.workDirectory = parser.value(workDirectory);
    options.nginx = parser.value(nginx);
    if (options.nginx.isEmpty())
        options.nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (options.nginx.isEmpty())
        options.nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    options.clients = parser.value(clients).toInt(&valid);
    ok = ok && valid && options.clients >= 1 && options.clients <= 64;
    options.requestsPerClient = parser.value(requests).toInt(&valid);
    ok = ok && valid && options.requestsPerClient >= 1;
    options.rounds = parser.value(rounds).toInt(&valid);
    ok = ok && valid && options.rounds >= 1;
    if (!ok)
        std::fprintf(stderr, "fileserver: invalid option value\n");
    return ok;
}

bool writeServedFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Incompressible bytes, written in blocks.
    QRandomGenerator random(20240607);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (int64_t written = 0; written < kFileSize; written += block.size()) {
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        if (file.write(block) != block.size())
            return false;
    }
    return file.flush();
}

struct Throughput
{
    double mibPerSecond = 0;
    int failures = 0;
    std::string firstError;
};

// Every client makes its GETs one after the other; the clients start
// together and the figure is all bytes over the time until the last ended.
Throughput measure(int port, int clients, int requestsPerClient)
{
    std::vector<std::thread> workers;
    std::vector<int64_t> bytes(clients, 0);
    std::vector<int> failures(clients, 0);
    std::vector<std::string> errors(clients);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < clients; ++i) {
        workers.emplace_back([&, i] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            for (int n = 0; n < requestsPerClient; ++n) {
                const bench::HttpGetResult result = bench::httpGet(port, std::string("/") + kFileName);
                bytes[i] += result.bodyBytes;
                if (!result.complete() || result.contentLength != kFileSize) {
                    ++failures[i];
                    if (errors[i].empty())
                        errors[i] = result.error.empty() ? "status " + std::to_string(result.status) + ", "
                                                               + std::to_string(result.bodyBytes) + " bytes"
                                                         : result.error;
                }
            }
        });
    }
    while (ready.load() < clients)
        std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (std::thread &worker : workers)
        worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    Throughput result;
    int64_t total = 0;
    for (int i = 0; i < clients; ++i) {
        total += bytes[i];
        result.failures += failures[i];
        if (result.firstError.empty())
            result.firstError = errors[i];
    }
    result.mibPerSecond = seconds > 0 ? total / (1024.0 * 1024.0) / seconds : 0;
    return result;
}

// nginx in the foreground on 127.0.0.1 with a configuration of its own:
// one worker (the file server is one thread), sendfile as shipped.
class Nginx
{
public:
    Nginx(QString program, QString prefix) : m_program(std::move(program)), m_prefix(std::move(prefix)) {}

    bool start(const QString &root, int port)
    {
        QDir().mkpath(m_prefix + QStringLiteral("/temp"));
        const QString conf = m_prefix + QStringLiteral("/nginx.conf");
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // A root master hands requests to workers of another user, which
        // could not enter the private work directory.
        const QString user = ::geteuid() == 0 ? QStringLiteral("user root;\n") : QString();
        const QString text = QStringLiteral(
                                 "daemon off;\n"
                                 "%1"
                                 "worker_processes 1;\n"
                                 "pid %2/nginx.pid;\n"
                                 "error_log %2/error.log warn;\n"
                                 "events { worker_connections 64; }\n"
                                 "http {\n"
                                 "  access_log off;\n"
                                 "  sendfile on;\n"
                                 "  default_type application/octet-stream;\n"
                                 "  client_body_temp_path %2/temp/body;\n"
                                 "  proxy_temp_path %2/temp/proxy;\n"
                                 "  fastcgi_temp_path %2/temp/fastcgi;\n"
                                 "  uwsgi_temp_path %2/temp/uwsgi;\n"
                                 "  scgi_temp_path %2/temp/scgi;\n"
                                 "  server {\n"
                                 "    listen 127.0.0.1:%3;\n"
                                 "    root %4;\n"
                                 "  }\n"
                                 "}\n")
                                 .arg(user, m_prefix)
                                 .arg(port)
                                 .arg(root);
        file.write(text.toUtf8());
        file.close();

        if (!m_process.start(m_program.toStdString(),
                             {"-c", conf.toStdString(), "-p", m_prefix.toStdString(), "-e",
                              (m_prefix + QStringLiteral("/error.log")).toStdString()},
                             {}, (m_prefix + QStringLiteral("/nginx.out")).toStdString()))
            return false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kNginxStartTimeoutMs);
        while (Clock::now() < deadline) {
            if (!m_process.running())
                break;
            if (bench::listeningPorts(m_process.pid()).count(port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::fprintf(stderr, "fileserver: nginx did not start; its error log:\n");
        QFile log(m_prefix + QStringLiteral("/error.log"));
        if (log.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "%s\n", log.readAll().constData());
        m_process.stop();
        return false;
    }

    void stop() { m_process.stop(); }

private:
    QString m_program;
    QString m_prefix;
    ChildProcess m_process;
};

// The file server tells every request; of its messages only warnings and
// worse belong on the benchmark's output.
void dropChatter(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "fileserver: %s\n", qPrintable(text));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    QCoreApplication::setOrganizationName(QStringLiteral("Halvorn Lab"));
    QCoreApplication::setApplicationName(QStringLiteral("Kivara Service"));
    Options options;
    if (!parseOptions(app, options))
        return 2;

    std::unique_ptr<QTemporaryDir> temporary;
    QString root = options.workDirectory;
    if (root.isEmpty()) {
        temporary = std::make_unique<QTemporaryDir>();
        root = temporary->path();
    }
    root = QDir(root).absoluteFilePath(QStringLiteral("fileserver"));
    const QString content = root + QStringLiteral("/Content");
    if (!QDir().mkpath(content) || !writeServedFile(content + QLatin1Char('/') + QLatin1String(kFileName))) {
        std::fprintf(stderr, "fileserver: cannot write the served file below %s\n", qPrintable(root));
        return 1;
    }

    // The service reads its port from the daemon's settings: they live in
    // the work directory, and port 0 lets the system choose a free one.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root + QStringLiteral("/config"));
    QSettings().setValue(QStringLiteral("fileserverPort"), 0);

    MainComputerService service;
    service.setContentDirectory(content);
    service.setHost(QStringLiteral("127.0.0.1"));
    if (!service.start()) {
        std::fprintf(stderr, "fileserver: the file server did not start\n");
        return 1;
    }
    const QTcpServer *listener = service.findChild<QTcpServer *>();
    const int servicePort = listener ? listener->serverPort() : 0;

    std::unique_ptr<Nginx> nginx;
    int nginxPort = 0;
    if (options.nginx.isEmpty()) {
        std::fprintf(stderr, "fileserver: no nginx found (bench/run installs nginx-light)\n");
    } else {
        nginx = std::make_unique<Nginx>(options.nginx, root + QStringLiteral("/nginx"));
        nginxPort = bench::unusedLoopbackPort();
        if (!nginx->start(content, nginxPort)) {
            nginx.reset();
            nginxPort = 0;
        }
    }

    // The file server answers on this thread's event loop; the clients and
    // the rounds run on a thread of their own.
    int exitCode = 0;
    std::thread driver([&] {
        std::vector<double> serviceRates;
        std::vector<double> nginxRates;
        int failures = 0;
        // One GET from each first: the file is in the page cache for both.
        for (int port : {servicePort, nginxPort}) {
            if (port)
                failures += measure(port, 1, 1).failures;
        }
        for (int round = 0; round < options.rounds && failures == 0; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool isService = (round + turn) % 2 == 0;
                const int port = isService ? servicePort : nginxPort;
                if (!port)
                    continue;
                const Throughput result = measure(port, options.clients, options.requestsPerClient);
                if (result.failures) {
                    std::fprintf(stderr, "fileserver: %d of the GETs from %s failed (%s)\n", result.failures,
                                 isService ? "the file server" : "nginx", result.firstError.c_str());
                }
                failures += result.failures;
                (isService ? serviceRates : nginxRates).push_back(result.mibPerSecond);
            }
        }
        const auto median = [](std::vector<double> values) {
            if (values.empty())
                return 0.0;
            std::sort(values.begin(), values.end());
            const size_t middle = values.size() / 2;
            return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
        };
        const double serviceRate = median(serviceRates);
        const double nginxRate = median(nginxRates);
        if (failures) {
            exitCode = 1;
        } else if (nginxPort) {
            std::printf("fileserver get size=64MiB clients=%d requests=%d rounds=%d kivod=%.0fMiB/s "
                        "nginx=%.0fMiB/s ratio=%.3f\n",
                        options.clients, options.clients * options.requestsPerClient, options.rounds, serviceRate,
                        nginxRate, nginxRate > 0 ? serviceRate / nginxRate : 0);
        } else {
            std::printf("fileserver get size=64MiB clients=%d requests=%d rounds=%d kivod=%.0fMiB/s "
                        "nginx=not measured\n",
                        options.clients, options.clients * options.requestsPerClient, options.rounds, serviceRate);
            exitCode = 1;
        }
        std::fflush(stdout);
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    driver.join();

    service.stop();
    if (nginx)
        nginx->stop();
    return exitCode;
}
