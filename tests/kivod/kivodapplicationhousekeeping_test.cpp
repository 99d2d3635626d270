// The application's once-a-second tick (load and battery logs, first-run
// stamp) and the file server that follows the main-computer setting and the
// local address, on a real KivodApplication in this process.
#include "tests/kivod/eventrows.h"
#include "tests/support/logcapture.h"
#include "tests/support/freeport.h"
#include "tests/support/qstringprinters.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "kivod/kivodapplication.h"
#include "platform/abshardwareloadmonitor.h"
#include "common/clock.h"
#include "common/settings/settingsfile.h"
#include "connectivity/connectivitymanager.h"
#include "connectivity/networkinterfaces.h"
#include "serversync/fileserver/maincomputerservice.h"
#include "store/datamanager.h"
#include "store/migrations.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimerEvent>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The local address that the tests give the device lies in 198.51.100.0/24,
// which this machine does not have. A socket bound to such an address is
// bound to the same port of 127.0.0.1 instead, so the file server really
// listens and the tests reach it on the loopback interface.
extern "C" int bind(int fd, const sockaddr *address, socklen_t length)
{
    using Bind = int (*)(int, const sockaddr *, socklen_t);
    static const Bind real = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    if (address && address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in moved = *reinterpret_cast<const sockaddr_in *>(address);
        if ((ntohl(moved.sin_addr.s_addr) & 0xffffff00u) == 0xc6336400u) {
            moved.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return real(fd, reinterpret_cast<const sockaddr *>(&moved), sizeof(moved));
        }
    }
    return real(fd, address, length);
}

namespace {

int applicationArgc = 1;
char applicationName[] = "kivod";
char *applicationArgv[] = {applicationName, nullptr};
char **applicationArgvPointer = applicationArgv;

class TestApplication : public KivodApplication
{
public:
    TestApplication() : KivodApplication(applicationArgc, &applicationArgvPointer) {}

    void tick()
    {
        QTimerEvent event(0);
        timerEvent(&event);
    }
};

// Probes that answer what the test sets, counting the reads.
class FakeLoadMonitor : public AbsHardwareLoadMonitor
{
public:
    ProbeResult cpu, temperature, utilization;
    bool available = true;
    int reads = 0;

    ProbeResult cpuLoad() override { return read(cpu); }
    ProbeResult gpuTemperature() override { return read(temperature); }
    ProbeResult gpuUtilization() override { return read(utilization); }
    bool isCpuLoadAvailable() const override { return available; }
    bool isGpuAvailable() const override { return available; }

    // When each tick asked whether the monitor is there (just after its
    // battery check, just before its load check) and when each probe was
    // read, in milliseconds of `clock`.
    QElapsedTimer clock;
    mutable std::vector<qint64> askedAt;
    std::vector<qint64> readAt;

    bool isAvailable() const override
    {
        askedAt.push_back(clock.isValid() ? clock.elapsed() : -1);
        return AbsHardwareLoadMonitor::isAvailable();
    }

private:
    ProbeResult read(const ProbeResult &result)
    {
        ++reads;
        readAt.push_back(clock.isValid() ? clock.elapsed() : -1);
        return result;
    }
};

AbsHardwareLoadMonitor::ProbeResult measured(double value)
{
    AbsHardwareLoadMonitor::ProbeResult result;
    result.value = value;
    return result;
}

AbsHardwareLoadMonitor::ProbeResult failed(const QString &error)
{
    AbsHardwareLoadMonitor::ProbeResult result;
    result.error = error;
    return result;
}

const char kLocalAddress[] = "198.51.100.7";
const char kOtherLocalAddress[] = "198.51.100.8";
constexpr int kOverheat = 16;

// A temporary data home, settings file and interface list, then the
// application, then the migrated database (the driver needs the
// application to exist).
class ApplicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        QDir().mkpath(dataHome());
        QDir().mkpath(m_root.path() + QStringLiteral("/config"));
        QDir().mkpath(m_root.path() + QStringLiteral("/fs"));
        setEnv("XDG_DATA_HOME", dataHome());
        setEnv("XDG_CONFIG_HOME", m_root.path() + QStringLiteral("/config"));
        setEnv("KIVOD_ROOT", m_root.path() + QStringLiteral("/fs"));
        setEnv("HOME", m_root.path());
        setEnv("KIVOD_CONNECTIVITY", QStringLiteral("test"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_root.path() + QStringLiteral("/config"));
        // Where a handle of the INI format alone looks.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_root.path() + QStringLiteral("/config"));
        QCoreApplication::setOrganizationName(QStringLiteral("Halvorn Lab"));
        QCoreApplication::setApplicationName(QStringLiteral("Kivara Service"));
        m_port = unusedLoopbackPort();
        QSettings().setValue(QStringLiteral("fileserverPort"), m_port);
        setLocalAddress(m_initialAddress);

        m_app = std::make_unique<TestApplication>();
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        database.setDatabaseName(dataHome() + QStringLiteral("/data.sqlite"));
        ASSERT_TRUE(database.open() && run_migrations(database));
    }

