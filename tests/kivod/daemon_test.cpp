// The real kivod program, run as a child process in a temporary tree, and
// its RPC service on 127.0.0.1 at a free port.
#include "tests/kivod/daemonrunner.h"
#include "tests/support/testfiles.h"
#include "store/migrations.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace {

const char kRunningVersion[] = "1.0.1909.24.2751ZQ";

TEST(Daemon, startsLogsAndAnswersFromAnEmptyStore)
{
    DaemonRunner daemon;
    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    ASSERT_TRUE(daemon.waitForLog(process, QStringLiteral("[INFO]\tserving")));

    // One log file for this start, in the data home, named after the
    // program and the day.
    const QStringList files = daemon.logFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^kivod__\\d{8}_00\\.log$")).match(files.first()).hasMatch())
            << files.first().toStdString();
    const QString log = daemon.logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO]\t\"Kivara Service\" \"1.0.1909.24.2751ZQ\" started")));
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO]\tserving")));

    RpcConnection connection = daemon.connect();
    kivara::KivoServiceClient &client = *connection.client;
    struct Answer
    {
        const char *method;
        std::function<void()> check;
    };
    const Answer answers[] = {
        {"getInfo", [&] {
             kivara::ProductInfo info;
             client.getInfo(info);
             EXPECT_EQ(info.takeawayState, kivara::TakeawayState::_NO_DATA);
             EXPECT_EQ(info.name, "");
             EXPECT_TRUE(info.content.empty());
         }},
        {"hasProductInfo", [&] { EXPECT_FALSE(client.hasProductInfo()); }},
        {"getAllErrors", [&] { EXPECT_EQ(client.getAllErrors(), 0); }},
        {"getGroup", [&] {
             kivara::Group group;
             client.getGroup(group);
             EXPECT_EQ(group.name, "");
             EXPECT_TRUE(group.products.empty());
         }},
        {"hasGroup", [&] { EXPECT_FALSE(client.hasGroup()); }},
        {"appUpdate", [&] {
             kivara::AppUpdate update;
             client.appUpdate(update);
             EXPECT_EQ(update.contentId, -1);
             EXPECT_EQ(update.source, "");
         }},
        {"getUpdateLogTail", [&] {
             for (int lines : {-1, 0, 10}) {
                 std::vector<std::string> tail;
                 client.getUpdateLogTail(tail, lines);
                 EXPECT_TRUE(tail.empty()) << lines;
             }
         }},
        {"getUpdateTriesCount", [&] { EXPECT_EQ(client.getUpdateTriesCount(), 0); }},
        {"isUpdating", [&] { EXPECT_FALSE(client.isUpdating()); }},
        {"hasSpecialVideos", [&] { EXPECT_FALSE(client.hasSpecialVideos()); }},
        {"nextVideo", [&] {
             kivara::Content content;
             client.nextVideo(content);
             EXPECT_EQ(content.id, 0);
             EXPECT_EQ(content.source, "");
         }},
        {"activeTemplate", [&] {
             std::string path = "unset";
             client.activeTemplate(path);
             EXPECT_EQ(path, "");
         }},
    };
    for (const Answer &answer : answers) {
        SCOPED_TRACE(answer.method);
        EXPECT_NO_THROW(answer.check());
    }

    EXPECT_EQ(daemon.terminate(process), 0);
}

// What the test holds while the daemon under test runs.
struct Surroundings
{
    std::unique_ptr<QTcpServer> portHolder;
    QProcess *first = nullptr;
    QByteArray database;
    QByteArray writeAheadLog;
};

struct ExitCase
{
    const char *name;
    std::function<void(DaemonRunner &, Surroundings &)> prepare;
    QStringList arguments;
    bool terminateOnceStarted;
    int expectedCode;
    // Fragments of the output and how often each must appear (0: never;
    // -1: at least once).
    std::vector<std::pair<QString, int>> output;
    std::function<void(DaemonRunner &, Surroundings &)> check;
};

int occurrences(const QString &text, const QString &fragment)
{
    return text.count(fragment);
}

// Each fragment appears in the output as often as asked (0: never; -1: at
// least once).
void expectOccurrences(const QString &output, const std::vector<std::pair<QString, int>> &expected)
{
    for (const auto &fragment : expected) {
        const int found = occurrences(output, fragment.first);
        if (fragment.second < 0)
            EXPECT_GT(found, 0) << fragment.first.toStdString() << "\n" << output.toStdString();
        else
            EXPECT_EQ(found, fragment.second) << fragment.first.toStdString() << "\n" << output.toStdString();
    }
}

