// The watchdog program, run as a child process against a utility service
// of the test's own on 127.0.0.1 and a free port.
#include "watchdog/KivoUtilityServer.h"
#include "tests/support/freeport.h"
#include "tests/support/loopfilesystem.h"
#include "tests/support/servingsignal.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using apache::thrift::protocol::TCompactProtocolFactory;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;

namespace {

class RecordingService : public kivara::KivoUtilityServerIf
{
public:
    void updateShutdownTimer(const int32_t secsLeft) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(secsLeft);
    }
    std::vector<int32_t> values()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

private:
    std::mutex m_mutex;
    std::vector<int32_t> m_values;
};

quint16 freePort()
{
    return static_cast<quint16>(unusedLoopbackPort());
}

// Also tells when every connection of the service has ended: the server
// drops a connection only once it has read and dispatched all that came
// before the client closed it.
class ConnectionsSignal : public ServingSignal
{
public:
    void *createContext(std::shared_ptr<apache::thrift::protocol::TProtocol>,
                        std::shared_ptr<apache::thrift::protocol::TProtocol>) override
    {
        ++m_open;
        return nullptr;
    }
    void deleteContext(void *, std::shared_ptr<apache::thrift::protocol::TProtocol>,
                       std::shared_ptr<apache::thrift::protocol::TProtocol>) override
    {
        --m_open;
        ++m_ended;
    }
    // At least one connection came, and all have ended.
    bool allEnded() const { return m_ended.load() > 0 && m_open.load() == 0; }

private:
    std::atomic<int> m_open {0};
    std::atomic<int> m_ended {0};
};

class UtilityService
{
public:
    explicit UtilityService(quint16 port)
    {
        m_server = std::make_shared<TThreadedServer>(
            std::make_shared<kivara::KivoUtilityServerProcessor>(handler),
            std::make_shared<TServerSocket>("127.0.0.1", port),
            std::make_shared<TBufferedTransportFactory>(),
            std::make_shared<TCompactProtocolFactory>());
        m_server->setServerEventHandler(m_serving);
        m_thread = std::thread([this] { m_server->serve(); });
        EXPECT_TRUE(m_serving->wait()) << "the test's service never listened";
    }
    ~UtilityService()
    {
        m_server->stop();
        m_thread.join();
    }
    std::shared_ptr<RecordingService> handler = std::make_shared<RecordingService>();

    // The values of the one-way calls of a client that has gone. The
    // process may end before the service has read its last calls (on a busy
    // machine, hundreds of them), so this waits until the service has
    // finished with every connection it was given.
    std::vector<int32_t> valuesOnceClientsGone()
    {
        EXPECT_TRUE(waitUntil([this] { return m_serving->allEnded(); }))
                << "the service never saw the client go";
        return handler->values();
    }

private:
    std::shared_ptr<TThreadedServer> m_server;
    std::shared_ptr<ConnectionsSignal> m_serving = std::make_shared<ConnectionsSignal>();
    std::thread m_thread;
};

