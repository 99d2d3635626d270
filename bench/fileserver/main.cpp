// GET throughput of the main computer's file server (MainComputerService on
// QHttpEngine) against nginx serving the same directory: one 64 MiB file,
// fetched by parallel clients. Both servers run in processes of their own
// (the file server is this program started again with --serve-port), so
// that neither shares its process, its heap above all, with the clients.
//
// Prints:
//   fileserver get size=64MiB clients=4 kivod=<MiB/s> nginx=<MiB/s> ratio=<kivod/nginx>
//   fileserver memory clients=4 peak=<MiB> burst=1000 burstpeak=<MiB> idle=<MiB> after=<MiB> served=<n> refused=<n>
//     (the file server's highest resident set; then its highest while 1,000
//     clients connect at once for a 1 MiB file each, its resident set before
//     that burst and shortly after the last client left, and how many of the
//     burst's GETs were served whole and how many refused)

#include "bench/fileserver/httpget.h"
#include "bench/support/childprocess.h"
#include "bench/support/drivers.h"
#include "bench/support/loopback.h"
#include "bench/support/nginx.h"
#include "common/settings/settingsfile.h"
#include "serversync/fileserver/maincomputerservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kFileName[] = "bench.bin";
constexpr int64_t kFileSize = 64LL * 1024 * 1024;
const char kBurstFileName[] = "burst.bin";
constexpr int64_t kBurstFileSize = 1024 * 1024;
constexpr int kBurstClients = 1000;
// Long enough for the server to close its last connections and give the
// memory back.
constexpr int kSettleMs = 1000;
constexpr int kServerStartTimeoutMs = 10000;

// Client `i`'s loopback address: the clients stand for a showcase's screens
// and the other hosts of a shop's network, a few to an address, so that the
// file server's bound per address leaves the total bound to be measured.
constexpr int kClientAddresses = 250;
uint32_t clientAddress(int i)
{
    return (127u << 24) + 2 + uint32_t(i % kClientAddresses);
}

struct Options
{
    QString workDirectory;
    QString nginx;
    int servePort = 0;
    int clients = 4;
    int requestsPerClient = 4;
    int rounds = 3;
};

bool parseOptions(const QCoreApplication &app, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("File server GET throughput against nginx"));
    parser.addHelpOption();
    const QCommandLineOption workDirectory =
        bench::workDirectoryOption(QStringLiteral("the served file and nginx's files are"));
    const QCommandLineOption nginx = bench::nginxOption();
    const QCommandLineOption clients(QStringLiteral("clients"), QStringLiteral("Parallel clients (default 4)."),
                                     QStringLiteral("count"), QStringLiteral("4"));
    const QCommandLineOption requests(QStringLiteral("requests"),
                                      QStringLiteral("GETs of each client per round (default 4)."),
                                      QStringLiteral("count"), QStringLiteral("4"));
    const QCommandLineOption rounds = bench::roundsOption(QStringLiteral("both servers"));
    QCommandLineOption serve(QStringLiteral("serve-port"),
                             QStringLiteral("Only serve the work directory's file on this port (the file server's "
                                            "process, which the driver starts)."),
                             QStringLiteral("port"));
    serve.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({workDirectory, nginx, clients, requests, rounds, serve});
    parser.process(app);

    bool ok = true;
    bool valid = false;
    if (parser.isSet(serve)) {
        options.servePort = parser.value(serve).toInt(&valid);
        ok = valid && options.servePort > 0 && options.servePort < 65536 && parser.isSet(workDirectory);
    }
    options.workDirectory = parser.value(workDirectory);
    options.nginx = parser.value(nginx);
    if (options.nginx.isEmpty())
        options.nginx = bench::findNginx();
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
                const bench::HttpGetResult result =
                    bench::httpGet(port, std::string("/") + kFileName, clientAddress(i));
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

struct Burst
{
    int served = 0;
    int refused = 0;
    int failed = 0;
};

// Every client connects at the same moment and makes one GET: what a
// showcase's screens never do, and what anyone on the shop's network can.
Burst burst(int port, int clients)
{
    std::vector<std::thread> workers;
    std::vector<int> outcome(clients, 0);
    std::atomic<bool> go{false};
    for (int i = 0; i < clients; ++i) {
        workers.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            const bench::HttpGetResult result =
                bench::httpGet(port, std::string("/") + kBurstFileName, clientAddress(i));
            if (result.complete() && result.contentLength == kBurstFileSize)
                outcome[i] = 1;
            else if (result.status == 503 || result.bodyBytes == 0)
                outcome[i] = 2;
        });
    }
    go = true;
    for (std::thread &worker : workers)
        worker.join();
    Burst result;
    for (const int o : outcome) {
        result.served += o == 1;
        result.refused += o == 2;
        result.failed += o == 0;
    }
    return result;
}