TEST(Daemon, exitCodes)
{
    const ExitCase cases[] = {
        {"data home below a regular file",
         [](DaemonRunner &daemon, Surroundings &) {
             QFile blocker(daemon.root() + QStringLiteral("/blocker"));
             ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
             daemon.setDataHome(daemon.root() + QStringLiteral("/blocker/data"));
         },
         {}, false, 3,
         {{QStringLiteral("Could not create data path"), 1}, {QStringLiteral("\" started"), 0}},
         nullptr},
        {"database that is a directory",
         [](DaemonRunner &daemon, Surroundings &) {
             ASSERT_TRUE(QDir().mkpath(daemon.databasePath()));
         },
         {}, false, 2,
         {{QStringLiteral("Cannot run migrations on the database"), 3},
          {QStringLiteral("Migrating and/or recreating database failed"), 1},
          {QStringLiteral("serving"), 0}},
         [](DaemonRunner &daemon, Surroundings &) {
             // Nothing of the directory was removed or replaced.
             EXPECT_TRUE(QFileInfo(daemon.databasePath()).isDir());
         }},
        {"RPC port held by another socket",
         [](DaemonRunner &daemon, Surroundings &held) {
             held.portHolder = std::make_unique<QTcpServer>();
             ASSERT_TRUE(held.portHolder->listen(QHostAddress::LocalHost, daemon.rpcPort()))
                     << "the daemon's port is in use outside the test";
         },
         {}, false, 1,
         {{QStringLiteral("[ERROR]\tWTF"), 1}, {QStringLiteral("\" started"), 0}},
         [](DaemonRunner &daemon, Surroundings &) {
             // The log tells which port could not be listened on.
             const QString port = QStringLiteral("cannot listen on 127.0.0.1 port %1 - the daemon ends")
                                          .arg(daemon.rpcPort());
             EXPECT_TRUE(daemon.logText().contains(port)) << daemon.logText().toStdString();
         }},
        {"accept loop failing after the trial listen",
         [](DaemonRunner &daemon, Surroundings &) {
             daemon.setEnvironment(QStringLiteral("LD_PRELOAD"), QStringLiteral(FAILING_SECOND_LISTEN_PRELOAD));
         },
         {}, false, 1,
         {{QStringLiteral("[ERROR]\tWTF"), 1},
          {QStringLiteral("The RPC service has stopped, ending the daemon"), 1}},
         nullptr},
        {"unknown option", nullptr, {QStringLiteral("--no-such-option")}, false, 1,
         {{QStringLiteral("no-such-option"), -1}, {QStringLiteral("serving"), 0}},
         nullptr},
        {"second instance on the same data home",
         [](DaemonRunner &daemon, Surroundings &held) {
             // Nothing to record after the start line: the first instance
             // leaves its files alone from then on.
             daemon.setSetting(QStringLiteral("version"), QLatin1String(kRunningVersion));
             held.first = daemon.start();
             ASSERT_TRUE(daemon.waitForStarted(held.first));
             held.database = readFile(daemon.databasePath());
             held.writeAheadLog = readFile(daemon.databasePath() + QStringLiteral("-wal"));
         },
         {}, false, 1,
         {{QStringLiteral("Another kivod is running on the data path"), 1},
          {QStringLiteral("Running migration"), 0},
          {QStringLiteral("Cannot run migrations"), 0},
          {QStringLiteral("WTF"), 0}},
         [](DaemonRunner &daemon, Surroundings &held) {
             // The refusal names the daemon that holds the data home.
             const QString holder = QStringLiteral("Another kivod is running on the data path \"%1\" with process id %2")
                                            .arg(daemon.dataHome())
                                            .arg(held.first->processId());
             EXPECT_TRUE(daemon.logText().contains(holder)) << holder.toStdString() << "\n"
                                                            << daemon.logText().toStdString();
             EXPECT_EQ(readFile(daemon.databasePath()), held.database);
             EXPECT_EQ(readFile(daemon.databasePath() + QStringLiteral("-wal")), held.writeAheadLog);
             RpcConnection connection = daemon.connect();
             EXPECT_EQ(connection.client->getAllErrors(), 0);
             connection.close();
             EXPECT_EQ(daemon.terminate(held.first), 0);
         }},
        {"SIGTERM", nullptr, {}, true, 0,
         {{QStringLiteral("Received termination signal 15"), 1},
          {QStringLiteral("[DEBUG]\t~ThriftServerMixin()"), 1}},
         [](DaemonRunner &daemon, Surroundings &) {
             // The report client is made before the log; why it is
             // disabled reaches the log file all the same, once.
             EXPECT_EQ(daemon.logText().count(QStringLiteral("DSN is empty, client disabled")), 1)
                     << daemon.logText().toStdString();
             // What the next start needs stays, should the card fill
             // meanwhile: the lock file, and the database's write-ahead log
             // and index, which SQLite could not make again.
             for (const QString &file : {daemon.dataHome() + QStringLiteral("/kivod.lock"),
                                         daemon.databasePath() + QStringLiteral("-wal"),
                                         daemon.databasePath() + QStringLiteral("-shm")})
                 EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
         }},
    };

    for (const ExitCase &exitCase : cases) {
        SCOPED_TRACE(exitCase.name);
        DaemonRunner daemon;
        Surroundings held;
        if (exitCase.prepare)
            exitCase.prepare(daemon, held);
        if (::testing::Test::HasFatalFailure())
            return;

        QProcess *process = daemon.start(exitCase.arguments);
        if (exitCase.terminateOnceStarted) {
            ASSERT_TRUE(daemon.waitForStarted(process));
            EXPECT_EQ(daemon.terminate(process), exitCase.expectedCode);
        } else {
            EXPECT_EQ(daemon.waitForExit(process), exitCase.expectedCode);
        }

        expectOccurrences(daemon.output(process), exitCase.output);
        if (exitCase.check)
            exitCase.check(daemon, held);
    }
}

