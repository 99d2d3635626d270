/*
 * Tests ConnectivityManager against the fixed "test" back end, chosen through the
 * KIVOD_CONNECTIVITY variable, with network interfaces supplied by a swappable provider. The
 * fixture installs both before each test and undoes them afterwards, so every manager built in a
 * test sees the same starting state: five networks with row 2 active. Tests reach the back end
 * through ConnectivityManagerPrivate::get() and watch each manager's signals with QSignalSpy. They
 * pin down several behaviours: managers in one thread share one back end, each thread gets its
 * own, and a fresh back end follows the last manager's destruction. They also cover the model rows
 * and roles, and the rule that picks the local IPv4 address.
 */
#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "connectivity/connectivitymanager.h"
#include "connectivity/connectivitymanagerprivate.h"
#include "connectivity/networkinterfaces.h"

#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// Builds one fake interface record. Each address string is parsed by QHostAddress, so IPv4 and
// IPv6 text can be mixed, and the addresses keep the given order, which LocalIpAddressRule depends
// on. The hardware address defaults to an empty QString.
NetworkInterfaceEntry interfaceEntry(const QString &name, QNetworkInterface::InterfaceFlags flags,
                                     const QStringList &addresses, const QString &hardwareAddress = QString())
{
    NetworkInterfaceEntry entry;
    entry.name = name;
    entry.flags = flags;
    entry.hardwareAddress = hardwareAddress;
    for (const QString &address : addresses)
        entry.addresses.append(QHostAddress(address));
    return entry;
}

// upRunning marks an ordinary active interface; loopback adds IsLoopBack, so cases can show that
// loopback interfaces are passed over.
const QNetworkInterface::InterfaceFlags upRunning = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
const QNetworkInterface::InterfaceFlags loopback =
    QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::IsLoopBack;

// Every test runs over the fixed back end and a made-up interface list.
class ConnectivityTestBackEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_variables.set("KIVOD_CONNECTIVITY", QStringLiteral("test"));
        setInterfaces({interfaceEntry("lo", loopback, {"127.0.0.1"}),
                       interfaceEntry("wlan0", upRunning, {"192.168.5.20"}, "aa:bb:cc:dd:ee:01")});
    }

    void TearDown() override
    {
        // Clearing the provider with nullptr keeps one test's fake interfaces from leaking into
        // the next.
        NetworkInterfaces::setProvider(nullptr);
        m_variables.restore();
    }

    void setInterfaces(const QList<NetworkInterfaceEntry> &interfaces)
    {
        // The lambda captures the list by value, so the provider stays valid after the caller's
        // list is gone. Managers only see the new list when they next read it, at construction or
        // in obtainLocalIpAddress.
        NetworkInterfaces::setProvider([interfaces] { return interfaces; });
    }

    // Collects NameRole for rows 0 to rowCount()-1 in row order, so a whole model can be compared
    // with one QStringList.
    static QStringList names(const ConnectivityManager &manager)
    {
        QStringList result;
        for (int row = 0; row < manager.rowCount(); ++row)
            result.append(manager.data(manager.index(row), ConnectivityManager::NameRole).toString());
        return result;
    }

    // Records the environment changes made in SetUp so TearDown can restore them.
    EnvironmentVariables m_variables;
};

} // namespace

TEST_F(ConnectivityTestBackEnd, FixedNetworksThirdActive)
{
    ConnectivityManager manager;

    EXPECT_EQ(names(manager),
              QStringList({"test-network-1", "test-network-2", "test-network-3", "test-network-4", "mossy_den"}));
    // On the fixed back end each row's hardware address equals its name, while hwAddress() reports
    // a separate fixed device address.
    for (int row = 0; row < manager.rowCount(); ++row) {
        EXPECT_EQ(manager.data(manager.index(row), ConnectivityManager::HardwareAddressRole).toString(),
                  names(manager).at(row));
    }
    EXPECT_EQ(manager.activeNetworkIndex(), 2);
    EXPECT_TRUE(manager.hasActiveNetwork());
    EXPECT_EQ(manager.activeNetwork(), WifiNetwork("test-network-3", "test-network-3"));
    EXPECT_EQ(manager.hwAddress(), "60:03:08:ef:60:ae");
    // The fixed back end answers true for any network name.
    EXPECT_TRUE(manager.isConnectedToNetwork("anything"));
    EXPECT_TRUE(manager.validateActiveNetwork());

    // The flag starts false. enableNetworking sets it, cancel leaves it set, and disableNetworking
    // clears it.
    EXPECT_FALSE(manager.isNetworkingEnabled());
    manager.enableNetworking("test-network-3", true);
    EXPECT_TRUE(manager.isNetworkingEnabled());
    manager.cancel();
    EXPECT_TRUE(manager.isNetworkingEnabled()) << "cancel does nothing on the fixed back end";
    manager.disableNetworking();
    EXPECT_FALSE(manager.isNetworkingEnabled());
}

