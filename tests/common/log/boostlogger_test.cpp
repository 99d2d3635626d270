#include "tests/support/fillfilesystem.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/scratchmount.h"
#include "tests/support/testfiles.h"
#include "common/log/boostlogger.h"
#include "common/process/spawnedchild.h"
#include "common/clock.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTime>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <chrono>
#include <thread>
#include <vector>

// The Boost.Log core and the logger are made once per process and never torn
// down, so every case runs its logging in a child: this test program started
// again with KIVOD_LOG_SCENARIO set. The child installs the logger the way the
// programs do, plays the named scenario and ends; the parent looks at the log
// directory, the child's standard output and how it ended.

namespace {

const char kScenarioEnv[] = "KIVOD_LOG_SCENARIO";
const char kLogDirEnv[] = "KIVOD_LOG_TEST_DIR";
const char kAppNameEnv[] = "KIVOD_LOG_TEST_APP";
const char kBeginMarker[] = "--- scenario output begins ---";
// For the card that takes no log file: how it fails ("read-only", or
// "full" with what fills it in its "filler" directory) and the second at
// which it takes files again.
const char kCardEnv[] = "KIVOD_LOG_TEST_CARD";
const char kRoomAtEnv[] = "KIVOD_LOG_TEST_ROOM_AT";
// How many seconds the card that takes no file is logged on, a line a
// second; and whether the waits between tries are the program's own
// ("built-in") rather than shortened.
const char kSecondsEnv[] = "KIVOD_LOG_TEST_SECONDS";
const char kWaitsEnv[] = "KIVOD_LOG_TEST_WAITS";
// How the log files go from under the program ("removed", "removed from a
// full card", "card taken away").
const char kFilesGoEnv[] = "KIVOD_LOG_TEST_FILES_GO";

// The waits between tries at a log file, shortened from seconds and minutes.
constexpr int kRetryFirstMsecs = 1000;
constexpr int kRetryMaxMsecs = 8000;
// How long the card that takes no file is logged on with shortened waits,
// and with the built-in ones (4 s doubling up to 5 minutes).
constexpr int kCardSeconds = 60;
constexpr int kBuiltInCardSeconds = 900;

// The file name of this program, which its log files are named after.
QString programName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// ---- child side -------------------------------------------------------------

void scenarioLevels()
{
    qDebug("debug line");
    qInfo("info line");
    qWarning("warning line");
    qCritical("critical line");
    qWarning("a starttimer in lower case is an ordinary warning");
    qInfo() << "stream" << 42 << QStringLiteral("quoted");
}

void scenarioOneLine()
{
    qInfo("run line");
}

void scenarioManyLines()
{
    for (int i = 0; i < 30; ++i)
        qInfo("line %02d %s", i, QByteArray(50, 'x').constData());
}

void scenarioFatal()
{
    qInfo("before fatal");
    qFatal("fatal line");
    qInfo("after fatal");
}

void scenarioStartTimer()
{
    QObject onMainThread;
    onMainThread.startTimer(-1); // Qt: "QObject::startTimer: Timers cannot have negative intervals"
    std::thread plain([] {
        QObject onPlainThread;    // Qt: "... can only be used with threads started with QThread"
        onPlainThread.startTimer(10);
    });
    plain.join();
    qWarning("QObject::startTimer: Timers cannot be started from another thread");
    qInfo("still alive");
}

void scenarioThreads()
{
    // The first message of the process comes from all threads at once, so
    // the one-time set-up is raced as well as the writing.
    std::atomic_bool go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &go] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 200; ++i)
                qInfo("thread %d line %d", t, i);
        });
    }
    go = true;
    for (auto &thread : threads)
        thread.join();
}

// A line a second, on a monotonic clock of the scenario's own, to a card
// that takes no log file until the second given; then room is made.
void scenarioCardWithoutRoom()
{
    if (qgetenv(kWaitsEnv) != "built-in") {
        BoostLogger::file_retry_first_msecs = kRetryFirstMsecs;
        BoostLogger::file_retry_max_msecs = kRetryMaxMsecs;
    }
    static std::atomic<qint64> steady{0};
    Clock::setSteadyForTesting([] { return steady.load(); });
    const QString directory = qEnvironmentVariable(kLogDirEnv);
    const int roomAt = qEnvironmentVariableIntValue(kRoomAtEnv);
    const int seconds = qEnvironmentVariableIntValue(kSecondsEnv);
    for (int second = 0; second <= seconds; ++second) {
        steady = qint64(second) * 1000;
        if (second == roomAt) {
            const bool made = qgetenv(kCardEnv) == "read-only"
                    ? ::mount(nullptr, QFile::encodeName(directory).constData(), nullptr,
                              MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr) == 0
                    : QDir(directory + QStringLiteral("/filler")).removeRecursively();
            if (!made)
                qCritical("no room could be made on the card: %s", std::strerror(errno));
        }
        qInfo("second %d", second);
    }
}