TEST(Daemon, versionBookkeeping)
{
    struct VersionCase
    {
        const char *name;
        bool stored;
        QString storedVersion;
        bool rewritten;
        int versionEvents;
    };
    const VersionCase cases[] = {
        {"no stored version", false, QString(), true, 1},
        {"empty stored version", true, QStringLiteral(""), true, 0},
        {"the running version", true, QLatin1String(kRunningVersion), false, 0},
        {"an older version", true, QStringLiteral("1.0.1800.01.1000AB"), true, 1},
    };
    for (const VersionCase &versionCase : cases) {
        SCOPED_TRACE(versionCase.name);
        DaemonRunner daemon;
        if (versionCase.stored)
            daemon.setSetting(QStringLiteral("version"), versionCase.storedVersion);
        // Past the first update, so that the once-a-second tick stamps no
        // first run of its own: a slow start can reach that tick before the
        // test ends the daemon, and then the stamp checked is the tick's.
        daemon.setSetting(QStringLiteral("isFirstRun"), false);
        QProcess *process = daemon.start();
        ASSERT_TRUE(daemon.waitForStarted(process));
        ASSERT_EQ(daemon.terminate(process), 0);

        EXPECT_EQ(daemon.setting(QStringLiteral("version")).toString(),
                  versionCase.rewritten ? QLatin1String(kRunningVersion) : versionCase.storedVersion);
        EXPECT_EQ(daemon.hasSetting(QStringLiteral("firstRunAt")), versionCase.rewritten);
        if (versionCase.rewritten) {
            const QDateTime firstRunAt = QDateTime::fromString(
                    daemon.setting(QStringLiteral("firstRunAt")).toString(), Qt::ISODate);
            EXPECT_TRUE(firstRunAt.isValid());
            EXPECT_LE(qAbs(firstRunAt.secsTo(QDateTime::currentDateTime())), 120);
        }
        int found = 0;
        for (const auto &event : daemon.events()) {
            if (event.first == kivara::EventType::APP_VERSION_CHANGED) {
                ++found;
                EXPECT_EQ(event.second, 2751);
            }
        }
        EXPECT_EQ(found, versionCase.versionEvents);
    }
}

