/*
 * Tests of ConnectivityManager's bearer back end, run against a fake platform in place of the
 * system's. SetUp forces the bearer back end through KIVOD_CONNECTIVITY, shortens the back end's
 * waits, and installs a factory that wraps one shared FakeBearer in each FakeBearerPlatform it
 * makes. It also installs an interface provider that lists one wlan0. FakeSession records every
 * call it gets, with its session index and thread, into the FakeBearer. Tests check those records
 * and the captured log lines to see which session methods ran, in what order, and on which thread.
 * Each test builds its own managers, and TearDown flushes pending deletions before it removes the
 * factory, the provider, the waits and the variable.
 */
#include "tests/support/testenvironment.h"
#include "tests/support/waituntil.h"
#include "connectivity/bearerplatform.h"
#include "tests/support/logcapture.h"
#include "connectivity/connectivitymanager.h"
#include "connectivity/connectivitymanagerprivate.h"
#include "connectivity/networkinterfaces.h"
#include "connectivity/qtbearerconnectivitymanagerprivate.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace {

// Declared ahead because FakeBearer keeps QPointers to sessions; a QPointer turns null once its
// session is deleted, which the tests read as the session having been disposed of.
class FakeSession;

// What the fake platform knows and what it saw, shared between the test and
// the platform objects that the back end owns.
struct FakeBearer
{
    // NeverOpens leaves the session closed in state Invalid. OpensAtOnce marks it open inside
    // open() and never emits opened(). OpensLater marks it open and emits opened() from a
    // zero-delay timer, so that happens only once the session's thread runs its event loop.
    enum OpenBehaviour { NeverOpens, OpensAtOnce, OpensLater };

    // One recorded call: the session's index in FakeBearer::sessions, the method's name, and the
    // thread that made the call.
    struct Call
    {
        int session;
        QString method;
        QThread *thread;
    };

    // Answered by canStartAndStopInterfaces(); BackEndChoice flips it to see which back end a
    // manager picks.
    bool canStartAndStop = true;
    // Returned as they are, in this order, by every allConfigurations() call, so they also set the
    // manager's row order.
    QList<BearerConfiguration> configurations;
    // Reported by a session only while it is open; it differs from wlan0's address so a test can
    // tell which source hwAddress() came from.
    QString interfaceHardwareAddress = "02:00:00:00:00:01";
    // Decides per attempt (0, 1, ...) how the session behaves.
    std::function<OpenBehaviour(int attempt)> behaviour = [](int) { return NeverOpens; };
    // Runs inside the session's open(), on the thread that calls it.
    std::function<void(int attempt)> onOpen;

    // Counts scans, so a test can check that a call did exactly one scan.
    int allConfigurationsCalls = 0;
    // The index in this list is a session's attempt number. It is not under the mutex: only
    // createSession appends to it, and the tests clear it between cases.
    QList<QPointer<FakeSession>> sessions;

    // Guards only calls, because sessions record from whatever thread calls them; it is mutable so
    // the const readers can lock it.
    mutable QMutex mutex;
    QList<Call> calls;

    void record(int session, const QString &method)
    {
        QMutexLocker lock(&mutex);
        calls.append({session, method, QThread::currentThread()});
    }

    // Names of the methods one session got, in call order, so a test can ask what came last.
    QStringList methods(int session) const
    {
        QMutexLocker lock(&mutex);
        QStringList result;
        for (const Call &call : calls) {
            if (call.session == session)
                result.append(call.method);
        }
        return result;
    }

    // The thread of every recorded call on every session, used to check that only the owner's
    // thread touched a session.
    QList<QThread *> threads() const
    {
        QMutexLocker lock(&mutex);
        QList<QThread *> result;
        for (const Call &call : calls)
            result.append(call.thread);
        return result;
    }
};

// Every override records itself before it answers, so even read-only calls show up in the order
// and thread checks.
class FakeSession : public BearerSession
{
public:
    FakeSession(FakeBearer *bearer, int index, const BearerConfiguration &configuration)
        : m_bearer(bearer), m_index(index), m_configuration(configuration)
    {
    }
    // Records "destroyed", so a session deleted right away and not by deferred delete would show a
    // call after "stop".
    ~FakeSession() override { m_bearer->record(m_index, "destroyed"); }

