/*
 * Turns values into what the store's statements bind and back. Texts go through boundText or
 * textOrNull, and date-times are stored as zoneless wall-clock texts. Those texts are read back
 * with readDateTime and compared in whole seconds, counted the same way in SQL (sqlSeconds) and in
 * C++ (wallClockSeconds, nowSeconds).
 */
#include "store/sqlhelpers.h"

#include "store/serverdatetime.h"

#include "common/clock.h"

#include <QDebug>
#include <QDir>
#include <QSqlQuery>

namespace SqlHelpers {

namespace {

// Milliseconds included, and no zone, so the stored text is the date-time's own wall-clock time.
const char kStoredDateTimeFormat[] = "yyyy-MM-ddThh:mm:ss.zzz";

} // namespace

QString boundText(const QString &text)
{
    // Only a null text changes; an empty but non-null one is returned as it is.
    return text.isNull() ? QStringLiteral("") : text;
}

QString boundText(const std::string &text)
{
    return boundText(QString::fromStdString(text));
}

QVariant textOrNull(const QString &text)
{
    // A null QVariant of string type, which the driver binds as NULL.
    if (text.isNull())
        return QVariant(QVariant::String);
    return text;
}

QString storedDateTime(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    return time.toString(QLatin1String(kStoredDateTimeFormat));
}

QString storedServerDateTime(const std::string &text)
{
    // An unreadable server text gives an invalid date-time, thus a null text, which boundText
    // turns into the empty text.
    return boundText(storedDateTime(parseServerDateTime(text, true)));
}

QVariant storedServerDateTimeOrNull(const std::string &text)
{
    return textOrNull(storedDateTime(parseServerDateTime(text, true)));
}

QDateTime readDateTime(const QVariant &value)
{
    const QString text = value.toString();
    if (text.isEmpty())
        return QDateTime();
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Index 10 is the separator after "yyyy-MM-dd", so "yyyy-MM-dd hh:mm:ss" is retried as
    // "yyyy-MM-ddThh:mm:ss".
    if (!time.isValid() && text.size() > 10 && text.at(10) == QLatin1Char(' ')) {
        QString withT = text;
        withT[10] = QLatin1Char('T');
        time = QDateTime::fromString(withT, Qt::ISODateWithMs);
    }
    return time;
}

std::string isoText(const QVariant &value)
{
    const QDateTime time = readDateTime(value);
    if (!time.isValid())
        return std::string();
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
}

QString sqlSeconds(const QString &dateTime)
{
    return QStringLiteral("CAST(strftime('%s', ") + dateTime + QStringLiteral(") AS INTEGER)");
}

qint64 wallClockSeconds(const QDateTime &time)
{
    // The wall-clock date and time are taken as UTC, as strftime('%s') takes a zoneless text, so
    // both sides count the same seconds.
    return QDateTime(time.date(), time.time(), Qt::UTC).toSecsSinceEpoch();
}

qint64 nowSeconds()
{
    return wallClockSeconds(Clock::now());
}

QString sqlActiveNow(const QString &start, const QString &finish)
{
    return sqlSeconds(start) + QStringLiteral(" <= :now AND :now2 <= ") + sqlSeconds(finish);
}

void bindNow(QSqlQuery &query)
{
    const qint64 now = nowSeconds();
    query.bindValue(QStringLiteral(":now"), now);
    query.bindValue(QStringLiteral(":now2"), now);
}

QString joinPath(const QString &directory, const QString &name)
{
    return QDir::cleanPath(directory + QLatin1Char('/') + name);
}

QString archivePath(QString directory)
{
    // A trailing slash is dropped, so "dir/" gives "dir.zip" rather than "dir/.zip".
    if (directory.endsWith(QLatin1Char('/')))
        directory.chop(1);
    return directory + QLatin1String(".zip");
}

void logQueryFailure(const char *message, const QSqlQuery &query)
{
    qCritical() << message << query.lastError();
    qDebug() << query.lastQuery();
}

void logQueryWarning(const char *message, const QSqlQuery &query)
{
    qWarning() << message << query.lastError().text() << ". Query: " << query.lastQuery();
}

void QueryFailure::record(const QSqlQuery &query)
{
    m_failed = true;
    m_error = query.lastError();
    m_lastQuery = query.lastQuery();
}

void QueryFailure::log(const char *message) const
{
    if (!m_failed)
        return;
    qCritical() << message << m_error;
    qDebug() << m_lastQuery;
}

} // namespace SqlHelpers