// A line written to a card that filled up under the log file, too long for
// the room left in the file's last page: the file takes its beginning, then
// nothing. Room is made, and a line comes.
void scenarioPartialLine()
{
    const QByteArray filler = QFile::encodeName(qEnvironmentVariable(kLogDirEnv) + QStringLiteral("/filler"));
    qInfo("before the card filled");
    const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || !fillWithData(fd))
        qCritical("the card could not be filled: %s", std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    qInfo("%s", QByteArray(3 * 4096, 'y').constData());
    if (::unlink(filler.constData()) != 0)
        qCritical("no room could be made on the card: %s", std::strerror(errno));
    qInfo("after room was made");
}

// The log files go from under the program, the current one with them, and a
// line then takes the program to a new file (the rotation size is set
// low): removed by hand; removed to make room on a card out of inodes, where
// the new file could not be made; or the card taken away, the directory
// below its mount point taking the new file. The monotonic clock is the
// scenario's own, so that the next try at a file comes at once.
void scenarioFilesGo()
{
    BoostLogger::file_retry_first_msecs = kRetryFirstMsecs;
    BoostLogger::file_retry_max_msecs = kRetryMaxMsecs;
    static std::atomic<qint64> steady{0};
    Clock::setSteadyForTesting([] { return steady.load(); });
    const QString directory = qEnvironmentVariable(kLogDirEnv);
    const QByteArray how = qgetenv(kFilesGoEnv);
    const QString longText = QString(200, QLatin1Char('z'));
    qInfo("on the first file");
    if (how == "card taken away") {
        if (::umount2(QFile::encodeName(directory).constData(), MNT_DETACH) != 0)
            qCritical("the card could not be taken away: %s", std::strerror(errno));
    } else {
        if (how == "removed from a full card") {
            if (!fillWithEmptyFiles(QFile::encodeName(directory) + "/filler-"))
                qCritical("the card could not be filled: %s", std::strerror(errno));
            qInfo("no room for a new file %s", qPrintable(longText));
        }
        const QStringList names = QDir(directory).entryList({programName() + QStringLiteral("__*.log")}, QDir::Files);
        for (const QString &name : names) {
            if (!QFile::remove(QDir(directory).filePath(name)))
                qCritical("%s could not be removed", qPrintable(name));
        }
        steady += kRetryFirstMsecs;
    }
    qInfo("on the next file %s", qPrintable(longText));
}

// A line on either side of a midnight of the wall clock.
void scenarioMidnight()
{
    static std::atomic<qint64> now{QDateTime(QDate(2026, 3, 14), QTime(23, 59, 59)).toMSecsSinceEpoch()};
    Clock::setNowForTesting([] { return QDateTime::fromMSecsSinceEpoch(now.load()); });
    qInfo("before midnight");
    qInfo("still before midnight");
    now += 2000;
    qInfo("after midnight");
}

// Lines of many lengths logged on a thread of their own while started
// programs print marked lines to both of their streams, one of them without
// its newline.
constexpr int kForwardingRuns = 20;

int loggedFillerLength(int line)
{
    return line % 97 + 1;
}

void scenarioForwarding()
{
    std::atomic_bool stop{false};
    std::atomic_int logged{0};
    std::thread logging([&] {
        for (int i = 0; !stop.load(); ++i) {
            qInfo("log line %d %s", i, QByteArray(loggedFillerLength(i), 'x').constData());
            logged = i + 1;
            if (i % 10 == 9)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    while (logged.load() < 100)
        std::this_thread::yield();
    const QString script = QStringLiteral("printf 'FWD-out-%s-a\\n' \"$1\"; printf 'FWD-err-%s-a\\n' \"$1\" >&2; "
                                          "printf 'FWD-out-%s-b' \"$1\"");
    for (int run = 0; run < kForwardingRuns; ++run) {
        SpawnedChild child;
        if (!child.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), QString::number(run)},
                         SpawnedChild::Output::Forwarded)
            || !child.waitForExit(10000))
            qCritical("run %d of the printing program failed", run);
    }
    stop = true;
    logging.join();
}

const std::map<std::string, std::function<void()>> &scenarios()
{
    static const std::map<std::string, std::function<void()>> table = {
        {"levels", scenarioLevels},
        {"one-line", scenarioOneLine},
        {"many-lines", scenarioManyLines},
        {"fatal", scenarioFatal},
        {"start-timer", scenarioStartTimer},
        {"threads", scenarioThreads},
        {"card-without-room", scenarioCardWithoutRoom},
        {"partial-line", scenarioPartialLine},
        {"files-go", scenarioFilesGo},
        {"midnight", scenarioMidnight},
        {"forwarding", scenarioForwarding},
    };
    return table;
}

class ScenarioEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const std::string name = qgetenv(kScenarioEnv).toStdString();
        if (name.empty())
            return;
        std::printf("%s\n", kBeginMarker);
        std::fflush(stdout);

        QCoreApplication::setOrganizationName(QStringLiteral("Halvorn Lab"));
        QCoreApplication::setApplicationName(qEnvironmentVariable(kAppNameEnv, QStringLiteral("Kivara Service")));
        QString directory = qEnvironmentVariable(kLogDirEnv);
        if (directory == QLatin1String("app-data"))
            directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        BoostLogger::install(directory);

        scenarios().at(name)();
        std::cout.flush();
        std::fflush(stdout);
        std::_Exit(0);
    }
};

