// An update run that fetches nothing: the server's answer names videos that
// are all stored already, so the run checks each stored file's MD5 and
// refreshes the rotation. Measured once with no video at all and once with
// the stored videos (1 GiB by default), against `md5sum` of the same files,
// in alternating rounds. The run is the daemon's: an Updater on a thread of
// its own over a real store in the work directory, nginx on 127.0.0.1
// answering the screen request.
//
// Prints:
//   selection empty_run videos=0 seconds=<s>
//   selection stored_run videos=<n> size=<MiB>MiB rounds=<r> seconds=<s> hash=<MiB/s> md5sum=<MiB/s> ratio=<hash/md5sum>
//
// The hashing rate is the stored videos' size over the time the run took
// beyond the empty one; the files stay in the page cache between rounds, as
// they do for md5sum.

#include "bench/support/childprocess.h"
#include "bench/support/drivers.h"
#include "bench/support/screenanswer.h"
#include "bench/support/loopback.h"
#include "bench/support/nginx.h"
#include "bench/support/updaterrun.h"
#include "syncmodel/updateslot.h"
#include "serversync/updater.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using bench::kScreenCode;
using bench::screenAnswer;

struct Options
{
    QString workDirectory;
    QString nginx;
    QString md5sum;
    int sizeMib = 1024;
    int videos = 8;
    int rounds = 3;
};

bool parseOptions(const QCoreApplication &app, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Update run over stored videos against md5sum"));
    parser.addHelpOption();
    const QCommandLineOption workDirectory =
        bench::workDirectoryOption(QStringLiteral("the store, its videos and nginx's files are"));
    const QCommandLineOption nginx = bench::nginxOption();
    const QCommandLineOption size(QStringLiteral("size-mib"),
                                  QStringLiteral("Size of all stored videos together (default 1024)."),
                                  QStringLiteral("MiB"), QStringLiteral("1024"));
    const QCommandLineOption videos(QStringLiteral("videos"), QStringLiteral("Number of stored videos (default 8)."),
                                    QStringLiteral("count"), QStringLiteral("8"));
    const QCommandLineOption rounds = bench::roundsOption(QStringLiteral("the run and md5sum"));
    parser.addOptions({workDirectory, nginx, size, videos, rounds});
    parser.process(app);

    bool valid = false;
    options.workDirectory = parser.value(workDirectory);
    options.nginx = parser.isSet(nginx) ? parser.value(nginx) : bench::findNginx();
    options.md5sum = QStandardPaths::findExecutable(QStringLiteral("md5sum"));
    options.sizeMib = parser.value(size).toInt(&valid);
    bool ok = valid;
    options.videos = parser.value(videos).toInt(&valid);
    ok = ok && valid && options.videos >= 1 && options.videos <= 64 && options.sizeMib >= options.videos
         && options.sizeMib <= 16384;
    options.rounds = parser.value(rounds).toInt(&valid);
    ok = ok && valid && options.rounds >= 1;
    if (!ok)
        std::fprintf(stderr, "selection: invalid option value\n");
    return ok;
}

QJsonObject videoJson(int id, const QString &md5)
{
    // The link is never fetched: the file is stored.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("links"), QJsonArray{QStringLiteral("http://127.0.0.1:9/%1.m4v").arg(id)}},
                       {QStringLiteral("checksum"), md5},
                       {QStringLiteral("type"), 0},
                       {QStringLiteral("playorder"), id},
                       {QStringLiteral("start"), QStringLiteral("2000-01-01T00:00:00")},
                       {QStringLiteral("end"), QStringLiteral("2099-12-31T00:00:00")},
                       {QStringLiteral("name"), QStringLiteral("video %1").arg(id)}};
}

// nginx answers the screen request of each of the two screens.
QString apiLocations(const QByteArray &emptyAnswer, const QByteArray &storedAnswer)
{
    const QString location = QStringLiteral("    location = /api/v4/screen/%1 {\n"
                                            "      default_type application/json;\n"
                                            "      return 200 '%2';\n"
                                            "    }\n");
    return location.arg(QLatin1String(kScreenCode) + QStringLiteral("-EMPTY"), QString::fromUtf8(emptyAnswer))
           + location.arg(QLatin1String(kScreenCode) + QStringLiteral("-STORED"), QString::fromUtf8(storedAnswer));
}

// One full run of the screen; its seconds, or -1 when it did not finish
// without a download.
double timedRun(DataManager &store, const QString &screenCode)
{
    store.setScreenCode(screenCode);
    store.saveUpdateSchedule({UpdateSlot(QDateTime::currentDateTime().addSecs(3600), UpdateSlot::Full, 1, -1)});
    {
        QSettings settings;
        settings.setValue(QStringLiteral("debugReloadUpdateSlot"), true);
        settings.sync();
    }
    const auto start = Clock::now();
    const QString outcome = bench::runUpdateOnce();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (outcome != QLatin1String("finished") || (store.getAllErrors() & kivara::Errors::DOWNLOAD_FROM_SERVER)) {
        std::fprintf(stderr, "selection: the run ended %s\n", qPrintable(outcome));
        return -1;
    }
    return seconds;
}

