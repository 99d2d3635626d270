// Stored error reports carry the device's identity and what it logged.
#include "tests/common/report/raventestsupport.h"

#include <sys/stat.h>

#include <ostream>

using namespace raventest;

namespace {

// Permission bits of a file or directory, -1 when it is missing.
int modeOf(const QString &path)
{
    // lstat reports a symbolic link's own mode, not its target's; any failure, such as a missing
    // path, gives -1.
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits,
    // so a regular file with st_mode 0100600 gives 0600.
    return int(status.st_mode & 07777);
}

// Runs every test under a umask of 022, which would let new files come out 0644, so the owner-only
// modes checked here cannot come from the mask alone.
class RavenStoredModeTest : public RavenFixture
{
protected:
    void SetUp() override
    {
        // The mask is set before the client is made, so the client's files and directory are
        // created under it; the previous mask is kept for TearDown.
        m_previousMask = ::umask(022);
        RavenFixture::SetUp();
        makeRaven();
    }
    void TearDown() override
    {
        // The base TearDown destroys the client first; only then is the caller's umask put back.
        RavenFixture::TearDown();
        ::umask(m_previousMask);
    }

    mode_t m_previousMask = 0;
};

TEST_F(RavenStoredModeTest, anUndeliveredReportIsStoredForTheOwnerOnly)
{
    QSignalSpy spy(raven.get(), &Raven::eventSent);
    // The 500 answer makes delivery fail, so the report is kept on disk.
    server.enqueue(HttpResponse::withStatus(500, "boom"));
    const QString id = report(QStringLiteral("kept for later"));
    // eventSent still fires for the failed delivery, which is what the wait counts.
    ASSERT_TRUE(waitForEvents(spy, 1));

    // The stored file is named by the event id that report() returned.
    ASSERT_EQ(storedFiles(), QStringList{id});
    EXPECT_EQ(modeOf(storedPath(id)), 0600);
    EXPECT_EQ(modeOf(messagesDir()), 0700);
}

// What an earlier version or a looser umask left: restricted at start-up
// with one log line, a stricter mode provisioned kept.
struct ModeCase
{
    const char *name;
    int directory;
    // Ordered like expectedFiles, which must hold at least as many entries, since it is indexed by
    // position.
    QList<int> files;
    int expectedDirectory;
    QList<int> expectedFiles;
    // Whether exactly one "Restricted the permissions" line is expected.
    bool logged;
    // Files whose names begin with a dot, next to the reports.
    QList<int> hiddenFiles = {};
    QList<int> expectedHiddenFiles = {};
};

// Lets gtest print a failing case by its name.
void PrintTo(const ModeCase &modeCase, std::ostream *out)
{
    *out << modeCase.name;
}

class RavenStoredModes : public RavenStoredModeTest, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(RavenStoredModes, restrictedAtStartUp)
{
    const ModeCase &c = GetParam();
    QStringList paths;
    for (int n = 0; n < c.files.size(); ++n) {
        // Gives ids of 32 hex digits, so n = 0 gives 31 zeros and then "1".
        const QString id = QStringLiteral("%1").arg(n + 1, 32, 16, QLatin1Char('0'));
        writeStored(id, "{}");
        paths.append(storedPath(id));
        ASSERT_EQ(::chmod(QFile::encodeName(paths.last()).constData(), mode_t(c.files.at(n))), 0);
    }
    QStringList hiddenPaths;
    for (int n = 0; n < c.hiddenFiles.size(); ++n) {
        writeStored(QStringLiteral(".hidden-%1").arg(n), "{}");
        hiddenPaths.append(storedPath(QStringLiteral(".hidden-%1").arg(n)));
        ASSERT_EQ(::chmod(QFile::encodeName(hiddenPaths.last()).constData(), mode_t(c.hiddenFiles.at(n))), 0);
    }
    // The directory is chmodded last, because a mode such as 0500 could refuse the files written
    // above.
    ASSERT_EQ(::chmod(QFile::encodeName(messagesDir()).constData(), mode_t(c.directory)), 0);

    Raven::restrictStoredReports();

    EXPECT_EQ(modeOf(messagesDir()), c.expectedDirectory);
    for (int n = 0; n < paths.size(); ++n)
        EXPECT_EQ(modeOf(paths.at(n)), c.expectedFiles.at(n)) << n;
    for (int n = 0; n < hiddenPaths.size(); ++n)
        EXPECT_EQ(modeOf(hiddenPaths.at(n)), c.expectedHiddenFiles.at(n)) << hiddenPaths.at(n).toStdString();
    const QStringList lines = log->textsContaining("Restricted the permissions");
    // One pass logs at most one line, even when the directory and several files were loose, as in
    // looseOnes.
    EXPECT_EQ(lines.size(), c.logged ? 1 : 0) << lines.join('\n').toStdString();
    // The emptiness check keeps first() off an empty list after the count check above has already
    // failed.
    if (c.logged && !lines.isEmpty())
        EXPECT_TRUE(lines.first().contains(messagesDir())) << lines.first().toStdString();
    // So that the temporary home can go.
    ::chmod(QFile::encodeName(messagesDir()).constData(), 0700);
}

// Only group and other bits go (0755 becomes 0700, 0640 becomes 0600); stricter modes such as 0500
// and 0400 stay and are not logged.
INSTANTIATE_TEST_SUITE_P(
    Raven, RavenStoredModes,
    ::testing::Values(ModeCase{"looseOnes", 0755, {0644, 0640, 0600, 0666}, 0700, {0600, 0600, 0600, 0600}, true},
                      ModeCase{"looseDirectoryOnly", 0775, {0600}, 0700, {0600}, true},
                      ModeCase{"ownerOnlyStay", 0700, {0600, 0400}, 0700, {0600, 0400}, false},
                      ModeCase{"stricterStay", 0500, {0400}, 0500, {0400}, false},
                      // Only the hidden ones are loose: still restricted, still logged.
                      ModeCase{"hiddenOnesToo", 0700, {0600}, 0700, {0600}, true, {0644, 0666}, {0600, 0600}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