::testing::Environment *const g_scenarioEnvironment =
        ::testing::AddGlobalTestEnvironment(new ScenarioEnvironment);

// ---- parent side ------------------------------------------------------------

const QRegularExpression kLine(QStringLiteral(
        "^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}\\]\\t"
        "\\[(DEBUG|INFO|WARNING|ERROR|FATAL)\\]\\t(.*)$"));

struct Entry
{
    QString tag;
    QString text;
    bool operator==(const Entry &other) const { return tag == other.tag && text == other.text; }
};

std::ostream &operator<<(std::ostream &out, const Entry &entry)
{
    return out << '[' << entry.tag.toStdString() << "] " << entry.text.toStdString();
}

// Every line must have the log line form; a line that does not fails the
// test and is kept as its raw text so that the mismatch shows.
std::vector<Entry> parseLines(const QByteArray &data)
{
    std::vector<Entry> entries;
    const QString text = QString::fromLocal8Bit(data);
    if (text.isEmpty())
        return entries;
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n'))) << "last line is not ended";
    QStringList lines = text.split(QLatin1Char('\n'));
    lines.removeLast();
    for (const QString &line : qAsConst(lines)) {
        const QRegularExpressionMatch match = kLine.match(line);
        EXPECT_TRUE(match.hasMatch()) << "not a log line: " << line.toStdString();
        if (match.hasMatch())
            entries.push_back({match.captured(1), match.captured(2)});
        else
            entries.push_back({QStringLiteral("?"), line});
    }
    return entries;
}

struct LogFile
{
    QString name;
    QString date;
    int counter;
};

// The log files of this program in the directory, by counter.
std::vector<LogFile> logFiles(const QString &directory)
{
    const QRegularExpression pattern(QLatin1Char('^') + QRegularExpression::escape(programName())
                                     + QStringLiteral("__(\\d{8})_(\\d{2,})\\.log$"));
    std::vector<LogFile> files;
    const QStringList names = QDir(directory).entryList(QDir::Files);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (match.hasMatch())
            files.push_back({name, match.captured(1), match.captured(2).toInt()});
    }
    std::sort(files.begin(), files.end(),
              [](const LogFile &a, const LogFile &b) { return a.counter < b.counter; });
    return files;
}

std::vector<int> counters(const std::vector<LogFile> &files)
{
    std::vector<int> result;
    for (const LogFile &file : files)
        result.push_back(file.counter);
    return result;
}

struct ChildRun
{
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray console; // standard output after the scenario began
};

class BoostLoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_logDir = m_root.filePath(QStringLiteral("data"));
    }

    QString configFile(const QString &application = QStringLiteral("Kivara Service")) const
    {
        return m_root.filePath(QStringLiteral("config/Halvorn Lab/%1.conf").arg(application));
    }

    void setSetting(const QString &key, const QVariant &value)
    {
        QSettings settings(configFile(), QSettings::IniFormat);
        settings.setValue(key, value);
    }

    ChildRun run(const char *scenario, const QString &logDir = QString(),
                 const QString &application = QString(), const QProcessEnvironment &extra = {})
    {
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kScenarioEnv), QLatin1String(scenario));
        env.insert(QLatin1String(kLogDirEnv), logDir.isNull() ? m_logDir : logDir);
        if (!application.isEmpty())
            env.insert(QLatin1String(kAppNameEnv), application);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_root.filePath(QStringLiteral("data-home")));
        for (const QString &key : extra.keys())
            env.insert(key, extra.value(key));

        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(m_mergedChannels ? QProcess::MergedChannels : QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=%1.%2").arg(QLatin1String(test->test_suite_name()),
                                                                QLatin1String(test->name()))});
        ChildRun result;
        if (!child.waitForFinished(60000)) {
            child.kill();
            child.waitForFinished();
            ADD_FAILURE() << "scenario " << scenario << " did not end";
            return result;
        }
        result.finished = true;
        result.crashed = child.exitStatus() == QProcess::CrashExit;
        result.exitCode = child.exitCode();
        const QByteArray out = child.readAllStandardOutput();
        const QByteArray marker = QByteArray(kBeginMarker) + '\n';
        const int begin = out.indexOf(marker);
        EXPECT_GE(begin, 0) << "the scenario did not start: " << out.toStdString()
                            << child.readAllStandardError().toStdString();
        if (begin >= 0)
            result.console = out.mid(begin + marker.size());
        return result;
    }

    static void expectCleanExit(const ChildRun &run)
    {
        EXPECT_TRUE(run.finished);
        EXPECT_FALSE(run.crashed);
        EXPECT_EQ(run.exitCode, 0);
    }

    // The one log file that a short run leaves.
    std::vector<Entry> onlyFileEntries()
    {
        const auto files = logFiles(m_logDir);
        EXPECT_EQ(files.size(), 1u);
        if (files.empty())
            return {};
        return parseLines(readFile(QDir(m_logDir).filePath(files.front().name)));
    }

    QTemporaryDir m_root;
    QString m_logDir;
    // The child's standard output and error into one pipe, as a
    // supervisor's journal takes them.
    bool m_mergedChannels = false;
};

} // namespace

