#pragma once

// Shared set-up of the product data tests (product information, logos,
// groups, events, commands): a migrated database in a temporary data home,
// the identity codes, direct SQL on the test's own connection, files in the
// store's directories and a count of the change signals.

#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "store/migrations.h"
#include "tests/support/testfiles.h"

#include "common/settings/settingsfile.h"
#include "store/datamanager.h"

#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <memory>
#include <utility>
#include <vector>

// Counts the change signals of one facade.
class ChangeSignals
{
public:
    explicit ChangeSignals(DataManager *facade)
        : productInfo(facade, &DataManager::productInfoChanged)
        , group(facade, &DataManager::groupChanged)
        , logos(facade, &DataManager::logosChanged)
        , content(facade, &DataManager::contentChanged)
    {
    }

    int total() const { return productInfo.count() + group.count() + logos.count() + content.count(); }

    QSignalSpy productInfo;
    QSignalSpy group;
    QSignalSpy logos;
    QSignalSpy content;
};

class ProductDataTest : public ::testing::Test
{
protected:
    static constexpr const char *kShowcase = "SC-1";
    static constexpr const char *kProduct = "P-1";

    void SetUp() override
    {
        ASSERT_TRUE(env.openDefaultDatabase(run_migrations));
        setCodes(QLatin1String(kShowcase), QLatin1String(kProduct));
    }

    // Written as the process writes them: the process holds its own file.
    static void setCodes(const QString &showcase, const QString &product)
    {
        ASSERT_TRUE(SettingsFile().save({{QStringLiteral("showcaseCode"), showcase},
                                         {QStringLiteral("productCode"), product}}));
    }

    static bool exec(const QString &statement) { return TestEnvironment::exec(statement); }
    static QVariant scalar(const QString &statement) { return TestEnvironment::scalar(statement); }

    static int rows(const char *table)
    {
        return scalar(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))).toInt();
    }

    // Rows of a table as seen by a connection of its own: committed rows only.
    int committedRows(const char *table) const { return env.committedRows(table); }

    // Makes every insert into the table fail (optionally only rows whose
    // `column` is `value`), as a full disk or a broken file would.
    static void breakInserts(const char *table, const QString &when = QString())
    {
        exec(QStringLiteral("CREATE TRIGGER broken_%1 BEFORE INSERT ON %1 %2 BEGIN SELECT RAISE(ABORT, "
                            "'broken'); END")
                 .arg(QLatin1String(table), when.isEmpty() ? QString() : QStringLiteral("WHEN ") + when));
    }

    QString dataPath(const QString &relative) const { return env.dataHome() + QLatin1Char('/') + relative; }

    void writeDataFile(const QString &relative, const QByteArray &data = QByteArrayLiteral("x")) const
    {
        ASSERT_TRUE(writeFile(dataPath(relative), data));
    }

    static void addContentRow(int id, const QString &source)
    {
        QSqlQuery query(QSqlDatabase::database());
        query.prepare(QStringLiteral("INSERT INTO content (id, start, finish, source, checksum, showcaseCode) "
                                     "VALUES (?, '2000-01-01T00:00:00.000', '2100-01-01T00:00:00.000', ?, '', ?)"));
        query.addBindValue(id);
        query.addBindValue(source);
        query.addBindValue(QLatin1String(kShowcase));
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
    }

    static kivara::ProductInfo product(const std::string &code, const std::string &name)
    {
        kivara::ProductInfo info;
        info.productCode = code;
        info.name = name;
        return info;
    }

    static kivara::Logo logo(const std::string &url, bool specialOffer = false, const std::string &start = {},
                             const std::string &finish = {})
    {
        kivara::Logo result;
        result.source = url;
        result.specialOffer = specialOffer;
        result.start = start;
        result.finish = finish;
        return result;
    }

    TestEnvironment env;
};