// Accepts every connection and closes it at once, without reading.
class DroppingService
{
public:
    explicit DroppingService(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(m_fd, 16);
        m_thread = std::thread([this] {
            while (!m_stop) {
                const int client = ::accept(m_fd, nullptr, nullptr);
                if (client < 0)
                    break;
                ++accepted;
                ::close(client);
            }
        });
    }
    ~DroppingService()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::atomic<int> accepted {0};

private:
    int m_fd;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

class WatchdogProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        port = freePort();
    }

    void setDaemonSetting(const QString &key, const QVariant &value)
    {
        QSettings settings(home.filePath("config/Halvorn Lab/Kivara Service.conf"),
                           QSettings::NativeFormat);
        settings.setValue(key, value);
    }

    void start(const QStringList &arguments = {}, int tickMs = 40, int retryMs = 100)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("KIVOD_UTILITY_PORT", QString::number(port));
        env.insert("KIVOD_WATCHDOG_TICK_MS", QString::number(tickMs));
        env.insert("KIVOD_WATCHDOG_RETRY_MS", QString::number(retryMs));
        process.setProcessEnvironment(env);
        process.start(KIVO_WATCHDOG_PATH, arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Waits for the program to end by itself; returns its exit code.
    int finish()
    {
        EXPECT_TRUE(process.waitForFinished(60000)) << "the watchdog did not end";
        output = QString::fromUtf8(process.readAllStandardOutput());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Standard output is buffered until the program ends; the log file is
    // written line by line.
    QString logText() const
    {
        const QDir logDir(home.filePath("data/Halvorn Lab/Kivara Watchdog"));
        QString text;
        for (const QString &name : logDir.entryList({"*.log"}, QDir::Files, QDir::Name)) {
            QFile log(logDir.filePath(name));
            if (log.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(log.readAll());
        }
        return text;
    }

    // Waits until the log holds the fragment or the program has ended.
    bool waitForLog(const QString &fragment)
    {
        (void)waitUntil([&] { return logText().contains(fragment) || process.state() == QProcess::NotRunning; });
        return logText().contains(fragment);
    }

    QTemporaryDir home;
    quint16 port = 0;
    QProcess process;
    QString output;
};

struct CountdownCase
{
    const char *name;
    QVariant start;
    std::vector<int32_t> expected;
};

void PrintTo(const CountdownCase &c, std::ostream *os) { *os << c.name; }

class Countdown : public WatchdogProcess, public ::testing::WithParamInterface<CountdownCase>
{
};

TEST_P(Countdown, SendsEveryValueThenEnds)
{
    UtilityService service(port);
    if (GetParam().start.isValid())
        setDaemonSetting("secsBeforeShutdownNotification", GetParam().start);
    start();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(service.valuesOnceClientsGone(), GetParam().expected);
    EXPECT_TRUE(output.contains("Shutdown timer mode")) << output.toStdString();
    EXPECT_TRUE(output.contains("Watchdog stopped"));
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, Countdown,
    ::testing::Values(CountdownCase{"fromFive", 5, {5, 4, 3, 2, 1, 0}},
                      CountdownCase{"fromZero", 0, {0}},
                      CountdownCase{"negative", -3, {-3}},
                      CountdownCase{"notANumber", "soon", {0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WatchdogProcess, DefaultStartsAtSixHundred)
{
    UtilityService service(port);
    start({}, 1);
    EXPECT_EQ(finish(), 0);
    const auto values = service.valuesOnceClientsGone();
    ASSERT_EQ(values.size(), 601u);
    EXPECT_EQ(values.front(), 600);
    EXPECT_EQ(values.back(), 0);
}

TEST_F(WatchdogProcess, ServiceComingUpLateGetsTheCurrentValue)
{
    setDaemonSetting("secsBeforeShutdownNotification", 60);
    start({}, 40, 100);
    // However long the program takes to start, the service comes up after
    // its first attempt failed.
    ASSERT_TRUE(waitForLog("Could not connect to service"));
    UtilityService service(port);
    EXPECT_EQ(finish(), 0);

    EXPECT_TRUE(output.contains("Could not connect to service"));
    EXPECT_TRUE(output.contains("trying again"));
    const auto values = service.valuesOnceClientsGone();
    ASSERT_FALSE(values.empty());
    EXPECT_LT(values.front(), 60);
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_EQ(values[i], values[i - 1] - 1);
    EXPECT_EQ(values.back(), 0);
}

// A service that takes connections and drops every one of them makes each
// send fail; the watchdog keeps reconnecting from the event loop and still
// ends its countdown.
TEST_F(WatchdogProcess, DroppingServiceDoesNotStallTheCountdown)
{
    DroppingService service(port);
    setDaemonSetting("secsBeforeShutdownNotification", 25);
    start({}, 40, 100);
    EXPECT_EQ(finish(), 0);
    EXPECT_GT(service.accepted.load(), 1);
    EXPECT_TRUE(output.contains("ERROR: ")) << output.toStdString();
    EXPECT_TRUE(output.contains("Watchdog stopped"));
}

TEST_F(WatchdogProcess, WatchdogModeOnlyRuns)
{
    DroppingService service(port);
    start({"-w"});
    // Standard output is buffered and lost with the kill; the file is not.
    EXPECT_TRUE(waitForLog("Watchdog mode"));
    EXPECT_FALSE(process.waitForFinished(500));
    process.kill();
    process.waitForFinished(5000);
    const QDir logDir(home.filePath("data/Halvorn Lab/Kivara Watchdog"));
    const QStringList logs = logDir.entryList({"*.log"}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    // Named after the executable, as the daemon's files are.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^KivoWatchdog__\\d{8}_\\d{2}\\.log$")).match(logs.front()).hasMatch())
            << logs.front().toStdString();
    QFile log(logDir.filePath(logs.front()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    output = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(output.contains("\"Kivara Watchdog\" \"1.0.1909.24.2751ZQ\" started")) << output.toStdString();
    EXPECT_TRUE(output.contains("Watchdog mode"));
    EXPECT_EQ(service.accepted.load(), 0);
}

TEST_F(WatchdogProcess, UnknownOptionEndsWithOneAndLogsNothing)
{
    start({"-x"});
    EXPECT_EQ(finish(), 1);
    EXPECT_FALSE(output.contains("started"));
    EXPECT_TRUE(QDir(home.filePath("data/Halvorn Lab/Kivara Watchdog"))
                    .entryList({"*.log"}, QDir::Files).isEmpty());
}

TEST_F(WatchdogProcess, RotationDefaultsWrittenBack)
{
    UtilityService service(port);
    setDaemonSetting("secsBeforeShutdownNotification", 1);
    start();
    EXPECT_EQ(finish(), 0);

    QSettings own(home.filePath("config/Halvorn Lab/Kivara Watchdog.conf"), QSettings::NativeFormat);
    EXPECT_EQ(own.value("maxLogFilesNum").toInt(), 100);
    EXPECT_EQ(own.value("maxLogFileSize").toInt(), 10485760);
    EXPECT_EQ(own.value("maxLogsSize").toInt(), 146800640);

    const QStringList logs = QDir(home.filePath("data/Halvorn Lab/Kivara Watchdog"))
                                 .entryList({"KivoWatchdog__*_00.log"}, QDir::Files);
    ASSERT_EQ(logs.size(), 1);
}

struct FullCardCase
{
    const char *name;
    int blockSize;
    int freeBlocks;
};

void PrintTo(const FullCardCase &c, std::ostream *os) { *os << c.name; }

class WatchdogOnAFullCard : public WatchdogProcess, public ::testing::WithParamInterface<FullCardCase>
{
};

// The watchdog writes its rotation keys back when they read 0. On a card
// with hardly any room left that save replaced its settings file with a
// short or empty one.
TEST_P(WatchdogOnAFullCard, ItsSettingsFileIsKeptOrWrittenWhole)
{
    const FullCardCase &c = GetParam();
    const LoopFileSystem card(home.path(), 16 * 1024 * 1024, c.blockSize);
    if (!card.isMounted())
        GTEST_SKIP() << "no ext4 card to be had: " << card.whyNot().toStdString();
    UtilityService service(port);
    setDaemonSetting("secsBeforeShutdownNotification", 1);
    const QString own = home.filePath("config/Halvorn Lab/Kivara Watchdog.conf");
    // More than a block of either size, without the rotation keys.
    const QString note(3000, QLatin1Char('n'));
    ASSERT_TRUE(writeFile(own, "[General]\nisDebug=false\nnote=" + note.toLatin1() + '\n'));
    ASSERT_TRUE(QDir().mkpath(home.filePath("data")));
    const QByteArray before = readFile(own);
    ASSERT_TRUE(card.leaveFreeBlocks(c.freeBlocks)) << "the card cannot be left with " << c.freeBlocks << " blocks";

    start();
    EXPECT_EQ(finish(), 0) << output.toStdString();
    const QByteArray after = readFile(own);
    if (c.freeBlocks == 0)
        EXPECT_EQ(after, before);
    if (after != before) {
        // Read as Qt's own format reads it, from a copy off the card.
        QTemporaryDir copies;
        ASSERT_TRUE(writeFile(copies.filePath("copy.ini"), after));
        const QSettings copy(copies.filePath("copy.ini"), QSettings::IniFormat);
        EXPECT_EQ(copy.value("note").toString(), note) << "the file was replaced by " << after.size() << " bytes";
        EXPECT_EQ(copy.value("maxLogFilesNum").toInt(), 100);
        EXPECT_EQ(copy.value("maxLogFileSize").toInt(), 10485760);
        EXPECT_EQ(copy.value("maxLogsSize").toInt(), 146800640);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ext4, WatchdogOnAFullCard,
    ::testing::Values(FullCardCase{"oneKibNoBlock", 1024, 0}, FullCardCase{"oneKibOneBlock", 1024, 1},
                      FullCardCase{"oneKibTwoBlocks", 1024, 2}, FullCardCase{"oneKibThreeBlocks", 1024, 3},
                      FullCardCase{"fourKibNoBlock", 4096, 0}, FullCardCase{"fourKibOneBlock", 4096, 1},
                      FullCardCase{"fourKibTwoBlocks", 4096, 2}, FullCardCase{"fourKibThreeBlocks", 4096, 3}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
