#pragma once

// The surroundings that the store, handler and daemon tests run in:
// environment variables set for a scope, and a temporary tree laid out as
// the daemon's data home, settings home, fixed system paths and HOME.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QLatin1String>
#include <QPair>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>
#include <QVector>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// Sets and unsets environment variables of this process and puts back
// what was there before when it goes (or on restore()).
class EnvironmentVariables
{
public:
    EnvironmentVariables() = default;
    EnvironmentVariables(const char *name, const QString &value) { set(name, value); }
    ~EnvironmentVariables() { restore(); }

    EnvironmentVariables(const EnvironmentVariables &) = delete;
    EnvironmentVariables &operator=(const EnvironmentVariables &) = delete;

    void set(const char *name, const QString &value)
    {
        save(name);
        qputenv(name, value.toLocal8Bit());
    }

    void unset(const char *name)
    {
        save(name);
        qunsetenv(name);
    }

    // Puts the variable back when the object goes, whatever the code under
    // test does to it meanwhile.
    void preserve(const char *name) { save(name); }

    // Programs in the directory come before the system's.
    void prependToPath(const QString &directory)
    {
        set("PATH", directory + QLatin1Char(':') + qEnvironmentVariable("PATH"));
    }

    // Newest first, so that a variable set twice ends as it was at first.
    void restore()
    {
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            if (it->wasSet)
                qputenv(it->name.constData(), it->value);
            else
                qunsetenv(it->name.constData());
        }
        m_saved.clear();
    }

private:
    struct Saved
    {
        QByteArray name;
        bool wasSet;
        QByteArray value;
    };

    void save(const char *name) { m_saved.push_back({QByteArray(name), qEnvironmentVariableIsSet(name), qgetenv(name)}); }

    std::vector<Saved> m_saved;
};

// A temporary tree in the daemon's layout, removed with the object.
class TestTree
{
public:
    // The application's names, which also name its settings file.
    static constexpr const char *kOrganizationName = "Halvorn Lab";
    static constexpr const char *kApplicationName = "Kivara Service";

    TestTree()
    {
        for (const QString &path : {dataHome(), configHome(), systemRoot(), home()})
            QDir().mkpath(path);
    }

    TestTree(const TestTree &) = delete;
    TestTree &operator=(const TestTree &) = delete;

    bool isValid() const { return m_root.isValid(); }
    QString root() const { return m_root.path(); }
    QString path(const QString &relative) const { return root() + QLatin1Char('/') + relative; }

    QString dataHome() const { return m_dataHome.isEmpty() ? path(QStringLiteral("data")) : m_dataHome; }
    // Another data home for what starts from now on, e.g. one that cannot
    // be created.
    void setDataHome(const QString &path) { m_dataHome = path; }
    QString configHome() const { return path(QStringLiteral("config")); }
    // KIVOD_ROOT: the fixed system paths ("/etc/fstab", "/storage/...") below it.
    QString systemRoot() const { return path(QStringLiteral("fs")); }
    QString home() const { return path(QStringLiteral("home")); }

    QString databasePath() const { return dataHome() + QStringLiteral("/data.sqlite"); }
    QString contentDirectory() const { return dataHome() + QStringLiteral("/Content"); }
    QString settingsPath() const
    {
        return QStringLiteral("%1/%2/%3.conf")
                .arg(configHome(), QLatin1String(kOrganizationName), QLatin1String(kApplicationName));
    }

    // The variables that send the daemon to this tree, with the test
    // connectivity back end.
    QVector<QPair<const char *, QString>> daemonVariables() const
    {
        return {{"XDG_DATA_HOME", dataHome()},
                {"XDG_CONFIG_HOME", configHome()},
                {"KIVOD_ROOT", systemRoot()},
                {"HOME", home()},
                {"KIVOD_CONNECTIVITY", QStringLiteral("test")}};
    }

    // The daemon's settings, read and written in their file.
    void setSetting(const QString &key, const QVariant &value) const
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.setValue(key, value);
        settings.sync();
    }
    void removeSetting(const QString &key) const
    {
        QSettings settings(settingsPath(), QSettings::IniFormat);
        settings.remove(key);
        settings.sync();
    }
    QVariant setting(const QString &key) const { return QSettings(settingsPath(), QSettings::IniFormat).value(key); }
    bool hasSetting(const QString &key) const
    {
        return QSettings(settingsPath(), QSettings::IniFormat).contains(key);
    }

    // Runs `read` on a connection of its own to the tree's database, opened
    // for the call and removed after it: it sees committed rows only, and
    // works beside a daemon in another process.
    template <typename Read>
    void readDatabase(Read read) const
    {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(databasePath());
            if (db.open())
                read(db);
        }
        QSqlDatabase::removeDatabase(name);
    }

    // The committed rows of a table; -1 when it cannot be read.
    int committedRows(const char *table) const
    {
        int count = -1;
        readDatabase([&](QSqlDatabase &db) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))) && query.next())
                count = query.value(0).toInt();
        });
        return count;
    }