double timedMd5sum(const Options &options, const QStringList &files, const QString &output)
{
    std::vector<std::string> arguments;
    for (const QString &file : files)
        arguments.push_back(file.toStdString());
    ChildProcess md5sum;
    const auto start = Clock::now();
    if (!md5sum.start(options.md5sum.toStdString(), arguments, {}, output.toStdString()) || md5sum.wait() != 0) {
        std::fprintf(stderr, "selection: md5sum failed\n");
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void dropChatter(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "selection: %s\n", qPrintable(text));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    Options options;
    if (!parseOptions(app, options))
        return 2;
    if (options.nginx.isEmpty() || options.md5sum.isEmpty()) {
        std::fprintf(stderr, "selection: needs nginx (bench/run installs nginx-light) and md5sum\n");
        return 1;
    }

    const bench::WorkDirectory work(options.workDirectory, QStringLiteral("selection"));
    const QString root = work.path();
    const QString dataHome = root + QStringLiteral("/data");
    const QString configHome = root + QStringLiteral("/config");
    for (const QString &path : {dataHome + QStringLiteral("/Content"), configHome, root + QStringLiteral("/fs"),
                                root + QStringLiteral("/home"), root + QStringLiteral("/www")})
        QDir().mkpath(path);

    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    qputenv("KIVOD_ROOT", QFile::encodeName(root + QStringLiteral("/fs")));
    qputenv("HOME", QFile::encodeName(root + QStringLiteral("/home")));
    qputenv("KIVOD_CONNECTIVITY", "test");
    QCoreApplication::setOrganizationName(QStringLiteral("Halvorn Lab"));
    QCoreApplication::setApplicationName(QStringLiteral("Kivara Service"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome);

    // The stored videos, written where the store keeps them.
    const int64_t videoSize = int64_t(options.sizeMib) * 1024 * 1024 / options.videos / (1024 * 1024) * 1024 * 1024;
    QJsonArray content;
    QStringList files;
    for (int id = 1; id <= options.videos; ++id) {
        const QString path = dataHome + QStringLiteral("/Content/%1.m4v").arg(id);
        QString md5;
        if (!bench::writeRandomFile(path, videoSize, &md5)) {
            std::fprintf(stderr, "selection: cannot write %s\n", qPrintable(path));
            return 1;
        }
        content.append(videoJson(id, md5));
        files.append(path);
    }

    const int port = bench::unusedLoopbackPort();
    bench::Nginx nginx(options.nginx, root + QStringLiteral("/nginx"));
    if (!nginx.start(root + QStringLiteral("/www"), port, apiLocations(screenAnswer(QJsonArray()), screenAnswer(content))))
        return 1;

    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(dataHome + QStringLiteral("/data.sqlite"));
        if (!db.open() || !run_migrations(db)) {
            std::fprintf(stderr, "selection: cannot open the store\n");
            return 1;
        }
    }
    {
        QSettings settings;
        settings.setValue(QStringLiteral("apiRoot"), QStringLiteral("http://127.0.0.1:%1/api/v4").arg(port));
        settings.setValue(QStringLiteral("apiToken"), QStringLiteral("bench"));
        settings.sync();
    }
    DataManager store;
    store.setProductCode(QStringLiteral("42"));
    store.setShowcaseCode(QStringLiteral("17"));
    // A main computer keeps the files of a list it no longer plays for the
    // other screens: the empty screen's runs leave the stored videos in
    // place, where any other screen would remove them as unused.
    store.setMainComputer(true);
    Updater::setItemPause(0);

    const QString emptyScreen = QLatin1String(kScreenCode) + QStringLiteral("-EMPTY");
    const QString storedScreen = QLatin1String(kScreenCode) + QStringLiteral("-STORED");
    // The first run of the stored screen writes the rows; the rounds find
    // them all in place, as a device's later runs do.
    int failures = timedRun(store, storedScreen) < 0 ? 1 : 0;

    std::vector<double> emptyRuns, storedRuns, md5sumRuns;
    for (int round = 0; round < options.rounds && failures == 0; ++round) {
        const double empty = timedRun(store, emptyScreen);
        const double stored = timedRun(store, storedScreen);
        const double md5sum = timedMd5sum(options, files, root + QStringLiteral("/md5sum.out"));
        if (empty < 0 || stored < 0 || md5sum < 0) {
            ++failures;
            break;
        }
        emptyRuns.push_back(empty);
        storedRuns.push_back(stored);
        md5sumRuns.push_back(md5sum);
    }
    nginx.stop();
    for (const QString &file : files)
        QFile::remove(file);
    if (failures)
        return 1;

    const double mib = double(videoSize) * options.videos / (1024.0 * 1024.0);
    const double empty = bench::median(emptyRuns);
    const double stored = bench::median(storedRuns);
    const double hashing = stored > empty ? mib / (stored - empty) : 0;
    const double md5sumRate = mib / bench::median(md5sumRuns);
    std::printf("selection empty_run videos=0 seconds=%.3f\n", empty);
    std::printf("selection stored_run videos=%d size=%.0fMiB rounds=%d seconds=%.3f hash=%.0fMiB/s "
                "md5sum=%.0fMiB/s ratio=%.3f\n",
                options.videos, mib, options.rounds, stored, hashing, md5sumRate,
                md5sumRate > 0 ? hashing / md5sumRate : 0);
    std::fflush(stdout);
    return 0;
}