TEST_F(BoostLoggerTest, EachStartOpensANewFileAndLeavesTheEarlierOne)
{
    const QString before = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    expectCleanExit(run("one-line"));
    const QString after = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));

    auto files = logFiles(m_logDir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].counter, 0);
    EXPECT_EQ(files[0].name.mid(programName().size(), 2), QStringLiteral("__"));
    EXPECT_TRUE(files[0].date == before || files[0].date == after) << files[0].name.toStdString();
    const QString firstPath = QDir(m_logDir).filePath(files[0].name);
    const QByteArray first = readFile(firstPath);
    EXPECT_EQ(parseLines(first), (std::vector<Entry>{{"INFO", "run line"}}));

    expectCleanExit(run("one-line"));
    files = logFiles(m_logDir);
    EXPECT_EQ(counters(files), (std::vector<int>{0, 1}));
    EXPECT_EQ(readFile(firstPath), first) << "the second start touched the first file";
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(parseLines(readFile(QDir(m_logDir).filePath(files[1].name))),
              (std::vector<Entry>{{"INFO", "run line"}}));
}

// A new day begins a file of its own, named by its date, numbered on.
TEST_F(BoostLoggerTest, ANewDayBeginsANewFile)
{
    expectCleanExit(run("midnight"));
    const auto files = logFiles(m_logDir);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, programName() + QStringLiteral("__20260314_00.log"));
    EXPECT_EQ(files[1].name, programName() + QStringLiteral("__20260315_01.log"));
    EXPECT_EQ(parseLines(readFile(QDir(m_logDir).filePath(files[0].name))),
              (std::vector<Entry>{{"INFO", "before midnight"}, {"INFO", "still before midnight"}}));
    EXPECT_EQ(parseLines(readFile(QDir(m_logDir).filePath(files[1].name))),
              (std::vector<Entry>{{"INFO", "after midnight"}}));
}

TEST_F(BoostLoggerTest, FirstStartWritesTheBuiltInRotationKeys)
{
    setSetting(QStringLiteral("maxLogsSize"), -1); // negative: neither rewritten nor used
    expectCleanExit(run("one-line"));

    QSettings settings(configFile(), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("maxLogFilesNum")).toInt(), 100);
    EXPECT_EQ(settings.value(QStringLiteral("maxLogFileSize")).toInt(), 10485760);
    EXPECT_EQ(settings.value(QStringLiteral("maxLogsSize")).toInt(), -1);
    EXPECT_EQ(logFiles(m_logDir).size(), 1u);
}

class BoostLoggerLevelsTest : public BoostLoggerTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(BoostLoggerLevelsTest, TagsInFileAndConsole)
{
    const bool isDebug = GetParam();
    if (isDebug)
        setSetting(QStringLiteral("isDebug"), true);
    const ChildRun child = run("levels");
    expectCleanExit(child);

    std::vector<Entry> expected;
    if (isDebug)
        expected.push_back({"DEBUG", "debug line"});
    expected.insert(expected.end(), {
        {"INFO", "info line"},
        {"WARNING", "warning line"},
        {"ERROR", "critical line"},
        {"WARNING", "a starttimer in lower case is an ordinary warning"},
        {"INFO", "stream 42 \"quoted\""},
    });
    EXPECT_EQ(onlyFileEntries(), expected);
    EXPECT_EQ(parseLines(child.console), expected);
}

INSTANTIATE_TEST_SUITE_P(IsDebug, BoostLoggerLevelsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "DebugOn" : "DebugOff";
                         });

TEST_F(BoostLoggerTest, SmallFileSizeRotatesLosingNoLine)
{
    setSetting(QStringLiteral("maxLogFileSize"), 400);
    expectCleanExit(run("many-lines"));

    const auto files = logFiles(m_logDir);
    ASSERT_GE(files.size(), 4u);
    std::vector<Entry> all;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].counter, int(i));
        const QByteArray data = readFile(QDir(m_logDir).filePath(files[i].name));
        EXPECT_LE(data.size(), 400) << files[i].name.toStdString();
        const auto entries = parseLines(data);
        EXPECT_FALSE(entries.empty()) << files[i].name.toStdString();
        all.insert(all.end(), entries.begin(), entries.end());
    }
    ASSERT_EQ(all.size(), 30u);
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(all[i].text.startsWith(QStringLiteral("line %1 ").arg(i, 2, 10, QLatin1Char('0'))));
}

