// The daemon's RPC service against a bare Thrift server of the same schema
// and the same server set-up: calls per second and latency of the player's
// frequent calls, and the daemon's anonymous memory over many calls. Both
// servers are child processes of the driver, the client's threads its own.
//
// Prints one line per figure:
//   rpc <method> threads=<n> daemon=<calls>/s bare=<calls>/s ratio=<daemon/bare>
//       daemon_p50=<us> daemon_p99=<us> bare_p50=<us> bare_p99=<us>
//       daemon_cpu=<us>/call bare_cpu=<us>/call
//   rpc memory calls=<n> ... rss_anon_before=<kB> rss_anon_after=<kB>
// With --against-kivod, another build of the daemon on a store seeded the
// same way takes its turn in every round too, and each figure's line gets
// `against=<calls>/s vs_against=<daemon/against>` and a second line of the
// same fields for that daemon:
//   rpc <method> threads=<n> tree=<name> daemon=<calls>/s bare=<calls>/s ...

#include "bench/rpc/bareserver.h"
#include "bench/rpc/kivoddaemon.h"
#include "bench/rpc/rpcload.h"
#include "bench/rpc/storeseed.h"
#include "bench/support/childprocess.h"
#include "bench/support/drivers.h"
#include "bench/support/loopback.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace {

const RpcMethod kMethods[] = {RpcMethod::GetInfo, RpcMethod::GetAllErrors, RpcMethod::Heartbeat,
                              RpcMethod::NextVideo};
const int kThreadCounts[] = {1, 4};
// No single measurement runs away: at most this many calls, whatever the
// duration.
constexpr uint64_t kMaxCallsPerMeasurement = 5000000;
constexpr int kWarmUpMs = 200;
constexpr int kBareStartTimeoutMs = 10000;

struct Options
{
    QString kivod;
    QString bareServer;
    // Another build of the daemon measured beside this one, and its name.
    QString againstKivod;
    QString againstName;
    QString workDirectory;
    uint64_t memoryCalls = 1000000;
    int rounds = 3;
    int durationMs = 1000;
    int port = 0;
    std::vector<RpcMethod> methods; // those measured, in the order of kMethods
};