// The table fixes the rule for indexByName. With an empty name and active index 2 or 4, the active
// index comes back even when an empty-named row sits at 5. With active index 0, that empty-named
// row 5 is found instead. Names match case-sensitively, and an unknown name gives 0, not -1.
TEST_F(ConnectivityTestBackEnd, IndexByName)
{
    struct Case
    {
        int activeIndex;
        bool addEmptyNamedNetwork;
        QString name;
        int expected;
    };
    const Case cases[] = {
        {2, false, "", 2},
        {0, false, "", 0},
        {0, true, "", 5},
        {4, true, "", 4},
        {2, false, "test-network-2", 1},
        {2, false, "test-network-1", 0},
        {2, false, "mossy_den", 4},
        {2, false, "not-listed", 0},
        {2, false, "TEST-NETWORK-2", 0},
    };
    for (const Case &c : cases) {
        ConnectivityManager manager;
        if (c.addEmptyNamedNetwork)
            ConnectivityManagerPrivate::get()->addNetwork(WifiNetwork("", "hidden"), false);
        manager.setActiveNetworkIndex(c.activeIndex);
        EXPECT_EQ(manager.indexByName(c.name), c.expected)
            << "name " << c.name.toStdString() << ", active index " << c.activeIndex;
    }
}

// Rows past the end, an invalid index and any role other than the two custom ones all yield an
// invalid QVariant. rowCount ignores its parent argument.
TEST_F(ConnectivityTestBackEnd, ModelBoundsAndActiveOutOfRange)
{
    ConnectivityManager manager;

    EXPECT_FALSE(manager.data(manager.index(5), ConnectivityManager::NameRole).isValid());
    EXPECT_FALSE(manager.data(QModelIndex(), ConnectivityManager::NameRole).isValid());
    EXPECT_FALSE(manager.data(manager.index(0), Qt::UserRole).isValid());
    EXPECT_FALSE(manager.data(manager.index(0), Qt::DisplayRole).isValid());
    EXPECT_EQ(manager.rowCount(manager.index(1)), 5) << "the parent is ignored";

    const QHash<int, QByteArray> roles = manager.roleNames();
    // Qt::UserRole is 256, so the two roles are UserRole+1 and UserRole+2, exposed to QML as name
    // and hardwareAddress.
    EXPECT_EQ(roles, (QHash<int, QByteArray>{{257, "name"}, {258, "hardwareAddress"}}));

    // One past the last row (5), negative and far-off indices are all kept as given.
    // hasActiveNetwork then reports false and activeNetwork returns a default WifiNetwork. Setting
    // row 4 afterwards works normally.
    for (int index : {5, -1, 100}) {
        manager.setActiveNetworkIndex(index);
        EXPECT_EQ(manager.activeNetworkIndex(), index) << "stored without a range check";
        EXPECT_FALSE(manager.hasActiveNetwork()) << index;
        EXPECT_EQ(manager.activeNetwork(), WifiNetwork()) << index;
    }
    manager.setActiveNetworkIndex(4);
    EXPECT_EQ(manager.activeNetwork().name, "mossy_den");
}