    BearerConfiguration configuration() const override
    {
        m_bearer->record(m_index, "configuration");
        return m_configuration;
    }
    // The attempt number given to behaviour is this session's index, and each attempt gets a new
    // session. onOpen runs after the behaviour has been applied, still inside open(). The
    // OpensLater timer uses this session as its context, so it is dropped if the session is
    // deleted first.
    void open() override
    {
        m_bearer->record(m_index, "open");
        const FakeBearer::OpenBehaviour behaviour = m_bearer->behaviour(m_index);
        if (behaviour == FakeBearer::OpensAtOnce) {
            markOpen();
        } else if (behaviour == FakeBearer::OpensLater) {
            QTimer::singleShot(0, this, [this] {
                markOpen();
                Q_EMIT opened();
            });
        }
        if (m_bearer->onOpen)
            m_bearer->onOpen(m_index);
    }
    bool isOpen() const override
    {
        m_bearer->record(m_index, "isOpen");
        return m_open;
    }
    // Resets both the open flag and the state, so hwAddress and interfaceValid read as closed
    // afterwards.
    void close() override
    {
        m_bearer->record(m_index, "close");
        m_open = false;
        m_state = Disconnected;
    }
    void stop() override { m_bearer->record(m_index, "stop"); }
    int state() const override
    {
        m_bearer->record(m_index, "state");
        return m_state;
    }
    // 1 for a valid configuration and 4 for an invalid one; FiveFailedAttemptsThenReturns expects
    // code 4 with the "Invalid configuration." text.
    int error() const override
    {
        m_bearer->record(m_index, "error");
        return m_configuration.valid ? 1 : 4;
    }
    QString errorString() const override
    {
        m_bearer->record(m_index, "errorString");
        return m_configuration.valid ? "Session aborted by user or system" : "Invalid configuration.";
    }
    bool interfaceValid() const override
    {
        m_bearer->record(m_index, "interfaceValid");
        return m_open;
    }
    QString interfaceHardwareAddress() const override
    {
        m_bearer->record(m_index, "interfaceHardwareAddress");
        return m_open ? m_bearer->interfaceHardwareAddress : QString();
    }

private:
    // Emits stateChanged but not opened(); only the OpensLater timer follows it with opened().
    void markOpen()
    {
        m_open = true;
        m_state = Connected;
        Q_EMIT stateChanged();
    }

    FakeBearer *m_bearer;
    int m_index;
    BearerConfiguration m_configuration;
    bool m_open = false;
    int m_state = Invalid;
};

// The manager owns this platform, but the data lives in the shared FakeBearer, so it outlives the
// platform and is shared by every manager in a test.
class FakeBearerPlatform : public BearerPlatform
{
public:
    explicit FakeBearerPlatform(std::shared_ptr<FakeBearer> bearer) : m_bearer(std::move(bearer)) {}

    bool canStartAndStopInterfaces() override { return m_bearer->canStartAndStop; }
    QList<BearerConfiguration> allConfigurations() override
    {
        ++m_bearer->allConfigurationsCalls;
        return m_bearer->configurations;
    }
    // Indexes each session by how many sessions came before it, so indices keep growing across
    // managers unless a test clears the list. The fake keeps only a QPointer, so deleting the
    // session is left to whoever receives the pointer.
    BearerSession *createSession(const BearerConfiguration &configuration) override
    {
        auto *session = new FakeSession(m_bearer.get(), m_bearer->sessions.size(), configuration);
        m_bearer->sessions.append(session);
        return session;
    }

private:
    std::shared_ptr<FakeBearer> m_bearer;
    EnvironmentVariables m_variables;
};

// By default the configuration is active, valid and not Ethernet, so most tests give only a name
// and an identifier.
BearerConfiguration configuration(const QString &name, const QString &identifier,
                                  int state = BearerConfiguration::Active, bool valid = true, bool ethernet = false)
{
    BearerConfiguration result;
    result.name = name;
    result.identifier = identifier;
    result.state = state;
    result.valid = valid;
    result.ethernet = ethernet;
    return result;
}

