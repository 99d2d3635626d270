// An update run that downloads one large content file from nginx on
// 127.0.0.1 — HEAD, GET into its ".part" file, MD5 check, stored by the
// store, reported to the server — against `curl -o` of the same URL followed
// by `md5sum` of the file, in alternating rounds. The run is the daemon's:
// an Updater on a thread of its own over a real store in the work directory,
// nginx answering the screen request and the download report as well.
//
// Prints:
//   download verify size=256MiB rounds=3 kivod=<MiB/s> curl+md5sum=<MiB/s> ratio=<kivod/curl>
//   download memory size=256MiB idle_anon=<MiB> peak_anon_above_idle=<MiB>
//
// The run's time is that of the whole run, from run() to finished(): the
// screen request, the store's writes and the report included, without the
// pause before each item (set to 0 here). The memory figure is the highest
// RssAnon of this process, sampled every millisecond during the runs, above
// its RssAnon before the first run.

#include "bench/support/childprocess.h"
#include "bench/support/drivers.h"
#include "bench/support/loopback.h"
#include "bench/support/memorysampler.h"
#include "bench/support/nginx.h"
#include "bench/support/screenanswer.h"
#include "bench/support/updaterrun.h"
#include "common/settings/settingsfile.h"
#include "serversync/updater.h"
#include "store/datamanager.h"
#include "store/migrations.h"
#include "syncmodel/updateslot.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using bench::kScreenCode;
const char kServedName[] = "bench.m4v";
constexpr int kContentId = 1;

struct Options
{
    QString workDirectory;
    QString nginx;
    QString curl;
    QString md5sum;
    int sizeMib = 256;
    int rounds = 3;
};

bool parseOptions(const QCoreApplication &app, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Update run download against curl and md5sum"));
    parser.addHelpOption();
    const QCommandLineOption workDirectory =
        bench::workDirectoryOption(QStringLiteral("the store, the served file and nginx's files are"));
    const QCommandLineOption nginx = bench::nginxOption();
    const QCommandLineOption size(QStringLiteral("size-mib"), QStringLiteral("Size of the file (default 256)."),
                                  QStringLiteral("MiB"), QStringLiteral("256"));
    const QCommandLineOption rounds = bench::roundsOption(QStringLiteral("both"));
    parser.addOptions({workDirectory, nginx, size, rounds});
    parser.process(app);

    bool valid = false;
    options.workDirectory = parser.value(workDirectory);
    options.nginx = parser.isSet(nginx) ? parser.value(nginx) : bench::findNginx();
    options.curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    options.md5sum = QStandardPaths::findExecutable(QStringLiteral("md5sum"));
    options.sizeMib = parser.value(size).toInt(&valid);
    bool ok = valid && options.sizeMib >= 1 && options.sizeMib <= 4096;
    options.rounds = parser.value(rounds).toInt(&valid);
    ok = ok && valid && options.rounds >= 1;
    if (!ok)
        std::fprintf(stderr, "download: invalid option value\n");
    return ok;
}

// The screen answer: one video with the served file as its only link.
QByteArray screenAnswer(const QString &link, const QString &md5)
{
    const QJsonObject content{{QStringLiteral("id"), kContentId},
                              {QStringLiteral("links"), QJsonArray{link}},
                              {QStringLiteral("checksum"), md5},
                              {QStringLiteral("type"), 0},
                              {QStringLiteral("playorder"), 1},
                              {QStringLiteral("name"), QStringLiteral("bench")}};
    return bench::screenAnswer(QJsonArray{content});
}

// nginx answers the two API requests of the run with fixed texts.
QString apiLocations(const QByteArray &answer)
{
    return QStringLiteral("    location = /api/v4/screen/%1 {\n"
                          "      default_type application/json;\n"
                          "      return 200 '%2';\n"
                          "    }\n"
                          "    location /api/v4/content/ {\n"
                          "      default_type application/json;\n"
                          "      return 200 '{\"status\": \"noted\"}';\n"
                          "    }\n")
        .arg(QLatin1String(kScreenCode), QString::fromUtf8(answer));
}

void scheduleFullRun(DataManager &store)
{
    store.saveUpdateSchedule({UpdateSlot(QDateTime::currentDateTime().addSecs(3600), UpdateSlot::Full, 1, -1)});
    SettingsFile().save({{QStringLiteral("debugReloadUpdateSlot"), true}});
}