// A store database at the current schema with `count` PLAY events (type 0),
// written on a connection of the test's own and closed again.
void writeStoreWithEvents(const QString &path, int count)
{
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(run_migrations(db));
        ASSERT_TRUE(db.transaction());
        {
            QSqlQuery insert(db);
            ASSERT_TRUE(insert.prepare(QStringLiteral("INSERT INTO events (eventType, contentId) VALUES (0, ?)")));
            for (int i = 0; i < count; ++i) {
                insert.addBindValue(i);
                ASSERT_TRUE(insert.exec());
            }
        }
        ASSERT_TRUE(db.commit());
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

QString keptCopyPath(const DaemonRunner &daemon)
{
    return daemon.databasePath() + QStringLiteral(".corrupt");
}

TEST(Daemon, corruptDatabaseIsReplacedByAFreshOne)
{
    struct DamageCase
    {
        const char *name;
        std::function<void(DaemonRunner &)> damage;
    };
    const DamageCase cases[] = {
        {"not a database",
         [](DaemonRunner &daemon) {
             for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
                 QFile file(daemon.databasePath() + suffix);
                 ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                 file.write(QByteArray(4096, 'x'));
             }
         }},
        {"a database with a damaged schema page",
         [](DaemonRunner &daemon) {
             writeStoreWithEvents(daemon.databasePath(), 10);
             QFile file(daemon.databasePath());
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_TRUE(file.seek(100));
             file.write(QByteArray(200, '\xff'));
         }},
    };
    for (const DamageCase &damageCase : cases) {
        SCOPED_TRACE(damageCase.name);
        DaemonRunner daemon;
        ASSERT_TRUE(QDir().mkpath(daemon.dataHome()));
        damageCase.damage(daemon);
        if (::testing::Test::HasFatalFailure())
            return;
        const QByteArray damaged = readFile(daemon.databasePath());
        // An older kept copy gives way to the newer one.
        {
            QFile older(keptCopyPath(daemon));
            ASSERT_TRUE(older.open(QIODevice::WriteOnly));
            older.write("older copy");
        }

        QProcess *process = daemon.start();
        ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
        RpcConnection connection = daemon.connect();
        connection.client->heartbeat();
        EXPECT_EQ(connection.client->getAllErrors(), 0);
        connection.close();
        EXPECT_EQ(daemon.terminate(process), 0);
        const QString output = daemon.output(process);
        EXPECT_EQ(occurrences(output, QStringLiteral("Cannot run migrations on the database")), 1);
        EXPECT_EQ(occurrences(output, QStringLiteral("[WARNING]\tThe damaged database was moved to")), 1)
                << output.toStdString();
        // The damaged file is kept aside, not deleted; the fresh file is a
        // database the store can read.
        EXPECT_EQ(readFile(keptCopyPath(daemon)), damaged);
        EXPECT_EQ(daemon.countEvents(kivara::EventType::APP_VERSION_CHANGED), 1);
        EXPECT_EQ(daemon.countEvents(kivara::EventType::PLAY), 0);
    }
}

TEST(Daemon, lockedDatabaseIsWaitedForAndKeepsItsRows)
{
    struct LockCase
    {
        const char *name;
        bool holdPastFirstAttempt;
    };
    const LockCase cases[] = {
        {"released after a second", false},
        // Held past one busy time-out: the daemon tries the file again.
        {"released once the first attempt has given up", true},
    };
    for (const LockCase &lockCase : cases) {
        SCOPED_TRACE(lockCase.name);
        DaemonRunner daemon;
        writeStoreWithEvents(daemon.databasePath(), 300);
        if (::testing::Test::HasFatalFailure())
            return;

        QProcess *process = nullptr;
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            holder.setDatabaseName(daemon.databasePath());
            ASSERT_TRUE(holder.open());
            {
                QSqlQuery lock(holder);
                ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
                process = daemon.start();
                if (lockCase.holdPastFirstAttempt)
                    EXPECT_TRUE(daemon.waitForLog(process, QStringLiteral("Cannot run migrations on the database")));
                else {
                    // The instance lock is taken just before the database is
                    // opened: from then on the daemon meets the held lock.
                    EXPECT_TRUE(waitUntil(
                            [&] { return QFileInfo::exists(daemon.dataHome() + QStringLiteral("/kivod.lock")); },
                            DaemonRunner::kStartTimeoutMs));
                    QThread::msleep(1000);
                }
                ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
            }
            holder.close();
        }
        QSqlDatabase::removeDatabase(name);

        ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
        EXPECT_EQ(daemon.terminate(process), 0);
        EXPECT_EQ(daemon.countEvents(kivara::EventType::PLAY), 300);
        EXPECT_FALSE(QFileInfo::exists(keptCopyPath(daemon)));
    }
}

// Ends a child whose setup could not be done, before the daemon runs.
constexpr int kChildSetupFailed = 97;

