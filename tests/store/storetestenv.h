#pragma once

// Shared set-up of the store tests: a temporary tree for the data home, the
// settings and the fixed system paths, the daemon's settings names, the
// default database connection, and a capture of log lines.

#include "store/migrations.h"
#include "tests/support/logcapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSettings>
#include <QSqlDatabase>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <gtest/gtest.h>

#include <utility>

// Points the data home, the settings, the fixed system paths and HOME at a
// fresh temporary tree for the lifetime of the object.
class StoreTestEnvironment
{
public:
    StoreTestEnvironment()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Halvorn Lab"));
        QCoreApplication::setApplicationName(QStringLiteral("Kivara Service"));
        QDir().mkpath(dataHome());
        QDir().mkpath(configHome());
        QDir().mkpath(systemRoot());
        setEnv("XDG_DATA_HOME", dataHome());
        setEnv("XDG_CONFIG_HOME", configHome());
        setEnv("KIVOD_ROOT", systemRoot());
        setEnv("HOME", m_root.path() + QStringLiteral("/home"));
        // QSettings reads XDG_CONFIG_HOME once per process; the explicit path
        // sends every test's settings to its own tree.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());
    }

    ~StoreTestEnvironment()
    {
        closeDefaultDatabase();
        for (auto it = m_savedEnv.crbegin(); it != m_savedEnv.crend(); ++it) {
            if (it->second.isNull())
                qunsetenv(it->first.constData());
            else
                qputenv(it->first.constData(), it->second);
        }
    }

    QString root() const { return m_root.path(); }
    QString dataHome() const { return m_root.path() + QStringLiteral("/data"); }
    QString configHome() const { return m_root.path() + QStringLiteral("/config"); }
    QString systemRoot() const { return m_root.path() + QStringLiteral("/fs"); }
    QString databasePath() const { return dataHome() + QStringLiteral("/data.sqlite"); }
    QString settingsFile() const
    {
        return configHome() + QStringLiteral("/Halvorn Lab/Kivara Service.conf");
    }

    // Sets an environment variable until the object goes; restored after.
    void setEnv(const char *name, const QString &value)
    {
        m_savedEnv.emplace_back(QByteArray(name), qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
        qputenv(name, value.toLocal8Bit());
    }
    void unsetEnv(const char *name)
    {
        m_savedEnv.emplace_back(QByteArray(name), qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
        qunsetenv(name);
    }

    // The database as the daemon opens it at start-up: the default
    // connection on "data.sqlite" in the data home, migrated.
    bool openDefaultDatabase()
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(databasePath());
        return db.open() && run_migrations(db);
    }

    static void closeDefaultDatabase()
    {
        if (!QSqlDatabase::contains(QLatin1String(QSqlDatabase::defaultConnection)))
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
            db.close();
        }
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    }

private:
    QTemporaryDir m_root;
    std::vector<std::pair<QByteArray, QByteArray>> m_savedEnv;
};