TEST_F(BoostLoggerTest, TotalSizeDeletesOldestButNotCurrent)
{
    setSetting(QStringLiteral("maxLogFileSize"), 400);
    setSetting(QStringLiteral("maxLogsSize"), 1000);
    // Two files of an earlier run and a file that is none of the logger's.
    const QDateTime yesterday = QDateTime::currentDateTime().addDays(-1);
    for (const QString &name : {QStringLiteral("__20000101_00.log"), QStringLiteral("__20000101_01.log")}) {
        const QString path = QDir(m_logDir).filePath(programName() + name);
        ASSERT_TRUE(writeFile(path, QByteArray(300, 'o')));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(yesterday, QFileDevice::FileModificationTime));
    }
    ASSERT_TRUE(writeFile(QDir(m_logDir).filePath(QStringLiteral("notes.txt")), QByteArray(5000, 'n')));

    expectCleanExit(run("many-lines"));

    const auto files = logFiles(m_logDir);
    ASSERT_GE(files.size(), 2u);
    EXPECT_GE(files.front().counter, 2) << "an old file survived or the counter restarted";
    qint64 rotated = 0;
    std::vector<Entry> kept;
    for (size_t i = 0; i < files.size(); ++i) {
        if (i > 0)
            EXPECT_EQ(files[i].counter, files[i - 1].counter + 1) << "a file in the middle is gone";
        const QByteArray data = readFile(QDir(m_logDir).filePath(files[i].name));
        if (i + 1 < files.size())
            rotated += data.size();
        const auto entries = parseLines(data);
        kept.insert(kept.end(), entries.begin(), entries.end());
    }
    EXPECT_LE(rotated, 1000);
    // What is kept is the end of the run, up to its last line in the current file.
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(kept.back().text.startsWith(QStringLiteral("line 29 ")));
    const int firstKept = 30 - int(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_TRUE(kept[i].text.startsWith(
                QStringLiteral("line %1 ").arg(firstKept + int(i), 2, 10, QLatin1Char('0'))));
    EXPECT_TRUE(QFile::exists(QDir(m_logDir).filePath(QStringLiteral("notes.txt"))));
}

struct TotalSizeCase
{
    const char *name;
    int fileSize;
    int totalSize;
};

// The bound of the total size counts every file, the current one too: the
// files left behind hold no more than maxLogsSize together, whatever the
// current file has reached, and each holds no more than maxLogFileSize.
TEST_F(BoostLoggerTest, TheTotalSizeCountsTheCurrentFileToo)
{
    const TotalSizeCase cases[] = {
        {"files of 1000 bytes, 3000 in all", 1000, 3000},
        {"files of 400 bytes, 1000 in all", 400, 1000},
        {"files of 300 bytes, 1300 in all", 300, 1300},
    };
    for (const TotalSizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(m_logDir).removeRecursively());
        setSetting(QStringLiteral("maxLogFileSize"), c.fileSize);
        setSetting(QStringLiteral("maxLogsSize"), c.totalSize);
        expectCleanExit(run("many-lines"));
        expectCleanExit(run("many-lines"));

        const auto files = logFiles(m_logDir);
        ASSERT_GE(files.size(), 2u);
        qint64 total = 0;
        for (const LogFile &file : files) {
            const qint64 size = QFileInfo(QDir(m_logDir).filePath(file.name)).size();
            EXPECT_LE(size, c.fileSize) << file.name.toStdString();
            total += size;
        }
        EXPECT_LE(total, c.totalSize) << files.size() << " files";
        // The last lines are kept, up to the current file's last.
        const auto last = parseLines(readFile(QDir(m_logDir).filePath(files.back().name)));
        ASSERT_FALSE(last.empty());
        EXPECT_TRUE(last.back().text.startsWith(QStringLiteral("line 29 ")));
    }
}

// What started programs print reaches the journal (standard output and
// error into one pipe) in whole lines between whole log lines, never inside
// one, while another thread logs: the console sink writes in blocks that
// end anywhere in a line. A program's last line without its newline is
// passed on whole too.
TEST_F(BoostLoggerTest, ForwardedLinesNeverLandInsideALogLine)
{
    m_mergedChannels = true;
    const ChildRun child = run("forwarding");
    expectCleanExit(child);

    const QRegularExpression logLine(QStringLiteral(
            "^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}\\]\\t\\[INFO\\]\\tlog line (\\d+) (x+)$"));
    const QRegularExpression forwardedLine(QStringLiteral("^FWD-(out|err)-(\\d+)-(a|b)$"));
    ASSERT_TRUE(child.console.endsWith('\n'));
    QList<QByteArray> lines = child.console.split('\n');
    lines.removeLast();
    std::set<QString> forwarded;
    int logged = 0;
    int spliced = 0;
    for (const QByteArray &bytes : qAsConst(lines)) {
        const QString line = QString::fromLocal8Bit(bytes);
        const QRegularExpressionMatch log = logLine.match(line);
        if (log.hasMatch() && log.captured(2).size() == loggedFillerLength(log.captured(1).toInt())) {
            ++logged;
            continue;
        }
        const QRegularExpressionMatch passed = forwardedLine.match(line);
        if (passed.hasMatch()) {
            EXPECT_TRUE(forwarded.insert(line).second) << "twice: " << line.toStdString();
            continue;
        }
        if (++spliced <= 5)
            ADD_FAILURE() << "neither a whole log line nor a whole forwarded line: " << line.toStdString();
    }
    EXPECT_EQ(spliced, 0);
    EXPECT_GE(logged, 100);
    EXPECT_EQ(forwarded.size(), std::size_t(3 * kForwardingRuns));
}

TEST_F(BoostLoggerTest, FatalMessageIsWrittenThenTheProcessAborts)
{
    const ChildRun child = run("fatal");
    EXPECT_TRUE(child.finished);
    EXPECT_TRUE(child.crashed);
    const std::vector<Entry> expected{{"INFO", "before fatal"}, {"FATAL", "fatal line"}};
    EXPECT_EQ(onlyFileEntries(), expected);
    EXPECT_EQ(parseLines(child.console), expected);
}