private:
    QTemporaryDir m_root;
    QString m_dataHome;
};

// Points this process at a tree of its own for the object's lifetime, as
// the daemon sees its surroundings: the variables, the application's names
// and the settings location; on request the database too.
class TestEnvironment : public TestTree
{
public:
    TestEnvironment()
    {
        QCoreApplication::setOrganizationName(QLatin1String(kOrganizationName));
        QCoreApplication::setApplicationName(QLatin1String(kApplicationName));
        for (const auto &variable : daemonVariables())
            m_variables.set(variable.first, variable.second);
        // QSettings reads XDG_CONFIG_HOME once per process; the explicit
        // paths send every test's settings to its own tree (the programs find
        // their own file by the native format's path, and a handle of the
        // INI format alone looks in the INI format's).
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configHome());
    }

    ~TestEnvironment() { closeDefaultDatabase(); }

    // Sets or unsets a variable until the object goes.
    void setEnv(const char *name, const QString &value) { m_variables.set(name, value); }
    void unsetEnv(const char *name) { m_variables.unset(name); }
    void prependToPath(const QString &directory) { m_variables.prependToPath(directory); }

    // The database as the daemon opens it at start-up: the default
    // connection on "data.sqlite" in the data home, brought to its schema by
    // `migrate` (the store's run_migrations) when one is given.
    bool openDefaultDatabase(bool (*migrate)(QSqlDatabase, QSqlError *) = nullptr)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(databasePath());
        return db.open() && (!migrate || migrate(db, nullptr));
    }

    // A statement on the default connection, outside any store operation:
    // fixtures, fault injection and checks of the stored rows. A failure is
    // a test failure.
    static bool exec(const QString &statement)
    {
        QSqlQuery query(QSqlDatabase::database());
        const bool ok = query.exec(statement);
        EXPECT_TRUE(ok) << statement.toStdString() << ": " << query.lastError().text().toStdString();
        return ok;
    }

    // The first column of the first row of a query on the default connection.
    static QVariant scalar(const QString &statement)
    {
        QSqlQuery query(QSqlDatabase::database());
        if (!query.exec(statement) || !query.next()) {
            ADD_FAILURE() << statement.toStdString() << ": " << query.lastError().text().toStdString();
            return QVariant();
        }
        return query.value(0);
    }

    static void closeDefaultDatabase()
    {
        const QString name = QLatin1String(QSqlDatabase::defaultConnection);
        if (!QSqlDatabase::contains(name))
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

private:
    EnvironmentVariables m_variables;
};

// The rows of a query on the default connection, each row's columns joined
// with "|".
inline QStringList selectRows(const QString &statement)
{
    QStringList rows;
    QSqlQuery query(QSqlDatabase::database());
    EXPECT_TRUE(query.exec(statement)) << statement.toStdString() << ": " << query.lastError().text().toStdString();
    while (query.next()) {
        QStringList columns;
        for (int i = 0; i < query.record().count(); ++i)
            columns.append(query.value(i).toString());
        rows.append(columns.join(QLatin1Char('|')));
    }
    return rows;
}

// Makes every insert into the table fail, as a full or broken database would.
inline void refuseInserts(const char *table)
{
    TestEnvironment::exec(
        QStringLiteral("CREATE TRIGGER refuse_%1 BEFORE INSERT ON %1 BEGIN SELECT RAISE(ABORT, 'refused'); END")
            .arg(QLatin1String(table)));
}

// One private data and settings home for the whole test program, for
// programs whose objects read the daemon's settings without a fixture of
// their own:
//   ::testing::Environment *const home = ::testing::AddGlobalTestEnvironment(new ProgramTestEnvironment);
class ProgramTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_environment = std::make_unique<TestEnvironment>();
        ASSERT_TRUE(m_environment->isValid());
    }

    void TearDown() override { m_environment.reset(); }

private:
    std::unique_ptr<TestEnvironment> m_environment;
};