bool hasEffectiveCapability(int capability)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("CapEff:")) {
            bool ok = false;
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && ((mask >> capability) & 1) != 0;
        }
    }
    return false;
}

// File modes bind root only without CAP_DAC_OVERRIDE. Dropped from the
// child's bounding set (which takes CAP_SETPCAP), it is not given to the
// daemon's program either.
bool fileModesCanBindTheDaemon()
{
    return geteuid() != 0 || hasEffectiveCapability(CAP_SETPCAP);
}

void bindFileModes()
{
    if (geteuid() == 0 && prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0)
        _exit(kChildSetupFailed);
}

// A write past the limit fails (EFBIG) as one on a full disk does (ENOSPC),
// for any user; the signal that comes with it is ignored, as the daemon
// never sees one on a full disk.
std::function<void()> fileSizeLimit(rlim_t bytes)
{
    return [bytes] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(kChildSetupFailed);
    };
}

struct UnwritableCase
{
    const char *name;
    // Makes the tree unwritable before the start, and undoes it afterwards.
    std::function<void(DaemonRunner &)> prepare;
    std::function<void(DaemonRunner &)> restore;
    std::function<void()> childSetup;
    // Fragments of the output that say why.
    std::vector<QString> output;
};

// The daemon ends with exit code 2 and the database file as it was.
void expectCode2AndTheStoreKept(const UnwritableCase &unwritable)
{
    SCOPED_TRACE(unwritable.name);
    DaemonRunner daemon;
    writeStoreWithEvents(daemon.databasePath(), 500);
    if (::testing::Test::HasFatalFailure())
        return;
    const QByteArray database = readFile(daemon.databasePath());
    if (unwritable.prepare)
        unwritable.prepare(daemon);
    daemon.setChildSetup(unwritable.childSetup);

    QProcess *process = daemon.start();
    const int code = daemon.waitForExit(process, 30000);
    if (unwritable.restore)
        unwritable.restore(daemon);
    ASSERT_NE(code, kChildSetupFailed) << "the daemon could not be started unprivileged";
    EXPECT_EQ(code, 2);

    const QString output = daemon.output(process);
    EXPECT_EQ(occurrences(output, QStringLiteral("\" started")), 0);
    for (const QString &fragment : unwritable.output)
        EXPECT_GT(occurrences(output, fragment), 0) << fragment.toStdString() << "\n" << output.toStdString();
    EXPECT_EQ(readFile(daemon.databasePath()), database);
    EXPECT_EQ(daemon.countEvents(kivara::EventType::PLAY), 500);
    EXPECT_FALSE(QFileInfo::exists(keptCopyPath(daemon)));
}

TEST(Daemon, readOnlyStoreEndsWithCode2AndKeepsItsRows)
{
    if (!fileModesCanBindTheDaemon())
        GTEST_SKIP() << "running as root without CAP_SETPCAP: file modes cannot bind the daemon";
    auto setMode = [](const QString &path, mode_t mode) { ASSERT_EQ(::chmod(QFile::encodeName(path), mode), 0); };
    const UnwritableCase cases[] = {
        {"read-only database file",
         [&](DaemonRunner &daemon) { setMode(daemon.databasePath(), 0444); },
         [&](DaemonRunner &daemon) { setMode(daemon.databasePath(), 0644); }, bindFileModes,
         {QStringLiteral("[ERROR]\tThe database"), QStringLiteral("it is read-only")}},
        {"read-only data home",
         [&](DaemonRunner &daemon) { setMode(daemon.dataHome(), 0555); },
         [&](DaemonRunner &daemon) { setMode(daemon.dataHome(), 0755); }, bindFileModes,
         {QStringLiteral("[ERROR]\tCould not lock the data path"), QStringLiteral("Permission denied")}},
    };
    for (const UnwritableCase &unwritable : cases)
        expectCode2AndTheStoreKept(unwritable);
}

TEST(Daemon, fullDiskEndsWithCode2AndKeepsItsRows)
{
    const UnwritableCase cases[] = {
        // The instance lock needs no room; a database closed in order has
        // no write-ahead log to read it through, and none fits.
        {"no room for a single byte", nullptr, nullptr, fileSizeLimit(0),
         {QStringLiteral("[ERROR]\tThe database"), QStringLiteral("input/output error")}},
        // The lock file fits; the database's write-ahead log and index do not.
        {"no room for the database's journal", nullptr, nullptr, fileSizeLimit(2048),
         {QStringLiteral("[ERROR]\tThe database"), QStringLiteral("input/output error")}},
    };
    for (const UnwritableCase &unwritable : cases)
        expectCode2AndTheStoreKept(unwritable);
}