bool parseOptions(const QCoreApplication &app, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("kivod RPC service against a bare Thrift server"));
    parser.addHelpOption();
    const QCommandLineOption kivod(QStringLiteral("kivod"), QStringLiteral("The kivod program."),
                                   QStringLiteral("path"), QStringLiteral(KIVOD_PATH));
    const QCommandLineOption bareServer(QStringLiteral("bare-server"), QStringLiteral("The bare server program."),
                                        QStringLiteral("path"), QStringLiteral(BARE_SERVER_PATH));
    const QCommandLineOption workDirectory = bench::workDirectoryOption(QStringLiteral("the daemon's tree is"));
    const QCommandLineOption calls(QStringLiteral("calls"),
                                   QStringLiteral("Calls between the two memory readings (default 1000000)."),
                                   QStringLiteral("count"), QStringLiteral("1000000"));
    const QCommandLineOption rounds = bench::roundsOption(QStringLiteral("daemon and bare server"));
    const QCommandLineOption duration(QStringLiteral("duration-ms"),
                                      QStringLiteral("Length of one measurement (default 1000)."),
                                      QStringLiteral("ms"), QStringLiteral("1000"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("The daemon's RPC port (default: a free one)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption against(QStringLiteral("against-kivod"),
                                     QStringLiteral("Another kivod program (another commit's build) measured in "
                                                    "the same rounds."),
                                     QStringLiteral("path"));
    const QCommandLineOption againstName(QStringLiteral("against-name"),
                                         QStringLiteral("What the other program's lines call it (default: other)."),
                                         QStringLiteral("name"), QStringLiteral("other"));
    const QCommandLineOption methods(QStringLiteral("methods"),
                                     QStringLiteral("Comma-separated methods to measure (default: all), e.g. "
                                                    "to profile one of them."),
                                     QStringLiteral("names"));
    parser.addOptions({kivod, bareServer, workDirectory, calls, rounds, duration, port, against, againstName, methods});
    parser.process(app);

    bool ok = true;
    bool valid = false;
    options.kivod = parser.value(kivod);
    options.bareServer = parser.value(bareServer);
    options.againstKivod = parser.value(against);
    options.againstName = parser.value(againstName);
    options.workDirectory = parser.value(workDirectory);
    options.memoryCalls = parser.value(calls).toULongLong(&valid);
    ok = ok && valid;
    options.rounds = parser.value(rounds).toInt(&valid);
    ok = ok && valid && options.rounds >= 1;
    options.durationMs = parser.value(duration).toInt(&valid);
    ok = ok && valid && options.durationMs >= 10;
    options.port = parser.value(port).toInt(&valid);
    ok = ok && valid && options.port >= 0 && options.port < 65536;
    const QStringList wanted = parser.value(methods).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (RpcMethod method : kMethods) {
        if (wanted.isEmpty() || wanted.contains(QLatin1String(methodName(method))))
            options.methods.push_back(method);
    }
    for (const QString &name : wanted) {
        const bool known = std::any_of(std::begin(kMethods), std::end(kMethods), [&](RpcMethod method) {
            return name == QLatin1String(methodName(method));
        });
        if (!known) {
            std::fprintf(stderr, "rpc: unknown method %s\n", qPrintable(name));
            ok = false;
        }
    }
    if (!ok)
        std::fprintf(stderr, "rpc: invalid option value\n");
    return ok;
}

// What the daemon answers, checked against the seed: figures of a store
// that was not read as meant would measure something else.
bool captureAnswers(int port, const StoreSeed &seed, BareAnswers &answers)
{
    try {
        RpcClient client(port);
        client.service().getInfo(answers.info);
        client.service().nextVideo(answers.video);
        answers.errors = client.service().getAllErrors();
        std::vector<kivara::Content> active;
        client.service().activeContent(active);
        const bool seeded = answers.info.productCode == seed.productCode.toStdString()
                            && int(answers.info.properties.size()) == seed.propertyCount
                            && int(answers.info.vendorLogos.size()) == seed.logoCount
                            && int(active.size()) == seed.contentCount && !answers.video.source.empty();
        std::printf("rpc store product=%s properties=%zu logos=%zu videos=%zu errors=%d\n",
                    answers.info.productCode.c_str(), answers.info.properties.size(),
                    answers.info.vendorLogos.size(), active.size(), answers.errors);
        if (!seeded)
            std::fprintf(stderr, "rpc: the daemon does not serve the seeded store\n");
        return seeded;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rpc: first calls to the daemon failed: %s\n", e.what());
        return false;
    }
}

// The bare server in a process of its own on the answers, listening on the
// port once this returns true.
bool startBareServer(ChildProcess &process, const Options &options, const QString &root,
                     const BareAnswers &answers, int port)
{
    const std::string answersFile = (root + QStringLiteral("/bare-answers.bin")).toStdString();
    if (!writeBareAnswers(answers, answersFile))
        return false;
    if (!process.start(options.bareServer.toStdString(), {std::to_string(port), answersFile}, {},
                       (root + QStringLiteral("/bare.out")).toStdString())) {
        std::fprintf(stderr, "rpc: cannot start %s\n", qPrintable(options.bareServer));
        return false;
    }
    if (bench::waitUntilListening(process, port, kBareStartTimeoutMs))
        return true;
    if (!process.running()) {
        std::fprintf(stderr, "rpc: the bare server ended at start with exit code %d (see %s/bare.out)\n",
                     process.exitCode(), qPrintable(root));
        return false;
    }
    std::fprintf(stderr, "rpc: the bare server did not listen within %d ms\n", kBareStartTimeoutMs);
    process.stop();
    return false;
}

struct Figures
{
    std::vector<double> callsPerSecond; // one per round
    std::vector<double> latenciesUs;    // of every round
    uint64_t failures = 0;
    // CPU time the server used for the calls of every round: what a call
    // costs the machine, however busy it is with other work.
    double cpuSeconds = 0;
    uint64_t calls = 0;

    double cpuUsPerCall() const { return calls ? cpuSeconds * 1e6 / double(calls) : 0; }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!parseOptions(app, options))
        return 2;

    const bench::WorkDirectory work(options.workDirectory, QStringLiteral("rpc"));
    const QString root = work.path();
    if (!QDir().mkpath(root)) {
        std::fprintf(stderr, "rpc: cannot make %s\n", qPrintable(root));
        return 1;
    }

    const StoreSeed seed;
    KivodDaemon daemon(options.kivod, root);
    if (!seedStore(daemon.dataHome(), daemon.configHome(), seed))
        return 1;
    const int wantedPort = options.port ? options.port : bench::unusedLoopbackPort();
    if (!daemon.start(wantedPort))
        return 1;
    if (daemon.port() != wantedPort)
        std::printf("rpc note: kivod ignores KIVOD_RPC_PORT and serves port %d\n", daemon.port());

    BareAnswers answers;
    if (!captureAnswers(daemon.port(), seed, answers)) {
        daemon.stop();
        return 1;
    }

    // The other build on a store of its own, seeded the same way.
    std::unique_ptr<KivodDaemon> against;
    if (!options.againstKivod.isEmpty()) {
        against = std::make_unique<KivodDaemon>(options.againstKivod, root + QStringLiteral("/against"));
        BareAnswers againstAnswers;
        const bool started = seedStore(against->dataHome(), against->configHome(), seed)
                && against->start(bench::unusedLoopbackPort());
        const bool apart = started && against->port() != daemon.port();
        if (started && !apart)
            std::fprintf(stderr, "rpc: the other kivod serves the same port as this one\n");
        if (!apart || !captureAnswers(against->port(), seed, againstAnswers)) {
            against->stop();
            daemon.stop();
            return 1;
        }
    }

    const int barePort = bench::unusedLoopbackPort();
    ChildProcess bare;
    if (!startBareServer(bare, options, root, answers, barePort)) {
        if (against)
            against->stop();
        daemon.stop();
        return 1;
    }

    // The servers that take turns: this daemon, the bare server, the other
    // daemon.
    struct Server
    {
        int port;
        std::function<double()> cpuSeconds;
    };
    std::vector<Server> servers = {{daemon.port(), [&] { return daemon.cpuSeconds(); }},
                                   {barePort, [&] { return bare.cpuSeconds(); }}};
    enum
    {
        kThisDaemon,
        kBare,
        kAgainst,
    };
    if (against)
        servers.push_back({against->port(), [&] { return against->cpuSeconds(); }});

    // The first calls of each kind pay for caches, lazily made connections
    // and playlists; they stay out of the figures.
    for (const Server &server : servers) {
        for (RpcMethod method : options.methods)
            runLoad(server.port, method, 4, kWarmUpMs, kMaxCallsPerMeasurement);
    }

    // (method, threads, server) -> figures. Rounds rotate which server goes
    // first, so that a slow phase of the machine falls on all of them.
    const int serverCount = int(servers.size());
    std::map<std::tuple<int, int, int>, Figures> figures;
    for (int round = 0; round < options.rounds; ++round) {
        for (int threads : kThreadCounts) {
            for (RpcMethod method : options.methods) {
                for (int turn = 0; turn < serverCount; ++turn) {
                    const int index = (round + turn) % serverCount;
                    const Server &server = servers[size_t(index)];
                    const double cpuBefore = server.cpuSeconds();
                    LoadResult result = runLoad(server.port, method, threads, options.durationMs,
                                                kMaxCallsPerMeasurement);
                    Figures &f = figures[{int(method), threads, index}];
                    f.cpuSeconds += server.cpuSeconds() - cpuBefore;
                    f.calls += result.calls;
                    f.callsPerSecond.push_back(result.callsPerSecond());
                    f.latenciesUs.insert(f.latenciesUs.end(), result.latenciesUs.begin(), result.latenciesUs.end());
                    f.failures += result.failures;
                }
            }
        }
    }

    std::printf("rpc rounds=%d duration_ms=%d (calls/s: median of the rounds; latencies: all calls)\n",
                options.rounds, options.durationMs);
    const auto printFigures = [&](Figures &d, Figures &b) {
        const double daemonRate = bench::median(d.callsPerSecond);
        const double bareRate = bench::median(b.callsPerSecond);
        std::printf(" daemon=%.0f/s bare=%.0f/s ratio=%.3f daemon_p50=%.1fus "
                    "daemon_p99=%.1fus bare_p50=%.1fus bare_p99=%.1fus daemon_cpu=%.1fus/call bare_cpu=%.1fus/call",
                    daemonRate, bareRate, bareRate > 0 ? daemonRate / bareRate : 0, percentile(d.latenciesUs, 50),
                    percentile(d.latenciesUs, 99), percentile(b.latenciesUs, 50), percentile(b.latenciesUs, 99),
                    d.cpuUsPerCall(), b.cpuUsPerCall());
        if (d.failures || b.failures)
            std::printf(" failures=%llu/%llu", (unsigned long long)d.failures, (unsigned long long)b.failures);
    };
    for (int threads : kThreadCounts) {
        for (RpcMethod method : options.methods) {
            Figures &d = figures[{int(method), threads, kThisDaemon}];
            Figures &b = figures[{int(method), threads, kBare}];
            std::printf("rpc %s threads=%d", methodName(method), threads);
            printFigures(d, b);
            if (against) {
                Figures &a = figures[{int(method), threads, kAgainst}];
                const double againstRate = bench::median(a.callsPerSecond);
                std::printf(" against=%.0f/s vs_against=%.3f\nrpc %s threads=%d tree=%s", againstRate,
                            againstRate > 0 ? bench::median(d.callsPerSecond) / againstRate : 0, methodName(method),
                            threads, qPrintable(options.againstName));
                printFigures(a, b);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }

    // Memory after the warm-up and the rounds, then after the many calls:
    // growth here is memory the daemon keeps per call.
    const long before = daemon.rssAnonKb();
    const LoadResult many = runMixedCalls(daemon.port(), 4, options.memoryCalls);
    const long after = daemon.rssAnonKb();
    std::printf("rpc memory calls=%llu threads=4 methods=getInfo,getAllErrors,heartbeat,nextVideo "
                "rss_anon_before=%ldkB rss_anon_after=%ldkB growth=%ldkB seconds=%.1f failures=%llu\n",
                (unsigned long long)many.calls, before, after, after - before, many.seconds,
                (unsigned long long)many.failures);

    bare.stop();
    const int againstExitCode = against ? against->stop() : 0;
    if (againstExitCode != 0)
        std::fprintf(stderr, "rpc: the other kivod ended with exit code %d\n", againstExitCode);
    if (bare.exitCode() != 0)
        std::fprintf(stderr, "rpc: the bare server ended with exit code %d\n", bare.exitCode());
    const int exitCode = daemon.stop();
    if (exitCode != 0) {
        std::fprintf(stderr, "rpc: kivod ended with exit code %d\n", exitCode);
        return 1;
    }
    return many.failures ? 1 : 0;
}
