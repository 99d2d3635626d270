#pragma once

#include "tests/support/testenvironment.h"

#include "schema/kivara_types.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <utility>
#include <vector>

// Rows of a store's events table as (type, value), read on a connection of
// the test's own. The types are kivara::EventType values.
inline std::vector<std::pair<int, int>> eventRows(const TestTree &tree)
{
    std::vector<std::pair<int, int>> rows;
    tree.readDatabase([&](QSqlDatabase &db) {
        QSqlQuery query(db);
        if (query.exec(QStringLiteral("SELECT eventType, contentId FROM events ORDER BY id"))) {
            while (query.next())
                rows.emplace_back(query.value(0).toInt(), query.value(1).toInt());
        }
    });
    return rows;
}

inline int countEventRows(const TestTree &tree, kivara::EventType::type type)
{
    int count = 0;
    for (const auto &row : eventRows(tree))
        count += row.first == type ? 1 : 0;
    return count;
}