    void TearDown() override
    {
        m_app.reset();
        QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
        NetworkInterfaces::setProvider(nullptr);
        KivodApplication::setLogIntervalsForTesting(0, 0);
        Clock::setNowForTesting({});
        for (auto it = m_savedEnv.crbegin(); it != m_savedEnv.crend(); ++it) {
            if (it->second.isNull())
                qunsetenv(it->first.constData());
            else
                qputenv(it->first.constData(), it->second);
        }
    }

    QString dataHome() const { return m_root.path() + QStringLiteral("/data"); }

    // The interface list from now on: "wlan0" with the address, or without
    // one for an empty text.
    static void setLocalAddress(const QString &address)
    {
        NetworkInterfaceEntry loopback;
        loopback.name = QStringLiteral("lo");
        loopback.flags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::IsLoopBack;
        loopback.addresses = {QHostAddress(QHostAddress::LocalHost)};
        NetworkInterfaceEntry wireless;
        wireless.name = QStringLiteral("wlan0");
        wireless.flags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
        wireless.hardwareAddress = QStringLiteral("aa:bb:cc:dd:ee:01");
        if (!address.isEmpty())
            wireless.addresses = {QHostAddress(address)};
        const QList<NetworkInterfaceEntry> interfaces{loopback, wireless};
        NetworkInterfaces::setProvider([interfaces] { return interfaces; });
    }

    // The connectivity back end notices the changed interface list when
    // networking is switched, and every manager of this thread looks again.
    void changeLocalAddress(const QString &address)
    {
        setLocalAddress(address);
        ConnectivityManager manager;
        manager.enableNetworking(QStringLiteral("test-network-3"));
        settle();
    }

    // Delivers the queued settings and address changes.
    static void settle()
    {
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents();
    }

    MainComputerService *fileServer() const { return m_app->findChild<MainComputerService *>(); }

    // Whether the file server listens on the local address and the port of
    // "fileserverPort" and serves the content directory there.
    ::testing::AssertionResult servesOn(const QString &address)
    {
        MainComputerService *server = fileServer();
        if (!server->isListening())
            return ::testing::AssertionFailure() << "not listening";
        if (server->host() != address)
            return ::testing::AssertionFailure() << "host " << server->host().toStdString();
        const QTcpServer *socket = server->findChild<QTcpServer *>();
        if (!socket || socket->serverPort() != m_port)
            return ::testing::AssertionFailure() << "port " << (socket ? socket->serverPort() : 0);
        const QByteArray reply = httpGet("/clip.mp4");
        const QList<QByteArray> statusLine = reply.left(reply.indexOf("\r\n")).split(' ');
        if (statusLine.size() < 2 || statusLine.at(1) != "200" || !reply.endsWith("\r\n\r\nvideo"))
            return ::testing::AssertionFailure() << "reply " << reply.toStdString();
        return ::testing::AssertionSuccess();
    }

    QByteArray httpGet(const QByteArray &path)
    {
        QTcpSocket socket;
        QByteArray received;
        QObject::connect(&socket, &QTcpSocket::connected, [&] {
            socket.write("GET " + path + " HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n");
        });
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), m_port);
        QElapsedTimer timer;
        timer.start();
        while (socket.state() != QAbstractSocket::UnconnectedState && !received.endsWith("video")
               && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return received + socket.readAll();
    }

    bool writeClip()
    {
        QDir().mkpath(dataHome() + QStringLiteral("/Content"));
        QFile file(dataHome() + QStringLiteral("/Content/clip.mp4"));
        return file.open(QIODevice::WriteOnly) && file.write("video") == 5;
    }

    // (type, value) of the events table, on a connection of the test's own.
    std::vector<std::pair<int, int>> events() const
    {
        std::vector<std::pair<int, int>> rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("eventRows"));
            db.setDatabaseName(dataHome() + QStringLiteral("/data.sqlite"));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(QStringLiteral("SELECT eventType, contentId FROM events ORDER BY id"))) {
                    while (query.next())
                        rows.emplace_back(query.value(0).toInt(), query.value(1).toInt());
                }
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("eventRows"));
        return rows;
    }

    QString m_initialAddress = QString::fromLatin1(kLocalAddress);
    quint16 m_port = 0;
    std::unique_ptr<TestApplication> m_app;

    // The temporary tree: data home, settings, KIVOD_ROOT ("fs") and HOME.
    QString root() const { return m_root.path(); }

    // Sets a variable until the test ends.
    void setEnv(const char *name, const QString &value)
    {
        m_savedEnv.emplace_back(QByteArray(name), qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
        qputenv(name, value.toLocal8Bit());
    }

private:

    QTemporaryDir m_root;
    std::vector<std::pair<QByteArray, QByteArray>> m_savedEnv;
};