// Delivers pending deleteLater deletions, so a QPointer to a disposed session is null before a
// test checks it.
void flushDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class ConnectivityBearer : public ::testing::Test
{
protected:
    // The waits are the session-open timeout and the pause, going by the defaults restored in
    // TearDown: 50 ms and 5 ms, so a session that never opens fails in 50 ms. The factory lambda
    // copies the shared_ptr, so every platform it makes shares the fixture's FakeBearer.
    void SetUp() override
    {
        m_variables.set("KIVOD_CONNECTIVITY", QStringLiteral("bearer"));
        QtBearerConnectivityManagerPrivate::setWaits(50, 5);
        m_bearer = std::make_shared<FakeBearer>();
        m_bearer->configurations = {configuration("other-net", "id-other"), configuration("shop-wifi", "id-shop")};
        std::shared_ptr<FakeBearer> bearer = m_bearer;
        ConnectivityManagerPrivate::setBearerPlatformFactory(
            [bearer] { return std::make_unique<FakeBearerPlatform>(bearer); });
        NetworkInterfaces::setProvider([] {
            NetworkInterfaceEntry wlan;
            wlan.name = "wlan0";
            wlan.flags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
            wlan.hardwareAddress = "02:00:00:00:00:99";
            wlan.addresses = {QHostAddress("192.168.7.2")};
            return QList<NetworkInterfaceEntry>{wlan};
        });
    }

    // Deferred deletions are flushed before the factory goes, so sessions the back end disposed of
    // are deleted while the fake's state is still in place.
    void TearDown() override
    {
        flushDeferredDeletes();
        ConnectivityManagerPrivate::setBearerPlatformFactory(nullptr);
        NetworkInterfaces::setProvider(nullptr);
        QtBearerConnectivityManagerPrivate::setWaits(QtBearerConnectivityManagerPrivate::DefaultSessionOpenTimeoutMs,
                                                     QtBearerConnectivityManagerPrivate::DefaultPauseMs);
        m_variables.restore();
    }

    // Connects to "shop-wifi" with a session that opens at once.
    void connectAtOnce(ConnectivityManager &manager)
    {
        // An ASSERT in this void helper returns only from the helper, so the calling test goes on
        // even after the check fails.
        m_bearer->behaviour = [](int) { return FakeBearer::OpensAtOnce; };
        manager.enableNetworking("shop-wifi", true);
        ASSERT_TRUE(manager.isNetworkingEnabled());
    }

    std::shared_ptr<FakeBearer> m_bearer;
    EnvironmentVariables m_variables;
};

} // namespace

// HardwareAddressRole shows the configuration's identifier here, and hwAddress stays empty until a
// session has opened.
TEST_F(ConnectivityBearer, ListsTheConfigurations)
{
    LogCapture messages;
    ConnectivityManager manager;

    EXPECT_TRUE(messages.contains(QtDebugMsg, "QtBearerConnectivityManagerPrivate"));
    ASSERT_EQ(manager.rowCount(), 2);
    EXPECT_EQ(manager.data(manager.index(1), ConnectivityManager::NameRole).toString(), "shop-wifi");
    EXPECT_EQ(manager.data(manager.index(1), ConnectivityManager::HardwareAddressRole).toString(), "id-shop");
    EXPECT_EQ(manager.activeNetworkIndex(), 0);
    EXPECT_EQ(manager.hwAddress(), "") << "no session yet";
    EXPECT_FALSE(manager.isConnectedToNetwork("shop-wifi"));
}

