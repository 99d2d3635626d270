/*
 * Checks how SystemInfo works out the device id, device name and vendor from a temporary tree of
 * system files, and what its version and battery texts are. Each parameterised case writes its
 * files under a fresh temporary directory. That directory's path is exported as KIVOD_ROOT before
 * SystemInfo is built. The test then compares the three accessors, and the Qt properties of the
 * same names, with the expected texts. The cases pin down the order of sources: a root UUID line
 * in fstab comes before the eth0 address, and DMI files come before the EDID report.
 */
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "platform/systeminfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QVariant>
#include <gtest/gtest.h>

#include <map>

namespace {

// Absolute system paths; writeFixture appends each one to the temporary root, so /etc/fstab lands
// at <root>/etc/fstab.
const char kFstab[] = "/etc/fstab";
const char kEth0[] = "/sys/class/net/eth0/address";
const char kProductName[] = "/sys/devices/virtual/dmi/id/product_name";
const char kSysVendor[] = "/sys/devices/virtual/dmi/id/sys_vendor";
const char kEdid[] = "/sys/devices/virtual/amhdmitx/amhdmitx0/edid";

// An EDID report used when DMI files are missing; the cases expect the vendor to come from its
// manufacturer-name line and the device name from its product-name line.
const QByteArray kEdidReport =
        "Rx Manufacturer Name: SAM\n"
        "Rx Product Code: 0d71\n"
        "Rx Brand Name: SAM\n"
        "Rx Product Name: SyncMaster 24\n"
        "Physcial size(cm): 53 x 30\n";

// The device identity texts of one fixture tree.
struct IdentityCase
{
    // Printed by PrintTo and returned by the name generator of the suite, so it must be a valid
    // gtest name with no spaces.
    const char *name;
    // System path to file content; an empty map writes nothing, so every source is absent for that
    // case.
    std::map<const char *, QByteArray> files;
    const char *deviceId;
    const char *deviceName;
    const char *vendor;
};

// Makes gtest print only the case name instead of dumping the struct's bytes when a case fails.
void PrintTo(const IdentityCase &c, std::ostream *out)
{
    *out << c.name;
}

class SystemInfoTest : public ::testing::TestWithParam<IdentityCase>
{
protected:
    void SetUp() override
    {
        // If the temporary directory could not be created, every fixture path would be invalid, so
        // the test stops here.
        ASSERT_TRUE(m_root.isValid());
        // Set before any SystemInfo is constructed in the test body; the expected texts only hold
        // if SystemInfo resolves its system paths under this root.
        m_variables.set("KIVOD_ROOT", m_root.path());
    }
    // Undoes the change made in SetUp, so that KIVOD_ROOT does not carry over into later tests in
    // the same process.
    void TearDown() override { m_variables.restore(); }

    void writeFixture(const char *systemPath, const QByteArray &content)
    {
        // An ASSERT in a void helper only returns from the helper, so after a failed write the
        // test body still runs, with that fixture missing.
        ASSERT_TRUE(writeFile(m_root.path() + QLatin1String(systemPath), content));
    }

    // QTemporaryDir removes itself and its contents when the fixture is destroyed, so each case
    // starts from an empty tree.
    QTemporaryDir m_root;
    EnvironmentVariables m_variables;
};

} // namespace

TEST_P(SystemInfoTest, Identity)
{
    const IdentityCase &c = GetParam();
    // Every file of the case is written before SystemInfo is constructed below.
    for (const auto &file : c.files)
        writeFixture(file.first, file.second);

    const SystemInfo info(nullptr);
    // An empty expected text compares against an empty QString, which covers the cases where no
    // source applies.
    EXPECT_EQ(info.deviceId(), QString::fromUtf8(c.deviceId));
    EXPECT_EQ(info.deviceName(), QString::fromUtf8(c.deviceName));
    EXPECT_EQ(info.vendor(), QString::fromUtf8(c.vendor));
    // The same texts through the Qt properties.
    EXPECT_EQ(info.property("deviceId").toString(), QString::fromUtf8(c.deviceId));
    EXPECT_EQ(info.property("deviceName").toString(), QString::fromUtf8(c.deviceName));
    EXPECT_EQ(info.property("vendor").toString(), QString::fromUtf8(c.vendor));
}

