#pragma once

// Small helpers of the content, playlist and upkeep operations of the store.

#include "store/serverdatetime.h"

#include <QDateTime>
#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <string>

namespace ContentRows {

// Qt's SQLite driver binds a null QString as NULL: an empty text (an unset
// showcase code, an empty name) must be bound as the empty text instead, so
// that it matches rows stored with the empty text and satisfies NOT NULL.
inline QString boundText(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

inline QString boundText(const std::string &text)
{
    return boundText(QString::fromStdString(text));
}

// A server date-time as the content table stores it: the wall-clock time
// of the text (cut at the first "+") as "yyyy-MM-ddThh:mm:ss.zzz". The
// columns are NOT NULL, so an empty or unreadable text is stored as the
// empty text, which no time window ever contains.
inline QString storedDateTime(const std::string &text)
{
    const QDateTime time = parseServerDateTime(text, true);
    if (!time.isValid())
        return QStringLiteral("");
    return time.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
}

// A stored date-time read back; also reads the form SQLite writes itself
// (a blank instead of the "T").
inline QDateTime readDateTime(const QVariant &value)
{
    const QString text = value.toString();
    if (text.isEmpty())
        return QDateTime();
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid() && text.size() > 10 && text.at(10) == QLatin1Char(' ')) {
        QString withT = text;
        withT[10] = QLatin1Char('T');
        time = QDateTime::fromString(withT, Qt::ISODateWithMs);
    }
    return time;
}

// The whole-second ISO text of a stored date-time, without zone; empty for
// NULL or an unreadable value.
inline std::string isoText(const QVariant &value)
{
    const QDateTime time = readDateTime(value);
    if (!time.isValid())
        return std::string();
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
}

// Whole seconds of a date-time in SQL. strftime('%s', ...) gives text, and
// texts compare digit by digit ("946684800" after "1700000000"): the number
// is compared, so that a date before September 2001 (nine digits) still
// lies before now. NULL and unreadable values stay NULL and satisfy no
// comparison.
inline QString sqlSeconds(const QString &dateTime)
{
    return QStringLiteral("CAST(strftime('%s', ") + dateTime + QStringLiteral(") AS INTEGER)");
}

inline QString sqlNowSeconds()
{
    return sqlSeconds(QStringLiteral("datetime('now', 'localtime')"));
}

// The row's window [start, finish] holds the current local second; both
// ends count.
inline QString sqlActiveNow(const QString &start, const QString &finish)
{
    return sqlSeconds(start) + QStringLiteral(" <= ") + sqlNowSeconds() + QStringLiteral(" AND ") + sqlNowSeconds()
           + QStringLiteral(" <= ") + sqlSeconds(finish);
}

// The failure of a statement inside a write, kept so that it is logged
// after the transaction was rolled back.
class QueryFailure
{
public:
    void record(const QSqlQuery &query)
    {
        m_failed = true;
        m_error = query.lastError();
        m_lastQuery = query.lastQuery();
    }
    bool failed() const { return m_failed; }
    // A critical line with the message and the error, then the statement.
    void log(const char *message) const
    {
        if (!m_failed)
            return;
        qCritical() << message << m_error;
        qDebug() << m_lastQuery;
    }

private:
    bool m_failed = false;
    QSqlError m_error;
    QString m_lastQuery;
};

inline void logQueryFailure(const char *message, const QSqlQuery &query)
{
    qCritical() << message << query.lastError();
    qDebug() << query.lastQuery();
}

} // namespace ContentRows