// Two managers in the same thread read and write one back end, and each emits its own change
// signal.
TEST_F(ConnectivityTestBackEnd, OneThreadSharesState)
{
    ConnectivityManager first;
    ConnectivityManager second;
    QSignalSpy firstIndex(&first, &ConnectivityManager::activeNetworkIndexChanged);
    QSignalSpy secondIndex(&second, &ConnectivityManager::activeNetworkIndexChanged);
    QSignalSpy firstEnabled(&first, &ConnectivityManager::isNetworkingEnabledChanged);
    QSignalSpy secondEnabled(&second, &ConnectivityManager::isNetworkingEnabledChanged);
    QSignalSpy firstHw(&first, &ConnectivityManager::hwAddressChanged);
    QSignalSpy secondHw(&second, &ConnectivityManager::hwAddressChanged);

    first.setActiveNetworkIndex(4);
    EXPECT_EQ(second.activeNetworkIndex(), 4);
    EXPECT_EQ(second.activeNetwork().name, "mossy_den");
    EXPECT_EQ(firstIndex.count(), 1);
    EXPECT_EQ(secondIndex.count(), 1);

    // Setting the flag notifies every manager, also when it does not change.
    ConnectivityManagerPrivate::get()->setNetworkingEnabled(true);
    // The second call sets the same value, yet the counts reach 2, so no equality check suppresses
    // the signal. hwAddressChanged fires alongside each call.
    ConnectivityManagerPrivate::get()->setNetworkingEnabled(true);
    EXPECT_TRUE(second.isNetworkingEnabled());
    EXPECT_EQ(firstEnabled.count(), 2);
    EXPECT_EQ(secondEnabled.count(), 2);
    EXPECT_EQ(firstHw.count(), 2);
    EXPECT_EQ(secondHw.count(), 2);

    // Disabling through the second manager is seen by the first and adds a third notification
    // there.
    second.disableNetworking();
    EXPECT_FALSE(first.isNetworkingEnabled());
    EXPECT_EQ(firstEnabled.count(), 3);
}

// A new thread gets a fresh back end, starting at index 2. Managers created later in that thread
// share it, and nothing done there reaches the main thread's back end or signals.
TEST_F(ConnectivityTestBackEnd, OtherThreadHasItsOwnBackEnd)
{
    ConnectivityManager mainManager;
    mainManager.setActiveNetworkIndex(4);
    QSignalSpy mainIndex(&mainManager, &ConnectivityManager::activeNetworkIndexChanged);

    int otherInitialIndex = -1;
    int otherAfterChange = -1;
    bool sameBackEnd = true;
    std::thread other([&] {
        ConnectivityManager otherManager;
        otherInitialIndex = otherManager.activeNetworkIndex();
        otherManager.setActiveNetworkIndex(1);
        otherAfterChange = otherManager.activeNetworkIndex();
        ConnectivityManager secondOnThread;
        sameBackEnd = secondOnThread.activeNetworkIndex() == 1;
    });
    other.join();

    EXPECT_EQ(otherInitialIndex, 2) << "a fresh back end of its own";
    EXPECT_EQ(otherAfterChange, 1);
    EXPECT_TRUE(sameBackEnd) << "managers of the other thread share its back end";
    EXPECT_EQ(mainManager.activeNetworkIndex(), 4);
    // Delivers any queued cross-thread signal first, so a count of 0 shows none was posted.
    QCoreApplication::processEvents();
    EXPECT_EQ(mainIndex.count(), 0);
}

// The back end lives as long as any manager does. Once the last one is destroyed, the next manager
// starts again with 5 rows and index 2.
TEST_F(ConnectivityTestBackEnd, NewBackEndAfterLastManager)
{
    {
        auto first = std::make_unique<ConnectivityManager>();
        auto second = std::make_unique<ConnectivityManager>();
        first->setActiveNetworkIndex(4);
        // get() returns the instance shared by the live managers. The new name "shop" makes a
        // sixth row that the second manager still sees after the first is destroyed.
        ConnectivityManagerPrivate::get()->addNetwork(WifiNetwork("shop", "x"), false);
        first.reset();
        EXPECT_EQ(second->activeNetworkIndex(), 4) << "the back end lives while a manager holds it";
        EXPECT_EQ(second->rowCount(), 6);
    }
    // Both earlier managers are gone by the end of the block, so this one builds a new back end.
    ConnectivityManager fresh;
    EXPECT_EQ(fresh.activeNetworkIndex(), 2);
    EXPECT_EQ(fresh.rowCount(), 5);
}