kivara::KivaraSettings makeSettings(const std::string &product, const std::string &showcase,
                                    const std::string &wifi, bool mainComputer, bool specialOffers,
                                    bool faceDetector)
{
    kivara::KivaraSettings settings;
    settings.productCode = product;
    settings.showcaseCode = showcase;
    settings.wifiProfile = wifi;
    settings.isMainComputer = mainComputer;
    settings.showSpecialOffers = specialOffers;
    settings.isFaceDetectorOn = faceDetector;
    return settings;
}

void expectSameSettings(const kivara::KivaraSettings &actual, const kivara::KivaraSettings &expected)
{
    EXPECT_EQ(actual.productCode, expected.productCode);
    EXPECT_EQ(actual.showcaseCode, expected.showcaseCode);
    EXPECT_EQ(actual.wifiProfile, expected.wifiProfile);
    EXPECT_EQ(actual.isMainComputer, expected.isMainComputer);
    EXPECT_EQ(actual.showSpecialOffers, expected.showSpecialOffers);
    EXPECT_EQ(actual.isFaceDetectorOn, expected.isFaceDetectorOn);
}

TEST(Daemon, settingsRoundTripAndTheirEffects)
{
    DaemonRunner daemon;
    daemon.setSetting(QStringLiteral("productCode"), QStringLiteral("P-1"));
    daemon.setSetting(QStringLiteral("showcaseCode"), QStringLiteral("S-1"));
    daemon.setSetting(QStringLiteral("wifiNetwork"), QStringLiteral("Shop"));
    daemon.setSetting(QStringLiteral("updateRetriesCount"), 3);
    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process));
    RpcConnection connection = daemon.connect();
    kivara::KivoServiceClient &client = *connection.client;

    const kivara::KivaraSettings stored = makeSettings("P-1", "S-1", "Shop", false, true, true);
    kivara::KivaraSettings read;
    client.getSettings(read);
    expectSameSettings(read, stored);
    EXPECT_EQ(client.getUpdateTriesCount(), 3);

    // Nothing changes: the first-run flag and the retry count stay.
    client.updateSettings(stored);
    EXPECT_EQ(client.getUpdateTriesCount(), 3);
    EXPECT_FALSE(daemon.hasSetting(QStringLiteral("isFirstRun")));

    // UTF-8 codes and names come back byte for byte.
    const kivara::KivaraSettings changed = makeSettings("Продукт-№5", "Vitrine-é", "Кафе ☕", true, false, false);
    client.updateSettings(changed);
    client.getSettings(read);
    expectSameSettings(read, changed);
    EXPECT_EQ(client.getUpdateTriesCount(), 0);
    EXPECT_EQ(daemon.setting(QStringLiteral("isFirstRun")).toString(), QStringLiteral("false"));
    EXPECT_EQ(daemon.setting(QStringLiteral("productCode")).toString(), QStringLiteral("Продукт-№5"));

    connection.close();
    EXPECT_EQ(daemon.terminate(process), 0);
}

TEST(Daemon, updateOptionSchedulesAManualUpdateTwoSecondsAhead)
{
    DaemonRunner daemon;
    const QDateTime launched = QDateTime::currentDateTime();
    QProcess *process = daemon.start({QStringLiteral("-u")});
    ASSERT_TRUE(daemon.waitForStarted(process));
    RpcConnection connection = daemon.connect();
    std::string text;
    connection.client->getScheduledUpdateTime(text);
    const QDateTime asked = QDateTime::currentDateTime();

    const QDateTime slot = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
    ASSERT_TRUE(slot.isValid()) << text;
    EXPECT_EQ(text.find('.'), std::string::npos) << "no milliseconds: " << text;
    // 2000 ms after the start-up asked for it, to the second.
    EXPECT_GE(slot, launched.addSecs(1)) << text;
    EXPECT_LE(slot, asked.addSecs(3)) << text;

    connection.close();
    EXPECT_EQ(daemon.terminate(process), 0);
}