// curl's download and md5sum's check of it, one after the other; the
// digest md5sum printed, empty on a failure.
QString curlAndMd5sum(const Options &options, const QString &url, const QString &target, const QString &output)
{
    ChildProcess curl;
    if (!curl.start(options.curl.toStdString(), {"-s", "-S", "-o", target.toStdString(), url.toStdString()}, {},
                    output.toStdString())
        || curl.wait() != 0)
        return QString();
    QFile::remove(output + QStringLiteral(".md5"));
    ChildProcess md5sum;
    if (!md5sum.start(options.md5sum.toStdString(), {target.toStdString()}, {},
                      (output + QStringLiteral(".md5")).toStdString())
        || md5sum.wait() != 0)
        return QString();
    QFile printed(output + QStringLiteral(".md5"));
    if (!printed.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(printed.readAll()).section(QLatin1Char(' '), 0, 0);
}

// The run's messages would go to its log; only its errors belong on the
// benchmark's output (the bare answer makes the readers warn of what it
// leaves out).
void dropChatter(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "download: %s\n", qPrintable(text));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    Options options;
    if (!parseOptions(app, options))
        return 2;
    if (options.nginx.isEmpty() || options.curl.isEmpty() || options.md5sum.isEmpty()) {
        std::fprintf(stderr, "download: needs nginx (bench/run installs nginx-light), curl and md5sum\n");
        return 1;
    }

    const bench::WorkDirectory work(options.workDirectory, QStringLiteral("download"));
    const QString root = work.path();
    const QString dataHome = root + QStringLiteral("/data");
    const QString configHome = root + QStringLiteral("/config");
    const QString served = root + QStringLiteral("/www");
    for (const QString &path : {dataHome, configHome, root + QStringLiteral("/fs"), root + QStringLiteral("/home"),
                                served + QStringLiteral("/files"), root + QStringLiteral("/curl")})
        QDir().mkpath(path);

    // The daemon's surroundings, all in the work directory.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    qputenv("KIVOD_ROOT", QFile::encodeName(root + QStringLiteral("/fs")));
    qputenv("HOME", QFile::encodeName(root + QStringLiteral("/home")));
    qputenv("KIVOD_CONNECTIVITY", "test");
    QCoreApplication::setOrganizationName(QStringLiteral("Halvorn Lab"));
    QCoreApplication::setApplicationName(QStringLiteral("Kivara Service"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome);

    const int64_t size = int64_t(options.sizeMib) * 1024 * 1024;
    QString md5;
    const QString servedFile = served + QStringLiteral("/files/") + QLatin1String(kServedName);
    if (!bench::writeRandomFile(servedFile, size, &md5)) {
        std::fprintf(stderr, "download: cannot write %s\n", qPrintable(servedFile));
        return 1;
    }

    const int port = bench::unusedLoopbackPort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/files/%2").arg(port).arg(QLatin1String(kServedName));
    bench::Nginx nginx(options.nginx, root + QStringLiteral("/nginx"));
    if (!nginx.start(served, port, apiLocations(screenAnswer(url, md5))))
        return 1;

    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(dataHome + QStringLiteral("/data.sqlite"));
        if (!db.open() || !run_migrations(db)) {
            std::fprintf(stderr, "download: cannot open the store\n");
            return 1;
        }
    }
    {
        // Through the daemon's own settings, which hold the file in memory.
        SettingsFile().save({{QStringLiteral("apiRoot"), QStringLiteral("http://127.0.0.1:%1/api/v4").arg(port)},
                             {QStringLiteral("apiToken"), QStringLiteral("bench")}});
    }
    DataManager store;
    store.setProductCode(QStringLiteral("42"));
    store.setShowcaseCode(QStringLiteral("17"));
    store.setScreenCode(QLatin1String(kScreenCode));
    store.setMainComputer(false);
    Updater::setItemPause(0);

    kivara::Content item;
    item.id = kContentId;
    item.type = kivara::ContentType::VIDEO;
    const QString stored = store.generateContentFileName(item);
    const QString curlTarget = root + QStringLiteral("/curl/") + QLatin1String(kServedName);
    const QString curlOutput = root + QStringLiteral("/curl/output");

    std::vector<double> daemonRates;
    std::vector<double> curlRates;
    const double mib = double(size) / (1024.0 * 1024.0);
    const long idleKb = bench::ownStatusKb("RssAnon");
    long peakKb = idleKb;
    int failures = 0;
    for (int round = 0; round < options.rounds && failures == 0; ++round) {
        for (int turn = 0; turn < 2 && failures == 0; ++turn) {
            const bool isDaemon = (round + turn) % 2 == 0;
            if (isDaemon) {
                // The file goes, so that the run downloads it again.
                QFile::remove(stored);
                scheduleFullRun(store);
                bench::AnonymousMemorySampler sampler;
                const auto start = Clock::now();
                const QString outcome = bench::runUpdateOnce();
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                peakKb = std::max(peakKb, sampler.stop());
                if (outcome != QLatin1String("finished") || QFileInfo(stored).size() != size
                    || (store.getAllErrors() & kivara::Errors::DOWNLOAD_FROM_SERVER)) {
                    std::fprintf(stderr, "download: the run ended %s without the file\n", qPrintable(outcome));
                    ++failures;
                    continue;
                }
                daemonRates.push_back(mib / seconds);
            } else {
                QFile::remove(curlTarget);
                const auto start = Clock::now();
                const QString digest = curlAndMd5sum(options, url, curlTarget, curlOutput);
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                if (digest != md5) {
                    std::fprintf(stderr, "download: curl and md5sum failed (%s)\n", qPrintable(digest));
                    ++failures;
                    continue;
                }
                curlRates.push_back(mib / seconds);
            }
        }
    }
    // The stored file is the served one: checked once, outside the rounds.
    if (failures == 0) {
        item.checksum = md5.toStdString();
        item.links = {url.toStdString()};
        if (!store.hasContent(item, DataManager::SelfUsed)) {
            std::fprintf(stderr, "download: the stored file is not the served one\n");
            ++failures;
        }
    }
    nginx.stop();
    QFile::remove(curlTarget);
    QFile::remove(stored);
    if (failures)
        return 1;

    const double daemonRate = bench::median(daemonRates);
    const double curlRate = bench::median(curlRates);
    std::printf("download verify size=%dMiB rounds=%d kivod=%.0fMiB/s curl+md5sum=%.0fMiB/s ratio=%.3f\n",
                options.sizeMib, options.rounds, daemonRate, curlRate, curlRate > 0 ? daemonRate / curlRate : 0);
    std::printf("download memory size=%dMiB idle_anon=%.1fMiB peak_anon_above_idle=%.1fMiB\n", options.sizeMib,
                idleKb / 1024.0, (peakKb - idleKb) / 1024.0);
    std::fflush(stdout);
    return 0;
}