TEST_F(ApplicationTest, fileServerFollowsSetting)
{
    ASSERT_TRUE(writeClip());
    DataManager store(nullptr);
    m_app->configureFileServer();
    EXPECT_FALSE(fileServer()->isListening());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(store.setMainComputer(true));
        settle();
        EXPECT_TRUE(servesOn(QString::fromLatin1(kLocalAddress)));

        // Other settings leave a listening server alone.
        store.setShowSpecialOffers(true);
        settle();
        EXPECT_TRUE(servesOn(QString::fromLatin1(kLocalAddress)));

        ASSERT_TRUE(store.setMainComputer(false));
        settle();
        EXPECT_FALSE(fileServer()->isListening());
    }

    // Switched off, the server no longer follows the address.
    changeLocalAddress(QString::fromLatin1(kOtherLocalAddress));
    EXPECT_FALSE(fileServer()->isListening());
}

TEST_F(ApplicationTest, failedStartIsRetriedOnChange)
{
    ASSERT_TRUE(writeClip());
    DataManager store(nullptr);
    m_app->configureFileServer();

    struct Retry
    {
        const char *name;
        QString addressAfter;
        std::function<void()> trigger;
    };
    const Retry retries[] = {
        {"address change", QString::fromLatin1(kOtherLocalAddress),
         [&] { changeLocalAddress(QString::fromLatin1(kOtherLocalAddress)); }},
        {"settings change", QString::fromLatin1(kOtherLocalAddress), [&] {
             store.setShowSpecialOffers(true);
             settle();
         }},
        {"address back", QString::fromLatin1(kLocalAddress),
         [&] { changeLocalAddress(QString::fromLatin1(kLocalAddress)); }},
    };
    for (const Retry &retry : retries) {
        SCOPED_TRACE(retry.name);
        QTcpServer blocker;
        ASSERT_TRUE(blocker.listen(QHostAddress(QHostAddress::LocalHost), m_port));
        LogCapture messages;
        ASSERT_TRUE(store.setMainComputer(true));
        settle();
        EXPECT_FALSE(fileServer()->isListening());
        EXPECT_TRUE(messages.contains(QtDebugMsg, QStringLiteral("FILESERVER FAILED TO START")));

        blocker.close();
        retry.trigger();
        EXPECT_TRUE(servesOn(retry.addressAfter));

        ASSERT_TRUE(store.setMainComputer(false));
        settle();
        ASSERT_FALSE(fileServer()->isListening());
    }
}

class NoAddressAtStart : public ApplicationTest
{
protected:
    void SetUp() override
    {
        m_initialAddress.clear();
        ApplicationTest::SetUp();
    }
};

TEST_F(NoAddressAtStart, fileServerFollowsAddress)
{
    ASSERT_TRUE(writeClip());
    DataManager store(nullptr);
    ASSERT_TRUE(store.setMainComputer(true));
    {
        LogCapture messages;
        m_app->configureFileServer();
        EXPECT_TRUE(messages.contains(QtInfoMsg, QStringLiteral("Local IP was not found. Cannot start file server.")));
        EXPECT_FALSE(fileServer()->isListening());
        settle();
    }

    changeLocalAddress(QString::fromLatin1(kLocalAddress));
    EXPECT_TRUE(servesOn(QString::fromLatin1(kLocalAddress)));

    changeLocalAddress(QString());
    EXPECT_FALSE(fileServer()->isListening());
    EXPECT_TRUE(httpGet("/clip.mp4").isEmpty());

    changeLocalAddress(QString::fromLatin1(kLocalAddress));
    EXPECT_TRUE(servesOn(QString::fromLatin1(kLocalAddress)));
}

