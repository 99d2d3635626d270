// The watchdog against a utility service that listens but has stopped
// accepting: its accept queue is full, so the system drops every further
// handshake and a connect without a time-out would wait minutes for the
// handshake retries while no countdown tick runs.
#include "tests/support/freeport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// Listens on 127.0.0.1 with a backlog of 0 and never accepts; the queue is
// filled with connections until a handshake no longer completes.
class FullAcceptQueue
{
public:
    static constexpr int kMaxFillers = 16;
    static constexpr int kHandshakeWaitMs = 200;

    FullAcceptQueue()
    {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(m_listenFd, 0);
        socklen_t length = sizeof(address);
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);

        for (int filler = 0; filler < kMaxFillers && !m_full; ++filler) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            m_fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
                continue;
            pollfd entry{fd, POLLOUT, 0};
            m_full = ::poll(&entry, 1, kHandshakeWaitMs) == 0;
        }
    }
    ~FullAcceptQueue()
    {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_listenFd);
    }
    FullAcceptQueue(const FullAcceptQueue &) = delete;
    FullAcceptQueue &operator=(const FullAcceptQueue &) = delete;

    quint16 port() const { return static_cast<quint16>(m_port); }
    bool full() const { return m_full; }

private:
    int m_listenFd = -1;
    int m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

struct StalledServiceCase
{
    const char *name;
    int start;     // seconds of the countdown
    int tickMs;
    int retryMs;
    int connectTimeoutMs;
};

void PrintTo(const StalledServiceCase &c, std::ostream *out)
{
    *out << c.name;
}

class StalledService : public ::testing::TestWithParam<StalledServiceCase>
{
protected:
    void SetUp() override { ASSERT_TRUE(home.isValid()); }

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

    QTemporaryDir home;
    QProcess process;
};

TEST_P(StalledService, CountdownEndsOnTime)
{
    const StalledServiceCase &c = GetParam();
    FullAcceptQueue service;
    ASSERT_TRUE(service.full()) << "the listener's accept queue did not fill";

    QSettings settings(home.filePath("config/Halvorn Lab/Kivara Service.conf"), QSettings::NativeFormat);
    settings.setValue("secsBeforeShutdownNotification", c.start);
    settings.sync();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("KIVOD_UTILITY_PORT", QString::number(service.port()));
    env.insert("KIVOD_WATCHDOG_TICK_MS", QString::number(c.tickMs));
    env.insert("KIVOD_WATCHDOG_RETRY_MS", QString::number(c.retryMs));
    env.insert("KIVOD_WATCHDOG_CONNECT_TIMEOUT_MS", QString::number(c.connectTimeoutMs));
    process.setProcessEnvironment(env);
    process.start(KIVO_WATCHDOG_PATH, QStringList());
    ASSERT_TRUE(process.waitForStarted(10000));

    // The countdown's own length is (start + 1) ticks; even with every tick
    // late by a whole connect time-out and ample start-up time the program
    // ends long before a single connect would give up by itself (about two
    // minutes of handshake retries).
    const int ticks = c.start + 1;
    const int bound = 15000 + ticks * (c.tickMs + c.connectTimeoutMs) * 10;
    ASSERT_TRUE(process.waitForFinished(bound)) << "the countdown did not end within " << bound << " ms";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);

    const QString log = logText();
    EXPECT_TRUE(log.contains("Watchdog stopped")) << log.toStdString();
    // The first attempt at start-up and at least one retry while it ran.
    EXPECT_GE(log.count("Could not connect to service"), 2) << log.toStdString();
    EXPECT_FALSE(log.contains("connected\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, StalledService,
    ::testing::Values(StalledServiceCase{"retriesBetweenTicks", 10, 100, 150, 50},
                      StalledServiceCase{"retryEveryTick", 10, 100, 100, 50},
                      StalledServiceCase{"retriesSpanSeveralTicks", 12, 50, 200, 25}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
