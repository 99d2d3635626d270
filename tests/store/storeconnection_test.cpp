// What the store asks of SQLite on each connection: the journal files kept
// for the next start.
#include "store/storeconnection.h"
#include "tests/support/logcapture.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// A connection of its own to the file, closed and removed when it goes.
class Connection
{
public:
    explicit Connection(const QString &path)
        : m_name(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
    }
    ~Connection()
    {
        database().close();
        QSqlDatabase::removeDatabase(m_name);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    QSqlDatabase database() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

struct KeepCase
{
    const char *name;
    bool open;
};

void PrintTo(const KeepCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeepJournalFiles : public ::testing::TestWithParam<KeepCase>
{
};

// Kept, the files outlive the last connection; a warning says so only
// when they cannot be.
TEST_P(KeepJournalFiles, warnsOnlyWhenTheFilesCannotBeKept)
{
    const KeepCase &c = GetParam();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("data.sqlite"));
    {
        Connection connection(path);
        QSqlDatabase db = connection.database();
        if (c.open) {
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(QStringLiteral("PRAGMA journal_mode = WAL")));
            ASSERT_TRUE(query.exec(QStringLiteral("CREATE TABLE rows (value INTEGER)")));
        }
        LogCapture log;
        EXPECT_EQ(StoreConnection::keepJournalFiles(db), c.open);
        EXPECT_EQ(log.count(QtWarningMsg, QStringLiteral("cannot be kept")), c.open ? 0 : 1)
                << log.texts().join(QLatin1Char('\n')).toStdString();
        if (c.open) {
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO rows VALUES (1)")));
        }
    }
    EXPECT_EQ(QFileInfo::exists(path + QStringLiteral("-wal")), c.open);
    EXPECT_EQ(QFileInfo::exists(path + QStringLiteral("-shm")), c.open);
}

INSTANTIATE_TEST_SUITE_P(Connections, KeepJournalFiles,
                         ::testing::Values(KeepCase{"openConnection", true}, KeepCase{"closedConnection", false}),
                         [](const ::testing::TestParamInfo<KeepCase> &info) { return std::string(info.param.name); });

} // namespace