TEST_F(ApplicationTest, loadPassSetsOverheatBit)
{
    auto *monitor = new FakeLoadMonitor;
    m_app->setHardwareMonitor(monitor);
    KivodApplication::setLogIntervalsForTesting(0, 1);
    DataManager store(nullptr);

    using Lines = std::vector<std::pair<QtMsgType, QString>>;
    struct Case
    {
        const char *name;
        AbsHardwareLoadMonitor::ProbeResult cpu, temperature, utilization;
        Lines lines;
        std::vector<std::pair<int, int>> events;
        bool overheat;
    };
    const Case cases[] = {
        {"at the upper thresholds", measured(50.0), measured(75.0), measured(30.0),
         {{QtInfoMsg, "CPU Load - 50 %"}, {QtInfoMsg, "GPU Temperature - 75C"}, {QtDebugMsg, "GPU Utilization - 30%"}},
         {{24, 50}, {25, 75}, {26, 30}}, false},
        {"hot CPU", measured(50.5), measured(74.0), measured(50.25),
         {{QtWarningMsg, "CPU Load - 50.5 %"}, {QtInfoMsg, "GPU Temperature - 74C"},
          {QtWarningMsg, "GPU Utilization - 50.25%"}},
         {{24, 50}, {25, 74}, {26, 50}}, true},
        {"hot GPU, other probes failing", failed("no cpu"), measured(80.75), failed("no gpu"),
         {{QtInfoMsg, "Failed to get CPU load:  \"no cpu\""}, {QtWarningMsg, "GPU Temperature - 80.75C"},
          {QtInfoMsg, "Failed to get GPU Utilization:  \"no gpu\""}},
         {{25, 80}}, true},
        {"every probe failing", failed("a"), failed("b"), failed("c"),
         {{QtInfoMsg, "Failed to get CPU load:  \"a\""}, {QtInfoMsg, "Failed to get GPU Temperature:  \"b\""},
          {QtInfoMsg, "Failed to get GPU Utilization:  \"c\""}},
         {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        monitor->cpu = c.cpu;
        monitor->temperature = c.temperature;
        monitor->utilization = c.utilization;
        // The bit starts the other way round, so that the pass must change it.
        if (c.overheat)
            store.removeErrors(kOverheat);
        else
            store.setErrors(kOverheat);
        const size_t eventsBefore = events().size();
        QThread::msleep(2);

        LogCapture messages;
        m_app->tick();

        Lines load;
        for (const LogCapture::Line &line : messages.lines()) {
            if (line.text.contains(QStringLiteral("CPU")) || line.text.contains(QStringLiteral("GPU")))
                load.emplace_back(line.type, line.text);
        }
        EXPECT_EQ(load, c.lines);
        const std::vector<std::pair<int, int>> all = events();
        const std::vector<std::pair<int, int>> recorded(all.begin() + long(eventsBefore), all.end());
        EXPECT_EQ(recorded, c.events);
        EXPECT_EQ((store.getAllErrors() & kOverheat) != 0, c.overheat);
    }
}

TEST_F(ApplicationTest, loadLoggedOncePerInterval)
{
    constexpr int kIntervalMs = 1000;
    auto *monitor = new FakeLoadMonitor;
    monitor->cpu = measured(10);
    monitor->temperature = measured(40);
    monitor->utilization = measured(5);
    m_app->setHardwareMonitor(monitor);
    KivodApplication::setLogIntervalsForTesting(kIntervalMs, kIntervalMs);
    DataManager store(nullptr);
    LogCapture messages;
    const QString battery = QStringLiteral("Battery status - \"not-implemented\"");

    // The first tick logs both at once; both intervals start during it,
    // after the clock's start.
    monitor->clock.start();
    m_app->tick();
    EXPECT_EQ(monitor->reads, 3);
    EXPECT_EQ(messages.count(QtInfoMsg, battery), 1);
    EXPECT_EQ(events().size(), 3u);

    // A tick within the interval logs nothing again. The interval outlasts
    // the first tick's three event commits even with every sync delayed; on
    // a card slower still the second tick may come after it. Its logs are
    // judged by when it made its checks, and the next ticks are counted
    // from what it did.
    m_app->tick();
    ASSERT_EQ(monitor->askedAt.size(), 2u);
    const int loadPasses = monitor->reads / 3;
    const int batteryLines = messages.count(QtInfoMsg, battery);
    EXPECT_EQ(monitor->reads % 3, 0);
    EXPECT_EQ(events().size(), 3u * size_t(loadPasses));
    EXPECT_LE(loadPasses, 2);
    EXPECT_LE(batteryLines, 2);
    // The battery check comes before the monitor is asked.
    if (batteryLines > 1)
        EXPECT_GE(monitor->askedAt[1], kIntervalMs) << "the battery logged again within its interval";
    if (loadPasses > 1)
        EXPECT_GE(monitor->readAt[3], kIntervalMs) << "the load logged again within its interval";

    // Once the interval has passed, the next tick logs both again.
    QThread::msleep(kIntervalMs + 20);
    m_app->tick();
    EXPECT_EQ(monitor->reads, 3 * (loadPasses + 1));
    EXPECT_EQ(messages.count(QtInfoMsg, battery), batteryLines + 1);
    EXPECT_EQ(events().size(), 3u * size_t(loadPasses + 1));

    // A monitor that is not available is not read, and the bit is left as
    // it is.
    monitor->available = false;
    store.setErrors(kOverheat);
    QThread::msleep(kIntervalMs + 20);
    m_app->tick();
    EXPECT_EQ(monitor->reads, 3 * (loadPasses + 1));
    EXPECT_EQ(events().size(), 3u * size_t(loadPasses + 1));
    EXPECT_EQ(store.getAllErrors() & kOverheat, kOverheat);
}

TEST_F(ApplicationTest, firstRunStampedNoScreenSaver)
{
    const QDateTime now(QDate(2024, 3, 5), QTime(6, 7, 8));
    Clock::setNowForTesting([now] { return now; });

    struct Case
    {
        const char *name;
        QVariant isFirstRun;
        QVariant firstRunAt;
        QVariant expected;
        bool firstRunLine;
    };
    const Case cases[] = {
        {"first run, never stamped", QVariant(), QVariant(), "2024-03-05T06:07:08", true},
        {"first run, stamped before", true, "2023-01-01T00:00:00", "2023-01-01T00:00:00", true},
        {"after the first update", false, QVariant(), QVariant(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Written as the daemon writes them: it holds its own file.
            SettingsChange settings;
            settings.remove(QStringLiteral("isFirstRun"));
            settings.remove(QStringLiteral("firstRunAt"));
            if (c.isFirstRun.isValid())
                settings.set(QStringLiteral("isFirstRun"), c.isFirstRun);
            if (c.firstRunAt.isValid())
                settings.set(QStringLiteral("firstRunAt"), c.firstRunAt);
            // The shortest idle threshold: the platform still reports no
            // idle time, so nothing starts.
            settings.set(QStringLiteral("idleTime"), 0);
            ASSERT_TRUE(SettingsFile().save(settings));
        }
        LogCapture messages;
        m_app->tick();

        EXPECT_EQ(QSettings().value(QStringLiteral("firstRunAt")), c.expected);
        EXPECT_EQ(messages.contains(QtDebugMsg, QStringLiteral("(kivod.timerEvent)isFirstRun==true")), c.firstRunLine);
        EXPECT_TRUE(messages.contains(QtDebugMsg, QStringLiteral("(kivod.timerEvent)idleTimer -1")));
        EXPECT_FALSE(messages.contains(QtInfoMsg, QStringLiteral("User is idle")));
    }
}

// The screen saver outlives the daemon: it must not keep a descriptor of
// the daemon's own but its standard input, output and error. Libraries open
// theirs without close-on-exec, as this one is.
TEST_F(ApplicationTest, screenSaverGetsNoDescriptorOfTheDaemons)
{
    const QString stubs = root() + QStringLiteral("/stubs");
    ASSERT_TRUE(QDir().mkpath(stubs));
    const QString listing = root() + QStringLiteral("/fs/kvscreensaver.descriptors");
    {
        // Lists what its descriptors point to, then ends.
        QFile stub(stubs + QStringLiteral("/kvscreensaver"));
        ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
        stub.write("#!/bin/sh\n"
                   "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done >\"$KIVOD_ROOT/kvscreensaver.descriptors.part\"\n"
                   "mv \"$KIVOD_ROOT/kvscreensaver.descriptors.part\" \"$KIVOD_ROOT/kvscreensaver.descriptors\"\n");
        stub.close();
        ASSERT_TRUE(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    setEnv("PATH", stubs + QLatin1Char(':') + qEnvironmentVariable("PATH"));

    const QByteArray held = QFile::encodeName(root() + QStringLiteral("/held-by-the-daemon"));
    const int descriptor = ::open(held.constData(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(descriptor, 3);

    emit m_app->handler()->runScreensaver();
    const bool listed = waitUntil([&] { return QFileInfo::exists(listing); }, 30000);
    ::close(descriptor);
    ASSERT_TRUE(listed) << "the screen saver did not run";
    const QString targets = QString::fromLocal8Bit(readFile(listing));
    EXPECT_FALSE(targets.contains(QLatin1String("held-by-the-daemon"))) << targets.toStdString();
}

} // namespace

// Each test makes its own application object, so there is none here.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
