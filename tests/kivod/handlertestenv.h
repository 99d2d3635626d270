#pragma once

#include "tests/kivod/eventrows.h"
#include "tests/support/testfiles.h"

// The surroundings of a handler under test in this process: a temporary
// data home with a migrated "data.sqlite" on the default connection, the
// daemon's settings names pointed at a temporary settings file, and the
// test connectivity back end.

#include "store/datamanager.h"
#include "store/migrations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include <utility>
#include <vector>

class HandlerTestEnvironment
{
public:
    HandlerTestEnvironment()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Halvorn Lab"));
        QCoreApplication::setApplicationName(QStringLiteral("Kivara Service"));
        QDir().mkpath(dataHome());
        QDir().mkpath(configHome());
        QDir().mkpath(m_root.path() + QStringLiteral("/fs"));
        setEnv("XDG_DATA_HOME", dataHome());
        setEnv("XDG_CONFIG_HOME", configHome());
        setEnv("KIVOD_ROOT", m_root.path() + QStringLiteral("/fs"));
        setEnv("HOME", m_root.path());
        setEnv("KIVOD_CONNECTIVITY", QStringLiteral("test"));
        // QSettings reads XDG_CONFIG_HOME once per process.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());

        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(databasePath());
        m_databaseReady = db.open() && run_migrations(db);
    }

    ~HandlerTestEnvironment()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
            db.close();
        }
        QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
        for (auto it = m_savedEnv.crbegin(); it != m_savedEnv.crend(); ++it) {
            if (it->second.isNull())
                qunsetenv(it->first.constData());
            else
                qputenv(it->first.constData(), it->second);
        }
    }

    bool databaseReady() const { return m_databaseReady; }
    QString dataHome() const { return m_root.path() + QStringLiteral("/data"); }
    QString configHome() const { return m_root.path() + QStringLiteral("/config"); }
    QString databasePath() const { return dataHome() + QStringLiteral("/data.sqlite"); }
    QString contentDirectory() const { return dataHome() + QStringLiteral("/Content"); }

    // One content row of the showcase, active from `startDaysAgo` days ago
    // until tomorrow, with its entry in the play order.
    bool addContentRow(int id, kivara::ContentType::type type, bool special, int order, const QString &source,
                       int startDaysAgo = 1, const QString &name = QString(),
                       const QString &showcase = QStringLiteral("S1"))
    {
        const QDateTime now = QDateTime::currentDateTime();
        QSqlQuery query(QSqlDatabase::database());
        query.prepare(QStringLiteral(
                "INSERT INTO content (id, start, finish, source, checksum, showcaseCode, selfUsed, type, "
                "playorder, is_special, name) VALUES (?, ?, ?, ?, '', ?, 1, ?, ?, ?, ?)"));
        query.addBindValue(id);
        query.addBindValue(now.addDays(-startDaysAgo).toString(QStringLiteral("yyyy-MM-dd'T'00:00:00")));
        query.addBindValue(now.addDays(1).toString(Qt::ISODate));
        query.addBindValue(source);
        query.addBindValue(showcase);
        query.addBindValue(static_cast<int>(type));
        query.addBindValue(order);
        query.addBindValue(special ? 1 : 0);
        query.addBindValue(name);
        if (!query.exec())
            return false;
        QSqlQuery order_(QSqlDatabase::database());
        order_.prepare(QStringLiteral("INSERT INTO playorder ('order', contentId) VALUES (?, ?)"));
        order_.addBindValue(order);
        order_.addBindValue(id);
        return order_.exec();
    }

    // A file below the content directory.
    bool writeContentFile(const QString &relativePath, const QByteArray &data = QByteArray("video"))
    {
        return ::writeFile(QDir(contentDirectory()).filePath(relativePath), data);
    }

    // Rows of the events table as (type, value).
    std::vector<std::pair<int, int>> events() const { return eventRows(databasePath()); }
    int countEvents(int type) const { return countEventRows(databasePath(), type); }

private:
    void setEnv(const char *name, const QString &value)
    {
        m_savedEnv.emplace_back(QByteArray(name), qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
        qputenv(name, value.toLocal8Bit());
    }

    QTemporaryDir m_root;
    std::vector<std::pair<QByteArray, QByteArray>> m_savedEnv;
    bool m_databaseReady = false;
};