TEST_F(BoostLoggerTest, StartTimerWarningIsDroppedAndTheProcessLives)
{
    const ChildRun child = run("start-timer");
    expectCleanExit(child);
    const std::vector<Entry> expected{{"INFO", "still alive"}};
    EXPECT_EQ(onlyFileEntries(), expected);
    EXPECT_EQ(parseLines(child.console), expected);
}

TEST_F(BoostLoggerTest, UncreatableLogDirectoryLeavesTheConsoleWorking)
{
    const QString blocker = m_root.filePath(QStringLiteral("blocker"));
    ASSERT_TRUE(writeFile(blocker, "a file where a directory should be"));
    const QString logDir = blocker + QStringLiteral("/logs");

    const ChildRun child = run("levels", logDir);
    expectCleanExit(child);
    const auto entries = parseLines(child.console);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.front().tag, QStringLiteral("WARNING"));
    EXPECT_TRUE(entries.front().text.contains(logDir)) << entries.front();
    EXPECT_EQ(entries[1], (Entry{"INFO", "info line"}));
    EXPECT_EQ(entries.back(), (Entry{"INFO", "stream 42 \"quoted\""}));
    EXPECT_FALSE(QFileInfo::exists(logDir));
}

TEST_F(BoostLoggerTest, UnopenableLogFileLeavesTheConsoleWorking)
{
    // A directory in the place of the file that the run would open first.
    // (Permissions cannot be relied on: the tests may run as root.)
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    ASSERT_TRUE(QDir().mkpath(QDir(m_logDir).filePath(programName() + "__" + today + "_00.log")));

    const ChildRun child = run("levels");
    expectCleanExit(child);
    const auto entries = parseLines(child.console);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries.front(), (Entry{"INFO", "info line"}));
    EXPECT_EQ(entries.back(), (Entry{"INFO", "stream 42 \"quoted\""}));
}

enum class Card { ReadOnly, OutOfInodes, OutOfBlocks };

struct CardCase
{
    const char *name;
    Card card;
    // The second at which the card takes a file again.
    int roomAt;
    // The second of the first line in the file made then: the first try
    // from then on (of a file to make, or of a line to write). Tries come at
    // 0, 1, 3, 7, 15, 23, 31, ... s: the wait doubles from kRetryFirstMsecs
    // up to kRetryMaxMsecs; with the built-in waits at 0, 4, 12, 28, 60,
    // 124, 252, 508, 808, ... s: from 4 s up to 5 minutes.
    int firstLine;
    bool builtInWaits = false;
};