// Only an unindented, upper-case UUID= line mounted at / counts as the root. In the first case the
// /boot and /storage UUIDs and the device-path root are passed over, which gives abcd-1234. In the
// other fstab cases a tab, a space, LABEL= or lower-case uuid= makes the line fail, and the eth0
// address is used instead. The 25-byte eth0 content keeps its embedded NUL and trailing bytes, and
// the expected id shows that the leading space and everything from the newline on are dropped. A
// blank product_name file gives an empty name rather than the EDID one.
INSTANTIATE_TEST_SUITE_P(
        Trees, SystemInfoTest,
        ::testing::Values(
                IdentityCase{"RootUuidAfterOtherLines",
                             {{kFstab, "# <file system> <mount point> <type>\n"
                                       "proc /proc proc defaults 0 0\n"
                                       "UUID=1111-aaaa /boot vfat defaults 0 2\n"
                                       "/dev/mmcblk0p3 /data ext4 defaults 0 2\n"
                                       "\n"
                                       "UUID=abcd-1234 / ext4 defaults 0 1\n"
                                       "UUID=ffff-0000 /storage ext4 defaults 0 2\n"},
                              {kEth0, "00:11:22:33:44:55\n"}},
                             "abcd-1234", "", ""},
                IdentityCase{"CommentedRootUsesEth0",
                             {{kFstab, "#UUID=abcd-1234 / ext4 defaults 0 1\n"
                                       "/dev/mmcblk0p2 / ext4 defaults 0 1\n"},
                              {kEth0, "00:11:22:33:44:55\n"}},
                             "00:11:22:33:44:55", "", ""},
                IdentityCase{"IndentedOrLabelledRootUsesEth0",
                             {{kFstab, "\tUUID=abcd-1234 / ext4 defaults 0 1\n"
                                       " UUID=abcd-5678 / ext4 defaults 0 1\n"
                                       "LABEL=root / ext4 defaults 0 1\n"
                                       "uuid=abcd-9abc / ext4 defaults 0 1\n"},
                              {kEth0, "00:11:22:33:44:55\n"}},
                             "00:11:22:33:44:55", "", ""},
                IdentityCase{"NoFstabEth0AddressTrimmed",
                             {{kEth0, QByteArray(" aa:bb:cc:dd:ee:ff\n\0junk", 25)}},
                             "aa:bb:cc:dd:ee:ff", "", ""},
                IdentityCase{"NeitherSource", {}, "", "", ""},
                IdentityCase{"DmiPresentWinsOverEdid",
                             {{kProductName, "  Showcase Player S2 \n"},
                              {kSysVendor, "Halvorn\n"},
                              {kEdid, kEdidReport}},
                             "", "Showcase Player S2", "Halvorn"},
                IdentityCase{"DmiMissingEdidLines",
                             {{kEdid, kEdidReport}},
                             "", "SyncMaster 24", "SAM"},
                IdentityCase{"EmptyDmiFileIsNotReplacedByEdid",
                             {{kProductName, "\n"}, {kEdid, kEdidReport}},
                             "", "", "SAM"},
                IdentityCase{"EdidWithoutTheLabels",
                             {{kEdid, "Rx Manufacturer Name: SAM\nRx Product Code: 0d71\n"}},
                             "", "", ""}),
        [](const ::testing::TestParamInfo<IdentityCase> &info) { return info.param.name; });

// The built-in version string is returned only while the application version is empty; any
// non-empty application version replaces it.
TEST(SystemInfoVersion, FallsBackToTheBuiltInVersion)
{
    const QString old = QCoreApplication::applicationVersion();
    // Constructed before the application version changes, yet the two results differ, which shows
    // that version() reads the application version on each call.
    const SystemInfo info(nullptr);
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(info.version(), QStringLiteral("1.0.1909.24.2751ZQ"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.0.1"));
    EXPECT_EQ(info.version(), QStringLiteral("2.0.1"));
    // Puts back the process-wide value so that other tests see the application version they
    // started with.
    QCoreApplication::setApplicationVersion(old);
    // No battery source is set up here, and the test expects this fixed text.
    EXPECT_EQ(info.batteryStatus(), QStringLiteral("not-implemented"));
}