// With "test" the fixed back end is chosen even when the platform can start interfaces, and with
// "bearer" the bearer back end is chosen even when it cannot. With the variable unset, the
// platform's capability decides.
TEST_F(ConnectivityBearer, BackEndChoice)
{
    struct Case
    {
        const char *environment;
        bool capability;
        bool bearer;
    };
    const Case cases[] = {
        {"test", true, false},
        {"bearer", false, true},
        {nullptr, true, true},
        {nullptr, false, false},
    };
    for (const Case &c : cases) {
        if (c.environment)
            m_variables.set("KIVOD_CONNECTIVITY", QLatin1String(c.environment));
        else
            m_variables.unset("KIVOD_CONNECTIVITY");
        m_bearer->canStartAndStop = c.capability;
        ConnectivityManager manager;
        // Each back end is told apart by what it shows: the bearer one has the fake's two rows and
        // no address, the fixed one has five rows and its own address.
        const bool isBearer = manager.rowCount() == 2 && manager.hwAddress().isEmpty();
        const bool isFixed = manager.rowCount() == 5 && manager.hwAddress() == "60:03:08:ef:60:ae";
        EXPECT_EQ(isBearer, c.bearer) << (c.environment ? c.environment : "unset") << " " << c.capability;
        EXPECT_EQ(isFixed, !c.bearer) << (c.environment ? c.environment : "unset") << " " << c.capability;
    }
}

// Each case makes five passes over the two configurations and logs one skip line per configuration
// in each pass, so 5 × 2 = 10 skip lines and no session.
TEST_F(ConnectivityBearer, NetworkNotFoundAfterFivePasses)
{
    struct Case
    {
        QString name;
        int configurationState;
        bool disableIfNotConnected;
        const char *skipLine;
    };
    const Case cases[] = {
        {"back-room", BearerConfiguration::Active, true, "name mismatch"},
        {"back-room", BearerConfiguration::Active, false, "name mismatch"},
        {"", BearerConfiguration::Discovered, true, "config is not active, skipping"},
        {"", BearerConfiguration::Discovered, false, "config is not active, skipping"},
    };
    for (const Case &c : cases) {
        m_bearer->configurations = {configuration("other-net", "id-other", c.configurationState),
                                    configuration("shop-wifi", "id-shop", c.configurationState)};
        ConnectivityManager manager;
        // Enabled before, so that only the request can turn it off; for an
        // empty name an enabled flag returns at once, so it starts off there.
        const bool enabledBefore = !c.name.isEmpty();
        ConnectivityManagerPrivate::get()->setNetworkingEnabled(enabledBefore);
        LogCapture messages;

        manager.enableNetworking(c.name, c.disableIfNotConnected);

        // Five iteration lines, the last one numbered 4, so the passes are counted from 0 to 4.
        EXPECT_EQ(messages.count(QtDebugMsg, "ConnManager->enableNetworking() Loop iteration "), 5);
        EXPECT_TRUE(messages.contains(QtDebugMsg, "ConnManager->enableNetworking() Loop iteration  4"));
        EXPECT_EQ(messages.count(QtDebugMsg, c.skipLine), 10);
        EXPECT_EQ(messages.texts(QtWarningMsg),
                  QStringList({QString("Wifi config with name  \"%1\"  not found. Disabling adapter").arg(c.name)}));
        EXPECT_TRUE(m_bearer->sessions.isEmpty());
        EXPECT_EQ(manager.isNetworkingEnabled(), c.disableIfNotConnected ? false : enabledBefore)
            << c.name.toStdString() << " " << c.disableIfNotConnected;
        EXPECT_EQ(messages.contains(QtDebugMsg, "Releasing wifi networking locks"), c.disableIfNotConnected);
    }
}

// The only configuration is invalid, so each of the five attempts fails at once on a new session.
// All five fall in the first pass, so only one iteration is logged and no "not found" follows.
TEST_F(ConnectivityBearer, FiveFailedAttemptsThenReturns)
{
    m_bearer->configurations = {configuration("shop-wifi", "id-shop", BearerConfiguration::Active, false)};
    ConnectivityManager manager;
    LogCapture messages;

    manager.enableNetworking("shop-wifi", true);

    EXPECT_EQ(m_bearer->sessions.size(), 5);
    const QString failed = "Session not opened: \"Invalid configuration.\" .Error code:  4 .State:  0";
    EXPECT_EQ(messages.texts(QtWarningMsg), QStringList({failed, failed, failed, failed, failed}));
    EXPECT_EQ(messages.count(QtDebugMsg, "Loop iteration"), 1) << "the other passes are not tried";
    EXPECT_FALSE(messages.contains(QtWarningMsg, "not found"));
    EXPECT_FALSE(manager.isNetworkingEnabled());
    flushDeferredDeletes();
    for (int i = 0; i < 5; ++i) {
        // Each failed session must be deleted and never stopped, since stop() is kept for dropping
        // a session that worked.
        EXPECT_TRUE(m_bearer->sessions.at(i).isNull()) << "failed session " << i << " disposed of";
        EXPECT_FALSE(m_bearer->methods(i).contains("stop")) << "a failed attempt only disposes";
    }
}