TEST(Daemon, oneRunningEventPerSixtyHeartbeatsAcrossConnections)
{
    DaemonRunner daemon;
    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process));

    std::vector<std::future<void>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::async(std::launch::async, [&daemon] {
            RpcConnection connection = daemon.connect();
            for (int call = 0; call < 30; ++call)
                connection.client->heartbeat();
        }));
    }
    for (auto &caller : callers)
        EXPECT_NO_THROW(caller.get());

    ASSERT_EQ(daemon.terminate(process), 0);
    int running = 0;
    for (const auto &event : daemon.events()) {
        if (event.first == kivara::EventType::RUNNING) {
            ++running;
            EXPECT_EQ(event.second, 0) << "no active template";
        }
    }
    EXPECT_EQ(running, 2);
}

// accept() on the RPC port fails (a preloaded stand-in makes it): a passing
// failure is logged and the client is served all the same; any other ends the
// daemon with exit code 1 instead of leaving it running without its service.
TEST(Daemon, rpcAcceptFailures)
{
    struct AcceptCase
    {
        const char *name;
        int error;
        int failures; // -1: every accept() fails
        bool answered;
        std::vector<std::pair<QString, int>> output;
    };
    const QString ended = QStringLiteral("[ERROR]\tThe RPC accept loop has ended");
    const QString stopped = QStringLiteral("The RPC service has stopped, ending the daemon");
    const AcceptCase cases[] = {
        {"descriptors used up for a while", EMFILE, 3, true,
         {{QStringLiteral("[WARNING]\tRPC accept failed: Too many open files"), 1}, {ended, 0}, {stopped, 0}}},
        {"connection aborted before it was taken", ECONNABORTED, 1, true,
         {{QStringLiteral("[WARNING]\tRPC accept failed: Software caused connection abort"), 1},
          {ended, 0}, {stopped, 0}}},
        {"listening socket gone", EBADF, -1, false,
         {{ended, 1}, {QStringLiteral("Bad file descriptor"), -1}, {stopped, 1}, {QStringLiteral("RPC accept failed"), 0}}},
        {"listening socket invalid", EINVAL, -1, false,
         {{ended, 1}, {QStringLiteral("Invalid argument"), -1}, {stopped, 1}}},
    };
    for (const AcceptCase &acceptCase : cases) {
        SCOPED_TRACE(acceptCase.name);
        DaemonRunner daemon;
        daemon.setEnvironment(QStringLiteral("LD_PRELOAD"), QStringLiteral(FAILING_ACCEPT_PRELOAD));
        daemon.setEnvironment(QStringLiteral("KIVOD_TEST_ACCEPT_ERRNO"), QString::number(acceptCase.error));
        daemon.setEnvironment(QStringLiteral("KIVOD_TEST_ACCEPT_FAILURES"), QString::number(acceptCase.failures));
        QProcess *process = daemon.start();
        ASSERT_TRUE(daemon.waitForLog(process, QStringLiteral("[INFO]\tserving")));

        // The connection is made from the listen backlog whatever accept() does.
        RpcConnection connection = daemon.connect();
        int errors = -1;
        try {
            errors = connection.client->getAllErrors();
        } catch (const apache::thrift::TException &) {
        }
        connection.close();
        if (acceptCase.answered) {
            EXPECT_EQ(errors, 0);
            EXPECT_EQ(daemon.terminate(process), 0);
        } else {
            EXPECT_EQ(errors, -1);
            EXPECT_EQ(daemon.waitForExit(process, 20000), 1);
        }

        expectOccurrences(daemon.output(process), acceptCase.output);
    }
}

// The number of connections waiting in the accept queue of the IPv4
// listening socket on 127.0.0.1:port; -1 when no such socket listens.
int acceptQueueLength(int port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    table.readLine(); // header
    while (!table.atEnd()) {
        // sl local_address rem_address st tx_queue:rx_queue ...; a listening
        // socket's rx_queue is its accept queue.
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() > 4 && fields[1] == local && fields[3] == "0A")
            return fields[4].split(':').value(1).toInt(nullptr, 16);
    }
    return -1;
}

// Clients on the daemon's RPC port that each send the first byte of a call
// (so that the daemon takes them at once and a worker waits for the rest),
// held until the crowd goes.
class ClientCrowd
{
public:
    ClientCrowd(int port, int size)
    {
        for (int i = 0; i < size; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return;
            m_fds.push_back(fd);
            const timeval bound{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
                || ::send(fd, "\x82", 1, MSG_NOSIGNAL) != 1)
                return;
            ++m_connected;
        }
    }
    ~ClientCrowd()
    {
        for (int fd : m_fds)
            ::close(fd);
    }
    ClientCrowd(const ClientCrowd &) = delete;
    ClientCrowd &operator=(const ClientCrowd &) = delete;

