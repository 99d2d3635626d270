#pragma once

// Rows, files and clocks for the tests of the content table, the playlists,
// the list upkeep and the application update offer.

#include "tests/support/testenvironment.h"
#include "tests/support/logcapture.h"
#include "tests/support/testfiles.h"

#include "store/datamanager.h"
#include "store/migrations.h"
#include "tests/support/qstringprinters.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <string>

namespace contenttest {

// A content row as the store writes it, for seeding the table directly.
struct Row
{
    int id = 0;
    QString start = QStringLiteral("");
    QString finish = QStringLiteral("");
    QString source = QStringLiteral("");
    QString checksum = QStringLiteral("0");
    QString showcase = QStringLiteral("SC1");
    int type = kivara::ContentType::VIDEO;
    int playorder = 0;
    bool special = false;
    QString name = QStringLiteral("");
    int selfUsed = 1;
};

// The text form of the stored date-times.
inline QString stored(const QDateTime &time)
{
    return time.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
}

// The current local time cut to whole seconds.
inline QDateTime nowSecond()
{
    const QDateTime now = QDateTime::currentDateTime();
    return now.addMSecs(-(now.time().msec()));
}

inline std::string serverText(const QDateTime &time)
{
    return time.toString(Qt::ISODate).toStdString();
}

inline bool exec(const QString &sql)
{
    return TestEnvironment::exec(sql);
}

inline void insertRow(const Row &row)
{
    QSqlQuery query(QSqlDatabase::database());
    query.prepare(QStringLiteral(
        "INSERT INTO content (id, start, finish, source, checksum, showcaseCode, type, playorder, is_special, name, "
        "selfUsed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const QVariant &value :
         {QVariant(row.id), QVariant(row.start), QVariant(row.finish), QVariant(row.source), QVariant(row.checksum),
          QVariant(row.showcase), QVariant(row.type), QVariant(row.playorder), QVariant(row.special),
          QVariant(row.name), QVariant(row.selfUsed)})
        query.addBindValue(value);
    EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
}

inline void insertPlayorder(int contentId, int order)
{
    QSqlQuery query(QSqlDatabase::database());
    query.prepare(QStringLiteral("INSERT INTO playorder (contentId, \"order\") VALUES (?, ?)"));
    query.addBindValue(contentId);
    query.addBindValue(order);
    EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
}

inline kivara::Content item(int id, kivara::ContentType::type type, const QString &checksum = QString())
{
    kivara::Content content;
    content.id = id;
    content.type = type;
    content.checksum = checksum.toStdString();
    return content;
}

} // namespace contenttest