// Attempts 0 and 1 never open and each times out after the 50 ms wait; attempt 2 opens through the
// timer. That gives three sessions, two warnings and one change of the enabled flag.
TEST_F(ConnectivityBearer, OpensOnTheThirdAttempt)
{
    m_bearer->behaviour = [](int attempt) { return attempt == 2 ? FakeBearer::OpensLater : FakeBearer::NeverOpens; };
    ConnectivityManager manager;
    QSignalSpy enabledChanged(&manager, &ConnectivityManager::isNetworkingEnabledChanged);
    LogCapture messages;

    manager.enableNetworking("shop-wifi", true);

    EXPECT_EQ(m_bearer->sessions.size(), 3);
    EXPECT_EQ(messages.count(QtWarningMsg, "Session not opened:"), 2);
    EXPECT_TRUE(manager.isNetworkingEnabled());
    EXPECT_EQ(enabledChanged.count(), 1);
    EXPECT_EQ(manager.activeNetwork(), WifiNetwork("shop-wifi", "")) << "empty until the next scan";
    EXPECT_TRUE(manager.isConnectedToNetwork("shop-wifi"));
    EXPECT_FALSE(manager.isConnectedToNetwork("other-net"));
    // The address comes from the open session, not from wlan0's entry in the interface provider.
    EXPECT_EQ(manager.hwAddress(), "02:00:00:00:00:01");

    // Enabled with an empty name: the scan, and nothing else.
    const int callsBefore = m_bearer->allConfigurationsCalls;
    messages.clear();
    // The manager is already enabled here, so an empty name does only one more allConfigurations()
    // call and makes no new session.
    manager.enableNetworking("", true);
    EXPECT_EQ(m_bearer->allConfigurationsCalls, callsBefore + 1);
    EXPECT_EQ(messages.count(QtDebugMsg, "Loop iteration"), 0);
    EXPECT_EQ(m_bearer->sessions.size(), 3);
    EXPECT_EQ(manager.activeNetwork(), WifiNetwork("shop-wifi", "id-shop")) << "the scan restored the identifier";

    // Enabled with a matching name: one pass, no new session.
    manager.enableNetworking("shop-wifi", true);
    // messages was not cleared after the empty-name call, which logged no iteration, so this count
    // covers only the matching-name call.
    EXPECT_EQ(messages.count(QtDebugMsg, "Loop iteration"), 1);
    EXPECT_EQ(m_bearer->sessions.size(), 3);
}

// The Discovered configuration is skipped once and the first Active one is taken, so exactly one
// session opens.
TEST_F(ConnectivityBearer, EmptyNameTakesTheFirstActiveConfiguration)
{
    m_bearer->configurations = {configuration("other-net", "id-other", BearerConfiguration::Discovered),
                                configuration("shop-wifi", "id-shop", BearerConfiguration::Active)};
    m_bearer->behaviour = [](int) { return FakeBearer::OpensAtOnce; };
    ConnectivityManager manager;
    LogCapture messages;

    manager.enableNetworking("", true);

    EXPECT_TRUE(messages.contains(QtDebugMsg, "no ssid, first update?"));
    EXPECT_EQ(messages.count(QtDebugMsg, "config is not active, skipping"), 1);
    ASSERT_EQ(m_bearer->sessions.size(), 1);
    EXPECT_TRUE(manager.isNetworkingEnabled());
    EXPECT_EQ(manager.activeNetwork().name, "shop-wifi");
}