    int connected() const { return m_connected; }

private:
    std::vector<int> m_fds;
    int m_connected = 0;
};

// A crowd of clients twice the daemon's descriptor limit: the daemon takes
// as many as its descriptors allow, the rest wait in the listen backlog, once
// the crowd is gone a new client is answered, and a termination while the
// daemon is at its bound still ends it.
TEST(Daemon, moreClientsThanDescriptorsWaitTheirTurn)
{
    constexpr rlim_t kDescriptors = 256;
    constexpr int kCrowd = 2 * kDescriptors;
    DaemonRunner daemon;
    daemon.setChildSetup([] {
        const rlimit limit{kDescriptors, kDescriptors};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(kChildSetupFailed);
    });
    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForLog(process, QStringLiteral("[INFO]\tserving")));
    {
        RpcConnection first = daemon.connect();
        ASSERT_EQ(first.client->getAllErrors(), 0);
    }

    // The daemon cannot hold more connections than descriptors: the rest
    // wait in the listen backlog while it goes on listening. A daemon whose
    // accept loop has ended no longer listens at all.
    const auto waiting = [&] { return acceptQueueLength(daemon.rpcPort()) >= kCrowd - int(kDescriptors); };
    {
        ClientCrowd crowd(daemon.rpcPort(), kCrowd);
        ASSERT_EQ(crowd.connected(), kCrowd);
        EXPECT_TRUE(waitUntil(waiting));
        QTest::qWait(300);
        EXPECT_TRUE(waiting()) << acceptQueueLength(daemon.rpcPort());
    }
    {
        RpcConnection after = daemon.connect();
        EXPECT_EQ(after.client->getAllErrors(), 0);
    }

    ClientCrowd crowd(daemon.rpcPort(), kCrowd);
    ASSERT_EQ(crowd.connected(), kCrowd);
    EXPECT_TRUE(waitUntil(waiting));
    EXPECT_EQ(daemon.terminate(process), 0);
    const QString output = daemon.output(process);
    EXPECT_EQ(occurrences(output, QStringLiteral("The RPC accept loop has ended")), 0) << output.toStdString();
}

// Sends raw bytes on a connection of its own; true when the daemon then
// closes that connection.
bool daemonDropsConnectionAfter(const DaemonRunner &daemon, const QByteArray &bytes)
{
    using apache::thrift::transport::TSocket;
    auto socket = std::make_shared<TSocket>("127.0.0.1", daemon.rpcPort());
    socket->setRecvTimeout(30000);
    socket->open();
    socket->write(reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<uint32_t>(bytes.size()));
    socket->flush();
    try {
        uint8_t buffer[256];
        // Whatever the daemon answers, the connection must end.
        for (int reads = 0; reads < 1000; ++reads) {
            if (socket->read(buffer, sizeof(buffer)) == 0)
                return true;
        }
    } catch (const apache::thrift::transport::TTransportException &e) {
        return e.getType() != apache::thrift::transport::TTransportException::TIMED_OUT;
    }
    return false;
}

TEST(Daemon, malformedInputEndsOnlyItsOwnConnection)
{
    DaemonRunner daemon;
    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process));
    RpcConnection bystander = daemon.connect();

    std::mt19937 random(20190924);
    QByteArray noise(4096, '\0');
    for (char &byte : noise)
        byte = static_cast<char>(random() & 0xFF);
    noise[0] = '\x13'; // not the compact protocol's id

    // A call whose method name announces 1 GiB.
    const QByteArray hugeName = QByteArray::fromHex("822100") + QByteArray::fromHex("8080808004") + "get";

    for (const QByteArray &bytes : {noise, hugeName}) {
        EXPECT_TRUE(daemonDropsConnectionAfter(daemon, bytes));
        RpcConnection next = daemon.connect();
        EXPECT_EQ(next.client->getAllErrors(), 0);
        next.close();
    }
    // The connection that was open all along still works.
    EXPECT_FALSE(bystander.client->hasProductInfo());
    bystander.close();
    EXPECT_EQ(daemon.terminate(process), 0);
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
}

} // namespace
