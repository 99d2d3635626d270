/*
 * Opens a separately named SQLite connection on a database file, so that a test can build fixtures
 * or inspect the result apart from the application's default connection. The constructor registers
 * the connection under a fresh UUID name and opens it. The destructor closes it and removes the
 * registration, so each object owns exactly one entry in Qt's connection list. Every query helper
 * reaches the connection through database(), which looks it up by that name.
 */
#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>

#include <gtest/gtest.h>

// A connection of its own on a database file, for building fixtures and for
// looking at the result independently of the connection that migrated.
class Connection
{
public:
    explicit Connection(const QString &path)
        : m_name(QUuid::createUuid().toString())
    {
        // The UUID name keeps any number of these objects and the default connection apart in Qt's
        // connection registry.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.open();
    }
    ~Connection()
    {
        // The connection is closed before removeDatabase, and the QSqlDatabase temporary from
        // database() is gone by the next statement, so no handle still refers to the connection
        // when it is removed.
        database().close();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Passing false as the open flag hands back the registered connection as it stands, without
    // trying to open it again.
    QSqlDatabase database() const { return QSqlDatabase::database(m_name, false); }

    void exec(const QString &statement) const
    {
        QSqlQuery query(database());
        // ASSERT_TRUE in a void helper ends only this helper on failure, not the calling test; the
        // message carries the statement and the driver's error text.
        ASSERT_TRUE(query.exec(statement)) << statement.toStdString() << " "
                                           << query.lastError().text().toStdString();
    }

    QVariant scalar(const QString &statement) const
    {
        QSqlQuery query(database());
        // Returns an invalid QVariant both when the statement fails and when it yields no row, and
        // reads only the first column of the first row.
        if (!query.exec(statement) || !query.next())
            return QVariant();
        return query.value(0);
    }

    QStringList tables() const
    {
        QStringList names;
        QSqlQuery query(database());
        query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                                  "ORDER BY name"));
        while (query.next())
            names << query.value(0).toString();
        return names;
    }

    QStringList columns(const QString &table) const
    {
        QStringList result;
        QSqlQuery query(database());
        query.exec(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table));
        while (query.next()) {
            // Each entry joins the table_info name, type, notnull, default value and primary-key
            // position with '|', for example "id|INTEGER|0||1", so whole schemas compare as string
            // lists.
            result << QStringLiteral("%1|%2|%3|%4|%5")
                          .arg(query.value(1).toString(), query.value(2).toString(), query.value(3).toString(),
                               query.value(4).toString(), query.value(5).toString());
        }
        return result;
    }

    QList<int> versions() const
    {
        QList<int> result;
        QSqlQuery query(database());
        query.exec(QStringLiteral("SELECT version FROM databaseVersion ORDER BY id"));
        while (query.next())
            result << query.value(0).toInt();
        return result;
    }

private:
    QString m_name;
};