// Disabling closes and stops the session unless its configuration is both valid and Ethernet; an
// invalid one is stopped even with the Ethernet flag. Either way the flag drops and the session is
// deleted.
TEST_F(ConnectivityBearer, DropRuleSparesEthernet)
{
    struct Case
    {
        const char *what;
        bool valid;
        bool ethernet;
        bool stopsInterface;
    };
    const Case cases[] = {
        {"Wi-Fi", true, false, true},
        {"Ethernet", true, true, false},
        {"Ethernet flag on an invalid configuration", false, true, true},
    };
    for (const Case &c : cases) {
        m_bearer->configurations = {configuration("shop-wifi", "id-shop", BearerConfiguration::Active, c.valid,
                                                  c.ethernet)};
        // Clearing the sessions makes the next session index 0 again, so methods(0) reads only
        // this case's session.
        m_bearer->sessions.clear();
        {
            QMutexLocker lock(&m_bearer->mutex);
            m_bearer->calls.clear();
        }
        ConnectivityManager manager;
        connectAtOnce(manager);
        LogCapture messages;

        manager.disableNetworking();

        const QStringList methods = m_bearer->methods(0);
        EXPECT_EQ(methods.contains("close"), c.stopsInterface) << c.what;
        EXPECT_EQ(methods.contains("stop"), c.stopsInterface) << c.what;
        EXPECT_FALSE(manager.isNetworkingEnabled()) << c.what;
        EXPECT_TRUE(messages.contains(QtDebugMsg, "Releasing wifi networking locks")) << c.what;
        EXPECT_EQ(manager.hwAddress(), "") << c.what << ": the session is gone";
        flushDeferredDeletes();
        EXPECT_TRUE(m_bearer->sessions.at(0).isNull()) << c.what;
    }
}

// The session must only be touched on the back end's thread, and a session
// dropped by cancel while an attempt waits must not be used afterwards.
TEST_F(ConnectivityBearer, CancelDuringAnAttempt)
{
    // The attempt would wait a minute; only the cancel can end it early.
    QtBearerConnectivityManagerPrivate::setWaits(60000, 5);
    // The cancel comes through a second manager, rpcManager, either from a plain thread started
    // inside the first open() or from a zero-delay timer on the owner's thread. The timer can fire
    // only if the attempt's minute-long wait runs the event loop.
    for (const bool fromWorker : {true, false}) {
        m_bearer->sessions.clear();
        {
            QMutexLocker lock(&m_bearer->mutex);
            m_bearer->calls.clear();
        }
        ConnectivityManager manager;
        ConnectivityManager rpcManager;
        std::thread worker;
        // Only attempt 0 starts a cancel. The worker is captured by reference and joined after
        // enableNetworking returns, so the thread never outlives this iteration.
        m_bearer->onOpen = [&](int attempt) {
            if (attempt != 0)
                return;
            if (fromWorker)
                worker = std::thread([&] { rpcManager.cancel(); });
            else
                QTimer::singleShot(0, &rpcManager, [&] { rpcManager.cancel(); });
        };
        LogCapture messages;
        QElapsedTimer elapsed;
        elapsed.start();

        manager.enableNetworking("shop-wifi", true);

        if (worker.joinable())
            worker.join();
        const char *what = fromWorker ? "cancel from a worker thread" : "cancel from the owner's event loop";
        EXPECT_EQ(m_bearer->sessions.size(), 1) << what;
        EXPECT_FALSE(manager.isNetworkingEnabled()) << what;
        // A cancelled attempt is not reported as a session that failed to open.
        EXPECT_FALSE(messages.contains(QtWarningMsg, "Session not opened:")) << what;
        // A hang guard with a wide margin, not a speed target.
        EXPECT_LT(elapsed.elapsed(), 30000) << what << ": the wait ends with the cancel";

        const QStringList methods = m_bearer->methods(0);
        ASSERT_TRUE(methods.contains("stop")) << what;
        // "stop" must be the last recorded call, so no session method runs after the drop;
        // "destroyed" comes only with the later flush.
        EXPECT_EQ(methods.last(), "stop") << what << ": used after the drop: " << methods.join(',').toStdString();
        for (QThread *thread : m_bearer->threads())
            EXPECT_EQ(thread, QThread::currentThread()) << what << ": session touched on another thread";
        flushDeferredDeletes();
        EXPECT_TRUE(m_bearer->sessions.at(0).isNull()) << what;
        m_bearer->onOpen = nullptr;
    }
}