// A card gone read-only or full takes no new log file: the lines go to
// standard output, and the file is tried again at a calm pace, not at every
// line (the program's own waits: 4 s, doubling up to 5 minutes, stepped over
// on the scenario's monotonic clock); the failed tries take no numbers, so
// the file made once there is room has the number after the last file
// there. Needs the right to mount.
TEST_F(BoostLoggerTest, ACardWithoutRoomIsTriedAtACalmPaceWithoutUsingUpNumbers)
{
    const CardCase cases[] = {
        {"read-only, writable again at the first retry", Card::ReadOnly, 1, 1},
        {"read-only, writable again between tries", Card::ReadOnly, 2, 3},
        {"read-only, writable again after the wait grew", Card::ReadOnly, 20, 23},
        {"read-only, writable again after waits at their longest", Card::ReadOnly, 40, 47},
        {"out of inodes", Card::OutOfInodes, 20, 23},
        // The file is made but takes no line: each line is tried on it,
        // and no other file is made.
        {"out of blocks", Card::OutOfBlocks, 20, 20},
        {"read-only, built-in waits: the first retry after 4 s", Card::ReadOnly, 1, 4, true},
        {"read-only, built-in waits: the wait doubled to 256 s", Card::ReadOnly, 253, 508, true},
        {"read-only, built-in waits: then 5 minutes apart", Card::ReadOnly, 509, 808, true},
    };
    for (const CardCase &test : cases) {
        SCOPED_TRACE(test.name);
        const QString directory = m_root.filePath(QLatin1String(test.name));
        ASSERT_TRUE(QDir().mkpath(directory));
        const ScratchMount mount(directory, "size=1m,nr_inodes=64,mode=0700");
        if (!mount.isMounted())
            GTEST_SKIP() << "no right to mount a file system: " << mount.error().toStdString();
        // Files of earlier starts, one missing in between.
        for (const char *number : {"00", "03"}) {
            const QString path = QStringLiteral("%1/%2__20000101_%3.log").arg(directory, programName(), QLatin1String(number));
            ASSERT_TRUE(writeFile(path, "[2000-01-01 00:00:00.000000]\t[INFO]\tearlier\n"));
            ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        const int seconds = test.builtInWaits ? kBuiltInCardSeconds : kCardSeconds;
        QProcessEnvironment extra;
        extra.insert(QLatin1String(kRoomAtEnv), QString::number(test.roomAt));
        extra.insert(QLatin1String(kSecondsEnv), QString::number(seconds));
        if (test.builtInWaits)
            extra.insert(QLatin1String(kWaitsEnv), QStringLiteral("built-in"));
        if (test.card == Card::ReadOnly) {
            extra.insert(QLatin1String(kCardEnv), QStringLiteral("read-only"));
            ASSERT_TRUE(mount.remount(true)) << std::strerror(errno);
        } else {
            extra.insert(QLatin1String(kCardEnv), QStringLiteral("full"));
            const QByteArray filler = QFile::encodeName(directory) + "/filler";
            ASSERT_EQ(::mkdir(filler.constData(), 0700), 0);
            const int fd = ::open((filler + "/data").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const bool full = test.card == Card::OutOfBlocks ? fillWithData(fd) : fillWithEmptyFiles(filler + "/f");
            ::close(fd);
            ASSERT_TRUE(full);
        }

        const ChildRun child = run("card-without-room", directory, QString(), extra);
        expectCleanExit(child);
        // Standard output has every line.
        const std::vector<Entry> console = parseLines(child.console);
        ASSERT_EQ(console.size(), size_t(seconds + 1));
        for (int second = 0; second <= seconds; ++second)
            EXPECT_EQ(console[size_t(second)], (Entry{"INFO", QStringLiteral("second %1").arg(second)}));

        // One file made, with the number after the highest there.
        const auto files = logFiles(directory);
        EXPECT_EQ(counters(files), (std::vector<int>{0, 3, 4}));
        if (files.size() != 3)
            continue;
        EXPECT_EQ(files[2].date, QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
        const std::vector<Entry> written = parseLines(readFile(QDir(directory).filePath(files[2].name)));
        std::vector<Entry> expected;
        for (int second = test.firstLine; second <= seconds; ++second)
            expected.push_back({"INFO", QStringLiteral("second %1").arg(second)});
        if (!written.empty())
            EXPECT_EQ(written.front(), expected.front()) << "the first try after room was made came at another second";
        EXPECT_EQ(written, expected);
    }
}

struct FullCardCase
{
    const char *name;
    int ext4BlockSize; // 0: tmpfs
};

void PrintTo(const FullCardCase &c, std::ostream *out)
{
    *out << c.name;
}

class BoostLoggerFullCardTest : public BoostLoggerTest, public ::testing::WithParamInterface<FullCardCase>
{
};

// A line that a card filling up under the log file takes only in part is
// lost whole: its beginning is not left in the file, where the next line
// would be glued to it. Needs the right to mount.
TEST_P(BoostLoggerFullCardTest, APartlyWrittenLineLeavesNothingOfItself)
{
    const FullCardCase &c = GetParam();
    const QString directory = m_root.filePath(QStringLiteral("card"));
    ASSERT_TRUE(QDir().mkpath(directory));
    std::unique_ptr<LoopFileSystem> ext4;
    std::unique_ptr<ScratchMount> tmpfs;
    if (c.ext4BlockSize > 0) {
        ext4 = std::make_unique<LoopFileSystem>(directory, 8 * 1024 * 1024, c.ext4BlockSize);
        if (!ext4->isMounted())
            GTEST_SKIP() << "no ext4 card to be had: " << ext4->whyNot().toStdString();
    } else {
        tmpfs = std::make_unique<ScratchMount>(directory, "size=1m,mode=0700");
        if (!tmpfs->isMounted())
            GTEST_SKIP() << "no right to mount a file system: " << tmpfs->error().toStdString();
    }

    const ChildRun child = run("partial-line", directory);
    expectCleanExit(child);
    const std::vector<Entry> console = parseLines(child.console);
    ASSERT_EQ(console.size(), 3u);
    EXPECT_EQ(console[1].text, QString(3 * 4096, QLatin1Char('y')));
    const auto files = logFiles(directory);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(parseLines(readFile(QDir(directory).filePath(files[0].name))),
              (std::vector<Entry>{{"INFO", "before the card filled"}, {"INFO", "after room was made"}}));
}

INSTANTIATE_TEST_SUITE_P(Cards, BoostLoggerFullCardTest,
                         ::testing::Values(FullCardCase{"Tmpfs", 0}, FullCardCase{"Ext4FourKibBlocks", 4096}),
                         [](const ::testing::TestParamInfo<FullCardCase> &info) { return info.param.name; });

struct FilesGoCase
{
    const char *name;
    const char *how; // what the scenario does, see scenarioFilesGo()
    bool mounted;    // on a tmpfs card of its own
};

void PrintTo(const FilesGoCase &c, std::ostream *out)
{
    *out << c.name;
}

class BoostLoggerFilesGoTest : public BoostLoggerTest, public ::testing::WithParamInterface<FilesGoCase>
{
};

// The numbers go on from the file made before, wherever the files went: a
// new file never takes a number again that this run's files had (they may
// be on a card taken away, to come back), even where the directory has no
// file left to count from.
TEST_P(BoostLoggerFilesGoTest, TheNextFileTakesTheNumberAfterTheLastOneMade)
{
    const FilesGoCase &c = GetParam();
    const QString directory = m_root.filePath(QStringLiteral("card"));
    ASSERT_TRUE(QDir().mkpath(directory));
    std::unique_ptr<ScratchMount> card;
    if (c.mounted) {
        card = std::make_unique<ScratchMount>(directory, "size=1m,nr_inodes=64,mode=0700");
        if (!card->isMounted())
            GTEST_SKIP() << "no right to mount a file system: " << card->error().toStdString();
    }
    // Files of earlier starts, one missing in between: this run's first
    // file is 04.
    for (const char *number : {"00", "03"}) {
        const QString path = QStringLiteral("%1/%2__20000101_%3.log").arg(directory, programName(), QLatin1String(number));
        ASSERT_TRUE(writeFile(path, "[2000-01-01 00:00:00.000000]\t[INFO]\tearlier\n"));
        ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    setSetting(QStringLiteral("maxLogFileSize"), 200);
    QProcessEnvironment extra;
    extra.insert(QLatin1String(kFilesGoEnv), QLatin1String(c.how));

    const ChildRun child = run("files-go", directory, QString(), extra);
    expectCleanExit(child);
    const std::vector<Entry> console = parseLines(child.console);
    ASSERT_FALSE(console.empty());
    EXPECT_TRUE(console.back().text.startsWith(QLatin1String("on the next file"))) << console.back();
    for (const Entry &entry : console)
        EXPECT_EQ(entry.tag, QStringLiteral("INFO")) << entry;
    const auto files = logFiles(directory);
    EXPECT_EQ(counters(files), (std::vector<int>{5}));
    if (files.size() == 1)
        EXPECT_EQ(parseLines(readFile(QDir(directory).filePath(files[0].name))),
                  (std::vector<Entry>{console.back()}));
}

INSTANTIATE_TEST_SUITE_P(
        FilesGo, BoostLoggerFilesGoTest,
        ::testing::Values(FilesGoCase{"RemovedByHand", "removed", false},
                          FilesGoCase{"RemovedToMakeRoomOnACardOutOfInodes", "removed from a full card", true},
                          FilesGoCase{"CardTakenAway", "card taken away", true}),
        [](const ::testing::TestParamInfo<FilesGoCase> &info) { return info.param.name; });

TEST_F(BoostLoggerTest, LinesOfConcurrentThreadsStayWhole)
{
    expectCleanExit(run("threads"));
    const auto entries = onlyFileEntries();
    ASSERT_EQ(entries.size(), 800u);
    std::set<QString> distinct;
    for (const Entry &entry : entries) {
        EXPECT_EQ(entry.tag, QStringLiteral("INFO"));
        distinct.insert(entry.text);
    }
    EXPECT_EQ(distinct.size(), 800u);
}

struct LocationCase
{
    const char *name;
    const char *application;
    const char *logDirSetting; // what the child passes to install()
    const char *expectedDir;   // under the temporary root
};

void PrintTo(const LocationCase &c, std::ostream *out)
{
    *out << c.name;
}

class BoostLoggerLocationTest : public BoostLoggerTest, public ::testing::WithParamInterface<LocationCase>
{
};

TEST_P(BoostLoggerLocationTest, FilesGoToItsDirectory)
{
    const LocationCase &c = GetParam();
    expectCleanExit(run("one-line", QLatin1String(c.logDirSetting), QLatin1String(c.application)));
    const QString expectedDir = m_root.filePath(QLatin1String(c.expectedDir));
    const auto files = logFiles(expectedDir);
    ASSERT_EQ(files.size(), 1u) << expectedDir.toStdString();
    EXPECT_EQ(parseLines(readFile(QDir(expectedDir).filePath(files[0].name))),
              (std::vector<Entry>{{"INFO", "run line"}}));
}

INSTANTIATE_TEST_SUITE_P(
        Programs, BoostLoggerLocationTest,
        ::testing::Values(
                // An empty directory means the data home itself, as for the daemon.
                LocationCase{"Daemon", "Kivara Service", "", "data-home"},
                LocationCase{"Watchdog", "Kivara Watchdog", "app-data",
                             "data-home/Halvorn Lab/Kivara Watchdog"}),
        [](const ::testing::TestParamInfo<LocationCase> &info) { return info.param.name; });

TEST(BoostLoggerRotationParams, OnlyPositiveArgumentsReplaceTheirValue)
{
    const int files = BoostLogger::rotation_max_files;
    const int size = BoostLogger::rotation_file_size;
    const int total = BoostLogger::rotation_max_total_size;

    BoostLogger::setFileRotationParams(0, -5, 2000000);
    EXPECT_EQ(BoostLogger::rotation_max_files, files);
    EXPECT_EQ(BoostLogger::rotation_file_size, size);
    EXPECT_EQ(BoostLogger::rotation_max_total_size, 2000000);

    BoostLogger::setFileRotationParams(7, 4096, -1);
    EXPECT_EQ(BoostLogger::rotation_max_files, 7);
    EXPECT_EQ(BoostLogger::rotation_file_size, 4096);
    EXPECT_EQ(BoostLogger::rotation_max_total_size, 2000000);

    BoostLogger::rotation_max_files = files;
    BoostLogger::rotation_file_size = size;
    BoostLogger::rotation_max_total_size = total;
}