// Starts the process's peak resident set afresh (Linux 4.0 and later).
bool resetPeak(pid_t pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// A thousand clients need a thousand descriptors in this process.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The file server tells every request; of its messages only warnings and
// worse belong on the benchmark's output.
void dropChatter(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "fileserver: %s\n", qPrintable(text));
}

// The file server's process: the service on 127.0.0.1:port until the driver
// ends it. It reads its port from the daemon's settings, which live in the
// work directory.
int serve(QCoreApplication &app, const QString &root, int port)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root + QStringLiteral("/config"));
    SettingsFile().save({{QStringLiteral("fileserverPort"), port}});
    MainComputerService service;
    service.setContentDirectory(root + QStringLiteral("/Content"));
    service.setHost(QStringLiteral("127.0.0.1"));
    if (!service.start()) {
        std::fprintf(stderr, "fileserver: the file server did not start\n");
        return 1;
    }
    return app.exec();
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

    const bench::WorkDirectory work(options.workDirectory, QStringLiteral("fileserver"));
    const QString root = work.path();
    if (options.servePort)
        return serve(app, root, options.servePort);

    const QString content = root + QStringLiteral("/Content");
    if (!QDir().mkpath(content)
        || !bench::writeRandomFile(content + QLatin1Char('/') + QLatin1String(kFileName), kFileSize)
        || !bench::writeRandomFile(content + QLatin1Char('/') + QLatin1String(kBurstFileName), kBurstFileSize)) {
        std::fprintf(stderr, "fileserver: cannot write the served file below %s\n", qPrintable(root));
        return 1;
    }

    ChildProcess fileServer;
    const int servicePort = bench::unusedLoopbackPort();
    const std::string output = (root + QStringLiteral("/fileserver.out")).toStdString();
    if (!fileServer.start(QCoreApplication::applicationFilePath().toStdString(),
                          {"--work-dir", QFileInfo(root).path().toStdString(), "--serve-port",
                           std::to_string(servicePort)},
                          {}, output)
        || !bench::waitUntilListening(fileServer, servicePort, kServerStartTimeoutMs)) {
        QFile log(QString::fromStdString(output));
        std::fprintf(stderr, "fileserver: the file server did not start; its output:\n%s\n",
                     log.open(QIODevice::ReadOnly) ? log.readAll().constData() : "");
        return 1;
    }

    std::unique_ptr<bench::Nginx> nginx;
    int nginxPort = 0;
    if (options.nginx.isEmpty()) {
        std::fprintf(stderr, "fileserver: no nginx found (bench/run installs nginx-light)\n");
    } else {
        nginx = std::make_unique<bench::Nginx>(options.nginx, root + QStringLiteral("/nginx"));
        nginxPort = bench::unusedLoopbackPort();
        if (!nginx->start(content, nginxPort)) {
            nginx.reset();
            nginxPort = 0;
        }
    }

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
    const double serviceRate = bench::median(serviceRates);
    const double nginxRate = bench::median(nginxRates);
    const long peakKb = fileServer.statusKb("VmHWM");

    raiseDescriptorLimit();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const long idleKb = fileServer.statusKb("VmRSS");
    const bool peakReset = resetPeak(fileServer.pid());
    std::atomic<bool> bursting{true};
    std::atomic<long> sampledPeakKb{0};
    // Where the peak cannot be reset, the resident set is sampled instead.
    std::thread sampler([&] {
        while (bursting.load()) {
            sampledPeakKb = std::max(sampledPeakKb.load(), fileServer.statusKb("VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const Burst burstResult = burst(servicePort, kBurstClients);
    bursting = false;
    sampler.join();
    const long burstPeakKb = peakReset ? fileServer.statusKb("VmHWM") : sampledPeakKb.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const long afterKb = fileServer.statusKb("VmRSS");
    if (burstResult.failed)
        std::fprintf(stderr, "fileserver: %d of the burst's GETs were neither served nor refused\n",
                     burstResult.failed);

    int exitCode = 0;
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
    if (!failures)
        std::printf("fileserver memory clients=%d peak=%.1fMiB burst=%d burstpeak=%.1fMiB idle=%.1fMiB "
                    "after=%.1fMiB served=%d refused=%d\n",
                    options.clients, peakKb / 1024.0, kBurstClients, burstPeakKb / 1024.0, idleKb / 1024.0,
                    afterKb / 1024.0, burstResult.served, burstResult.refused);
    std::fflush(stdout);

    fileServer.stop();
    if (nginx)
        nginx->stop();
    return exitCode;
}