// Calls made from plain threads must be answered without touching the session: the address comes
// from what the owner saw, and the flag drops at once. The session itself is stopped later on the
// owner's thread.
TEST_F(ConnectivityBearer, OtherThreadsNeverTouchTheSession)
{
    ConnectivityManager manager;
    connectAtOnce(manager);
    QThread *const owner = QThread::currentThread();

    QString workerHwAddress;
    bool workerIndexChecked = false;
    std::thread rpcWorker([&] {
        workerHwAddress = manager.hwAddress();
        manager.setActiveNetworkIndex(manager.indexByName("other-net"));
        workerIndexChecked = manager.activeNetworkIndex() == 0;
    });
    rpcWorker.join();
    EXPECT_EQ(workerHwAddress, "02:00:00:00:00:01") << "read from what the owner saw";
    EXPECT_TRUE(workerIndexChecked);

    std::thread updater([&] {
        manager.disableNetworking();
        manager.cleanupSystemResources();
    });
    updater.join();
    EXPECT_FALSE(manager.isNetworkingEnabled()) << "the flag drops at once";

    std::thread reader([&] { workerHwAddress = manager.hwAddress(); });
    reader.join();
    EXPECT_EQ(workerHwAddress, "") << "the dropped session is not reported";

    ASSERT_TRUE(waitUntil([&] { return m_bearer->methods(0).contains("stop"); }))
        << "the owner drops the session once its event loop runs";
    for (QThread *thread : m_bearer->threads())
        EXPECT_EQ(thread, owner);
    EXPECT_FALSE(manager.isConnectedToNetwork("shop-wifi"));
}

// Every recorded session call must come from the test's thread, so the call made on the caller
// thread is carried over to the owner. The test waits on done before it joins the caller.
TEST_F(ConnectivityBearer, EnableFromAnotherThreadRunsOnOwner)
{
    m_bearer->behaviour = [](int) { return FakeBearer::OpensLater; };
    ConnectivityManager manager;
    std::atomic<bool> done{false};

    std::thread caller([&] {
        manager.enableNetworking("shop-wifi", true);
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    caller.join();

    EXPECT_TRUE(manager.isNetworkingEnabled());
    for (QThread *thread : m_bearer->threads())
        EXPECT_EQ(thread, QThread::currentThread());
}

// A second connect to the same network makes no new session. Switching to another network stops
// session 0 and opens session 1.
TEST_F(ConnectivityBearer, ConnectToNetworkSwitchesSessions)
{
    m_bearer->behaviour = [](int) { return FakeBearer::OpensAtOnce; };
    ConnectivityManager manager;

    manager.connectToNetwork("shop-wifi");
    ASSERT_EQ(m_bearer->sessions.size(), 1);
    EXPECT_TRUE(manager.isConnectedToNetwork("shop-wifi"));

    manager.connectToNetwork("shop-wifi");
    EXPECT_EQ(m_bearer->sessions.size(), 1) << "already connected";

    manager.connectToNetwork("other-net");
    ASSERT_EQ(m_bearer->sessions.size(), 2);
    EXPECT_TRUE(m_bearer->methods(0).contains("stop"));
    EXPECT_TRUE(manager.isConnectedToNetwork("other-net"));
    EXPECT_EQ(manager.activeNetwork().name, "other-net");
}

// Destroying a manager, including a second one made while the first is connected, neither closes
// nor stops the open session.
TEST_F(ConnectivityBearer, DestructionLeavesTheSessionOpen)
{
    {
        ConnectivityManager manager;
        connectAtOnce(manager);
        LogCapture messages;
        {
            ConnectivityManager second;
        }
        EXPECT_TRUE(messages.contains(QtDebugMsg, "~ConnectivityManager() 1"));
    }
    EXPECT_FALSE(m_bearer->methods(0).contains("close"));
    EXPECT_FALSE(m_bearer->methods(0).contains("stop"));
}