TEST_F(ConnectivityTestBackEnd, AddNetworkAndSetActiveRow)
{
    ConnectivityManager first;
    ConnectivityManager second;
    QSignalSpy firstRows(&first, &QAbstractItemModel::rowsInserted);
    QSignalSpy secondRows(&second, &QAbstractItemModel::rowsInserted);
    QSignalSpy indexChanged(&second, &ConnectivityManager::activeNetworkIndexChanged);
    // Holding the QSharedPointer keeps the same back end for every call below.
    const QSharedPointer<ConnectivityManagerPrivate> backEnd = ConnectivityManagerPrivate::get();

    // A new name appends one row, announced on every manager.
    EXPECT_EQ(backEnd->addNetwork(WifiNetwork("shop-wifi", "id-1"), false), 5);
    ASSERT_EQ(firstRows.count(), 1);
    ASSERT_EQ(secondRows.count(), 1);
    // rowsInserted carries parent, first and last. Here first and last are both 5, a single row
    // appended after the five fixed ones.
    EXPECT_EQ(secondRows.at(0).at(1).toInt(), 5);
    EXPECT_EQ(secondRows.at(0).at(2).toInt(), 5);
    EXPECT_EQ(first.activeNetworkIndex(), 2);
    EXPECT_EQ(indexChanged.count(), 0);

    // A listed name only takes the new hardware address.
    EXPECT_EQ(backEnd->addNetwork(WifiNetwork("test-network-2", "id-2"), false), 1);
    // An update of an existing row inserts nothing.
    EXPECT_EQ(secondRows.count(), 1);
    EXPECT_EQ(second.data(second.index(1), ConnectivityManager::HardwareAddressRole).toString(), "id-2");

    // makeActive selects the row whether it was added or updated.
    EXPECT_EQ(backEnd->addNetwork(WifiNetwork("test-network-4", "id-4"), true), 3);
    EXPECT_EQ(first.activeNetwork(), WifiNetwork("test-network-4", "id-4"));
    EXPECT_EQ(secondRows.count(), 1);

    // setActiveNetwork with a listed name and another address updates it.
    first.setActiveNetwork(WifiNetwork("mossy_den", "id-5"));
    EXPECT_EQ(secondRows.count(), 1);
    EXPECT_EQ(second.activeNetworkIndex(), 4);
    EXPECT_EQ(second.activeNetwork(), WifiNetwork("mossy_den", "id-5"));

    // ... and with a new name appends it and selects it.
    first.setActiveNetwork(WifiNetwork("back-room", "id-7"));
    ASSERT_EQ(secondRows.count(), 2);
    // The unlisted name is appended at row 6 and selected. That makes three index changes in all:
    // one from addNetwork with makeActive true and two from setActiveNetwork.
    EXPECT_EQ(secondRows.at(1).at(1).toInt(), 6);
    EXPECT_EQ(second.activeNetworkIndex(), 6);
    EXPECT_EQ(second.rowCount(), 7);
    EXPECT_EQ(indexChanged.count(), 3);
}

// Replacing the list removes all five old rows (last = 4) in one signal and inserts the two new
// ones (last = 1) in another. Active index 2 is kept even though it now points past the end, so
// hasActiveNetwork is false.
TEST_F(ConnectivityTestBackEnd, ReplaceNetworksKeepsTheActiveIndex)
{
    ConnectivityManager manager;
    QSignalSpy removed(&manager, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&manager, &QAbstractItemModel::rowsInserted);
    QList<WifiNetwork> networks{WifiNetwork("a", "1"), WifiNetwork("b", "2")};

    ConnectivityManagerPrivate::get()->replaceNetworks(networks);

    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(2).toInt(), 4);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.at(0).at(2).toInt(), 1);
    EXPECT_EQ(names(manager), QStringList({"a", "b"}));
    EXPECT_EQ(manager.activeNetworkIndex(), 2);
    EXPECT_FALSE(manager.hasActiveNetwork());
}

// The local address over made-up interface lists.
TEST_F(ConnectivityTestBackEnd, LocalIpAddressRule)
{
    struct Case
    {
        const char *what;
        QList<NetworkInterfaceEntry> interfaces;
        QString expected;
    };
    const Case cases[] = {
        {"IPv6 only",
         {interfaceEntry("lo", loopback, {"127.0.0.1", "::1"}),
          interfaceEntry("wlan0", upRunning, {"fe80::1", "2001:db8::5"})},
         ""},
        {"loopback only", {interfaceEntry("lo", loopback, {"127.0.0.1"})}, ""},
        {"loopback address on an ordinary interface", {interfaceEntry("dummy0", upRunning, {"127.0.0.2"})}, ""},
        {"interface down", {interfaceEntry("eth0", {}, {"10.0.0.7"})}, ""},
        {"running is enough", {interfaceEntry("eth0", QNetworkInterface::IsRunning, {"10.0.0.7"})}, "10.0.0.7"},
        {"up is enough", {interfaceEntry("eth0", QNetworkInterface::IsUp, {"10.0.0.7"})}, "10.0.0.7"},
        {"first IPv4 after IPv6",
         {interfaceEntry("wlan0", upRunning, {"fe80::1", "192.168.1.4", "192.168.1.5"})},
         "192.168.1.4"},
        {"first usable interface in list order",
         {interfaceEntry("lo", loopback, {"127.0.0.1"}), interfaceEntry("eth0", {}, {"10.0.0.7"}),
          interfaceEntry("wlan0", upRunning, {"192.168.1.9"}), interfaceEntry("wlan1", upRunning, {"192.168.2.9"})},
         "192.168.1.9"},
    };
    for (const Case &c : cases) {
        // The provider and LogCapture come before the manager because the constructor reads the
        // address and logs the warning.
        setInterfaces(c.interfaces);
        LogCapture messages;
        ConnectivityManager manager;
        // A null QHostAddress prints as an empty string, so the expected "" and isNull agree.
        EXPECT_EQ(manager.localIpAddress().toString(), c.expected) << c.what;
        EXPECT_EQ(manager.localIpAddress().isNull(), c.expected.isEmpty()) << c.what;
        EXPECT_EQ(messages.count(QtWarningMsg, "Cannot find local IP address"), c.expected.isEmpty() ? 1 : 0)
            << c.what;
    }
}

