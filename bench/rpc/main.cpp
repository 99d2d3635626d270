// The daemon's RPC service against a bare Thrift server of the same schema
// and the same server set-up: calls per second and latency of the player's
// frequent calls, and the daemon's anonymous memory over many calls.
//
// Prints one line per figure:
//   rpc <method> threads=<n> daemon=<calls>/s bare=<calls>/s ratio=<daemon/bare>
//       daemon_p50=<us> daemon_p99=<us> bare_p50=<us> bare_p99=<us>
//   rpc memory calls=<n> ... rss_anon_before=<kB> rss_anon_after=<kB>

#include "bench/rpc/bareserver.h"
#include "bench/rpc/kivoddaemon.h"
#include "bench/rpc/rpcload.h"
#include "bench/rpc/storeseed.h"
#include "bench/support/drivers.h"
#include "bench/support/loopback.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <cstdio>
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

struct Options
{
    QString kivod;
    QString workDirectory;
    uint64_t memoryCalls = 1000000;
    int rounds = 3;
    int durationMs = 1000;
    int port = 0;
};

bool parseOptions(const QCoreApplication &app, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("kivod RPC service against a bare Thrift server"));
    parser.addHelpOption();
    const QCommandLineOption kivod(QStringLiteral("kivod"), QStringLiteral("The kivod program."),
                                   QStringLiteral("path"), QStringLiteral(KIVOD_PATH));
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
    parser.addOptions({kivod, workDirectory, calls, rounds, duration, port});
    parser.process(app);

    bool ok = true;
    bool valid = false;
    options.kivod = parser.value(kivod);
    options.workDirectory = parser.value(workDirectory);
    options.memoryCalls = parser.value(calls).toULongLong(&valid);
    ok = ok && valid;
    options.rounds = parser.value(rounds).toInt(&valid);
    ok = ok && valid && options.rounds >= 1;
    options.durationMs = parser.value(duration).toInt(&valid);
    ok = ok && valid && options.durationMs >= 10;
    options.port = parser.value(port).toInt(&valid);
    ok = ok && valid && options.port >= 0 && options.port < 65536;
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

struct Figures
{
    std::vector<double> callsPerSecond; // one per round
    std::vector<double> latenciesUs;    // of every round
    uint64_t failures = 0;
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
    const int barePort = bench::unusedLoopbackPort();
    BareServer bare(answers);
    if (!bare.start(barePort)) {
        daemon.stop();
        return 1;
    }

    // The first calls of each kind pay for caches, lazily made connections
    // and playlists; they stay out of the figures.
    for (int port : {daemon.port(), barePort}) {
        for (RpcMethod method : kMethods)
            runLoad(port, method, 4, kWarmUpMs, kMaxCallsPerMeasurement);
    }

    // (method, threads, daemon?) -> figures. Rounds alternate which server
    // goes first, so that a slow phase of the machine falls on both.
    std::map<std::tuple<int, int, bool>, Figures> figures;
    for (int round = 0; round < options.rounds; ++round) {
        for (int threads : kThreadCounts) {
            for (RpcMethod method : kMethods) {
                for (int turn = 0; turn < 2; ++turn) {
                    const bool isDaemon = (round + turn) % 2 == 0;
                    LoadResult result = runLoad(isDaemon ? daemon.port() : barePort, method, threads,
                                                options.durationMs, kMaxCallsPerMeasurement);
                    Figures &f = figures[{int(method), threads, isDaemon}];
                    f.callsPerSecond.push_back(result.callsPerSecond());
                    f.latenciesUs.insert(f.latenciesUs.end(), result.latenciesUs.begin(), result.latenciesUs.end());
                    f.failures += result.failures;
                }
            }
        }
    }

    std::printf("rpc rounds=%d duration_ms=%d (calls/s: median of the rounds; latencies: all calls)\n",
                options.rounds, options.durationMs);
    for (int threads : kThreadCounts) {
        for (RpcMethod method : kMethods) {
            Figures &d = figures[{int(method), threads, true}];
            Figures &b = figures[{int(method), threads, false}];
            const double daemonRate = bench::median(d.callsPerSecond);
            const double bareRate = bench::median(b.callsPerSecond);
            std::printf("rpc %s threads=%d daemon=%.0f/s bare=%.0f/s ratio=%.3f daemon_p50=%.1fus "
                        "daemon_p99=%.1fus bare_p50=%.1fus bare_p99=%.1fus",
                        methodName(method), threads, daemonRate, bareRate, bareRate > 0 ? daemonRate / bareRate : 0,
                        percentile(d.latenciesUs, 50), percentile(d.latenciesUs, 99), percentile(b.latenciesUs, 50),
                        percentile(b.latenciesUs, 99));
            if (d.failures || b.failures)
                std::printf(" failures=%llu/%llu", (unsigned long long)d.failures, (unsigned long long)b.failures);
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
    const int exitCode = daemon.stop();
    if (exitCode != 0) {
        std::fprintf(stderr, "rpc: kivod ended with exit code %d\n", exitCode);
        return 1;
    }
    return many.failures ? 1 : 0;
}
