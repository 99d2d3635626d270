// The watchdog against a utility service that is stuck: one that listens
// but has stopped accepting (its accept queue is full, so the system drops
// every further handshake and a connect without a time-out would wait
// minutes for the handshake retries), and one that accepts but never reads
// (once the socket buffers are full a send would wait for ever). Either way
// no countdown tick may be held up.
#include "tests/support/freeport.h"
#include "tests/support/loopbacklisteners.h"
#include "watchdog/utilityserviceclient.h"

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

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using apache::thrift::transport::TTransportException;

namespace {

// Accepts every connection and keeps it open without ever reading; the
// receive buffer is as small as the system allows.
class NonReadingService
{
public:
    static constexpr int kPollMs = 20;

    NonReadingService()
    {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int smallest = 1;
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(m_listenFd, 8);
        socklen_t length = sizeof(address);
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd entry{m_listenFd, POLLIN, 0};
                if (::poll(&entry, 1, kPollMs) <= 0)
                    continue;
                const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_accepted.push_back(fd);
                    ++accepted;
                }
            }
        });
    }
    ~NonReadingService()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_accepted)
            ::close(fd);
        ::close(m_listenFd);
    }
    // Resets every accepted connection, so that a sender blocked on one
    // gets an error.
    void closeConnections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const linger reset{1, 0};
        for (int fd : m_accepted) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            ::close(fd);
        }
        m_accepted.clear();
    }

    NonReadingService(const NonReadingService &) = delete;
    NonReadingService &operator=(const NonReadingService &) = delete;

    quint16 port() const { return static_cast<quint16>(m_port); }
    std::atomic<int> accepted{0};

private:
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<int> m_accepted;
    std::thread m_thread;
};

struct StalledServiceCase
{
    const char *name;
    int start; // seconds of the countdown
    int tickMs;
    int retryMs;
    int timeoutMs; // connect and send time-outs
};

void PrintTo(const StalledServiceCase &c, std::ostream *out)
{
    *out << c.name;
}

class StalledService : public ::testing::TestWithParam<StalledServiceCase>
{
protected:
    void SetUp() override { ASSERT_TRUE(home.isValid()); }

    // Runs the countdown against the port and waits for the program to end
    // by itself, at most boundMs; whether it ended with exit code 0.
    bool runCountdown(quint16 port, int boundMs)
    {
        const StalledServiceCase &c = GetParam();
        QSettings settings(home.filePath("config/Halvorn Lab/Kivara Service.conf"), QSettings::NativeFormat);
        settings.setValue("secsBeforeShutdownNotification", c.start);
        settings.sync();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("KIVOD_UTILITY_PORT", QString::number(port));
        env.insert("KIVOD_WATCHDOG_TICK_MS", QString::number(c.tickMs));
        env.insert("KIVOD_WATCHDOG_RETRY_MS", QString::number(c.retryMs));
        env.insert("KIVOD_WATCHDOG_CONNECT_TIMEOUT_MS", QString::number(c.timeoutMs));
        env.insert("KIVOD_WATCHDOG_SEND_TIMEOUT_MS", QString::number(c.timeoutMs));
        process.setProcessEnvironment(env);
        process.start(KIVO_WATCHDOG_PATH, QStringList());
        if (!process.waitForStarted(10000)) {
            ADD_FAILURE() << "the watchdog did not start";
            return false;
        }
        if (!process.waitForFinished(boundMs)) {
            ADD_FAILURE() << "the countdown did not end within " << boundMs << " ms";
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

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

class NotAccepting : public StalledService
{
};

TEST_P(NotAccepting, CountdownEndsOnTime)
{
    const StalledServiceCase &c = GetParam();
    UnansweredPort service;
    ASSERT_TRUE(service.full()) << "the listener's accept queue did not fill";

    // The countdown's own length is (start + 1) ticks; even with every tick
    // late by a whole connect time-out and ample start-up time the program
    // ends long before a single connect would give up by itself (about two
    // minutes of handshake retries).
    const int ticks = c.start + 1;
    EXPECT_TRUE(runCountdown(static_cast<quint16>(service.port()), 15000 + ticks * (c.tickMs + c.timeoutMs) * 10));

    const QString log = logText();
    EXPECT_TRUE(log.contains("Watchdog stopped")) << log.toStdString();
    // The first attempt at start-up and at least one retry while it ran.
    EXPECT_GE(log.count("Could not connect to service"), 2) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, NotAccepting,
    ::testing::Values(StalledServiceCase{"retriesBetweenTicks", 10, 100, 150, 50},
                      StalledServiceCase{"retryEveryTick", 10, 100, 100, 50},
                      StalledServiceCase{"retriesSpanSeveralTicks", 12, 50, 200, 25}),
    [](const auto &info) { return std::string(info.param.name); });

// A connection's buffers take megabytes, days of countdown messages, so the
// send is driven here directly, as fast as it goes.
TEST(UtilityServiceConnection, SendToAServiceThatStoppedReadingTimesOut)
{
    NonReadingService service;
    std::shared_ptr<kivara::KivoUtilityServerConcurrentClient> client;
    ASSERT_EQ(UtilityServiceClient::connect(static_cast<quint16>(service.port()), client, UtilityServiceClient::kConnectTimeoutMs, 50),
              UtilityServiceClient::kConnected);

    std::promise<std::string> outcome;
    std::future<std::string> result = outcome.get_future();
    std::thread sender([&] {
        // Far more than any socket buffers hold.
        constexpr int kMaxMessages = 20 * 1000 * 1000;
        try {
            for (int i = 0; i < kMaxMessages; ++i)
                client->updateShutdownTimer(i);
            outcome.set_value("every send went through");
        } catch (const TTransportException &e) {
            outcome.set_value(e.getType() == TTransportException::TIMED_OUT ? "timed out" : e.what());
        }
    });
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Frees a sender that would otherwise wait for ever.
    service.closeConnections();
    sender.join();
    ASSERT_TRUE(ended) << "a send waited on the full connection";
    EXPECT_EQ(result.get(), "timed out");
}

} // namespace