TEST_F(ConnectivityTestBackEnd, LocalIpAddressSignalsChangesOnly)
{
    ConnectivityManager manager;
    ASSERT_EQ(manager.localIpAddress().toString(), "192.168.5.20");
    QSignalSpy changed(&manager, &ConnectivityManager::localIpAddressChanged);

    // The method is called by name through the meta-object, and DirectConnection runs it at once.
    // The interfaces are unchanged, so nothing is signalled.
    QMetaObject::invokeMethod(&manager, "obtainLocalIpAddress", Qt::DirectConnection);
    EXPECT_EQ(changed.count(), 0) << "the address found at construction";

    setInterfaces({interfaceEntry("wlan0", upRunning, {"192.168.5.21"})});
    QMetaObject::invokeMethod(&manager, "obtainLocalIpAddress", Qt::DirectConnection);
    QMetaObject::invokeMethod(&manager, "obtainLocalIpAddress", Qt::DirectConnection);
    ASSERT_EQ(changed.count(), 1) << "the same address twice signals once";
    EXPECT_EQ(changed.at(0).at(0).toString(), "192.168.5.21");
    // The Qt property returns the same stored address as the getter.
    EXPECT_EQ(manager.property("localIpAddress").value<QHostAddress>(), QHostAddress("192.168.5.21"));

    // Losing the address signals the empty text every time.
    setInterfaces({interfaceEntry("wlan0", upRunning, {"fe80::1"})});
    LogCapture messages;
    // With only IPv6 left, each read signals the empty text and warns again. So a lost address,
    // unlike a found one, is reported every time.
    QMetaObject::invokeMethod(&manager, "obtainLocalIpAddress", Qt::DirectConnection);
    QMetaObject::invokeMethod(&manager, "obtainLocalIpAddress", Qt::DirectConnection);
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.at(1).at(0).toString(), "");
    EXPECT_EQ(changed.at(2).at(0).toString(), "");
    EXPECT_TRUE(manager.localIpAddress().isNull());
    EXPECT_EQ(messages.count(QtWarningMsg, "Cannot find local IP address"), 2);
}

TEST_F(ConnectivityTestBackEnd, NetworkingFlagRereadsAddress)
{
    ConnectivityManager manager;
    QSignalSpy changed(&manager, &ConnectivityManager::localIpAddressChanged);
    // The interfaces change after construction, so only a fresh read can see 10.1.1.1.
    setInterfaces({interfaceEntry("wlan0", upRunning, {"10.1.1.1"})});

    // Enabling networking rereads the address, giving exactly one change signal with the new
    // value.
    manager.enableNetworking("test-network-3");

    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), "10.1.1.1");
}

// The log lines are part of the tested behaviour. setNetworkingEnabled logs the old value and then
// the new one, here false and then true, and emits a debug line from the change notification.
TEST_F(ConnectivityTestBackEnd, LogsTheFlagQueries)
{
    ConnectivityManager manager;
    LogCapture messages;

    manager.isNetworkingEnabled();
    manager.isConnectedToNetwork("shop-wifi");
    ConnectivityManagerPrivate::get()->setNetworkingEnabled(true);

    EXPECT_TRUE(messages.contains(QtInfoMsg, "isNetworkingEnabled("));
    EXPECT_TRUE(messages.contains(QtInfoMsg, "isConnectedToNetwork( \"shop-wifi\" ) =>  true"));
    EXPECT_TRUE(messages.contains(QtInfoMsg, "setNetworkingEnabled false true"));
    EXPECT_TRUE(messages.contains(QtDebugMsg, "__isNetworkEnabledChanged("));
}
