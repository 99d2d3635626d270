#pragma once

#include "schema/kivara_types.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <utility>
#include <vector>

// Rows of a store's events table as (type, value), read on a connection of
// the test's own. The types are kivara::EventType values.
inline std::vector<std::pair<int, int>> eventRows(const QString &databasePath)
{
    std::vector<std::pair<int, int>> rows;
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databasePath);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT eventType, contentId FROM events ORDER BY id"))) {
                while (query.next())
                    rows.emplace_back(query.value(0).toInt(), query.value(1).toInt());
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

inline int countEventRows(const QString &databasePath, kivara::EventType::type type)
{
    int count = 0;
    for (const auto &row : eventRows(databasePath))
        count += row.first == type ? 1 : 0;
    return count;
}
