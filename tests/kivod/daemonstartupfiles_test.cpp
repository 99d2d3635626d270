// What the real kivod program does at start-up with the files of its data
// home: leftovers of downloads and unpackings cut short by a crash, and the
// modes of the files that hold secrets. Run as a child process in a
// temporary tree, its RPC service on 127.0.0.1 at a free port.
#include "tests/kivod/daemonrunner.h"
#include "tests/support/testfiles.h"
#include "store/migrations.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QUuid>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>

namespace {

// Permission bits of a file, -1 when it is missing.
int modeOf(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

bool makeFile(const QString &path, int mode, const QByteArray &data = QByteArrayLiteral("x"))
{
    return writeFile(path, data) && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// A store database at the current schema, written on a connection of the
// test's own and closed again.
bool writeStore(const QString &path)
{
    const QString name = QUuid::createUuid().toString();
    bool written = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        written = db.open() && run_migrations(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return written;
}

TEST(DaemonStartUpFiles, leftoversGoStoredFilesStay)
{
    DaemonRunner daemon;
    const QString home = daemon.dataHome();
    const QStringList stored = {"Content/5.m4v", "Content/8.apk", "Content/template_7.zip",
                                "Content/template_7/states/Connected.qml", "Logos/a.png", "Icons/i.png",
                                "pricetag.png"};
    const QStringList leftovers = {
        "Content/5.m4v.part",        // an item the server still lists
        "Content/9.m4v.part",        // one it lists no more
        "Content/template_8.part",
        "Logos/b.png.part",
        "Icons/j.png.part",
        "pricetag.part",
    };
    for (const QString &relative : stored + leftovers)
        ASSERT_TRUE(writeFile(home + QLatin1Char('/') + relative));
    ASSERT_TRUE(writeFile(home + QStringLiteral("/Content/template_7.unpacking/states/Connected.qml")));

    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();

    for (const QString &relative : stored)
        EXPECT_TRUE(QFileInfo::exists(home + QLatin1Char('/') + relative)) << relative.toStdString();
    for (const QString &relative : leftovers)
        EXPECT_FALSE(QFileInfo::exists(home + QLatin1Char('/') + relative)) << relative.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/Content/template_7.unpacking")));
    const QString log = daemon.logText();
    EXPECT_EQ(log.count(QStringLiteral("Removed the unfinished download")), leftovers.size()) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Removing the unfinished template unpacking")));
    EXPECT_EQ(daemon.terminate(process), 0);
}

struct ModeCase
{
    const char *name;
    int settings;   // mode of the provisioned settings file; -1: none
    int database;   // mode of the provisioned database; -1: none
    int earlierLog; // mode of the log file of an earlier run; -1: none
    int report;     // mode of a stored error report (its directory as loose); -1: none
    int expectedSettings;
    int expectedDatabase;
    bool logsTightening;
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

class DaemonFileModes : public ::testing::TestWithParam<ModeCase>
{
};

// The umask of a shell (022) would give every new file 0644.
TEST_P(DaemonFileModes, secretFileModes)
{
    const ModeCase &c = GetParam();
    DaemonRunner daemon;
    daemon.setChildSetup([] { ::umask(022); });
    ASSERT_TRUE(QFile::remove(daemon.settingsPath()));
    if (c.settings >= 0)
        ASSERT_TRUE(makeFile(daemon.settingsPath(), c.settings, "[General]\napiToken=t0ken\n"));
    if (c.database >= 0) {
        ASSERT_TRUE(writeStore(daemon.databasePath()));
        // With the journals an orderly close leaves beside it.
        for (const char *suffix : {"", "-wal", "-shm"}) {
            const QString file = daemon.databasePath() + QLatin1String(suffix);
            ASSERT_TRUE(QFileInfo::exists(file)) << suffix;
            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), mode_t(c.database)), 0) << suffix;
        }
    }
    const QString earlierLog = daemon.dataHome() + QStringLiteral("/kivod__20200101_00.log");
    if (c.earlierLog >= 0)
        ASSERT_TRUE(makeFile(earlierLog, c.earlierLog));
    const QString contentFile = daemon.contentDirectory() + QStringLiteral("/5.m4v");
    ASSERT_TRUE(makeFile(contentFile, 0644));
    const QString messages = daemon.dataHome() + QStringLiteral("/messages");
    const QString report = messages + QStringLiteral("/0123456789abcdef0123456789abcdef");
    if (c.report >= 0) {
        ASSERT_TRUE(makeFile(report, c.report, "{}"));
        ASSERT_EQ(::chmod(QFile::encodeName(messages).constData(), mode_t(0700 | (c.report & 055))), 0);
    }

    QProcess *process = daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(process)) << daemon.output(process).toStdString();
    ASSERT_TRUE(daemon.waitForLog(process, QStringLiteral("[INFO]\tserving")));

    EXPECT_EQ(modeOf(daemon.settingsPath()), c.expectedSettings);
    EXPECT_EQ(modeOf(daemon.databasePath()), c.expectedDatabase);
    // SQLite gives its journals the database's mode.
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const QString journal = daemon.databasePath() + QLatin1String(suffix);
        if (QFileInfo::exists(journal))
            EXPECT_EQ(modeOf(journal), c.expectedDatabase) << suffix;
    }
    EXPECT_TRUE(QFileInfo::exists(daemon.databasePath() + QStringLiteral("-wal")));
    const QStringList logs = daemon.logFiles();
    ASSERT_FALSE(logs.isEmpty());
    for (const QString &name : logs)
        EXPECT_EQ(modeOf(daemon.dataHome() + QLatin1Char('/') + name), 0600) << name.toStdString();
    if (c.report >= 0) {
        EXPECT_EQ(modeOf(report), 0600);
        EXPECT_EQ(modeOf(messages), 0700);
    }
    // The players read the content through the paths the RPC hands out.
    EXPECT_EQ(modeOf(contentFile), 0644);
    EXPECT_EQ(modeOf(daemon.contentDirectory()) & 0055, 0055);
    EXPECT_EQ(daemon.logText().contains(QStringLiteral("Restricted the permissions of")), c.logsTightening)
        << daemon.logText().toStdString();
    EXPECT_EQ(daemon.terminate(process), 0);
    EXPECT_EQ(modeOf(daemon.settingsPath()), c.expectedSettings);
}

INSTANTIATE_TEST_SUITE_P(
    Provisioning, DaemonFileModes,
    ::testing::Values(ModeCase{"freshStart", -1, -1, -1, -1, 0600, 0600, false},
                      ModeCase{"ownerOnlyFilesKeepTheirModes", 0600, 0600, 0600, 0600, 0600, 0600, false},
                      ModeCase{"looseFilesAreTightened", 0644, 0644, 0644, 0644, 0600, 0600, true},
                      ModeCase{"groupReadableTightened", 0640, 0640, -1, 0640, 0600, 0600, true},
                      ModeCase{"looseReportOnly", 0600, 0600, -1, 0644, 0600, 0600, true}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

} // namespace
