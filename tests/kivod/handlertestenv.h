#pragma once

// The surroundings of a handler under test in this process: the test
// environment with a migrated "data.sqlite" on the default connection, and
// rows and files of the content store.

#include "tests/kivod/eventrows.h"
#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"

#include "store/datamanager.h"
#include "store/migrations.h"

#include <QDateTime>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <utility>
#include <vector>

class HandlerTestEnvironment : public TestEnvironment
{
public:
    HandlerTestEnvironment() { m_databaseReady = openDefaultDatabase(run_migrations); }

    bool databaseReady() const { return m_databaseReady; }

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
    std::vector<std::pair<int, int>> events() const { return eventRows(*this); }
    int countEvents(kivara::EventType::type type) const { return countEventRows(*this, type); }

private:
    bool m_databaseReady = false;
};
