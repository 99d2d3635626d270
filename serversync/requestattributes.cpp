/*
 * Keeps typed values in a QNetworkRequest's user attributes and reads them back. Objects are
 * stored through objectValue and read through objectFrom and qobject_cast, so an unset attribute,
 * a deleted object or an object of another class all read as null. ReportedRecords is stored by
 * value. The elapsed-time helpers prefer the steady-clock stamp over the time of day.
 */
#include "serversync/requestattributes.h"

#include "common/clock.h"
#include "serversync/downloadresult.h"

#include <QIODevice>
#include <QTimer>

namespace RequestAttribute {

QVariant objectValue(QObject *object)
{
    // An invalid QVariant unsets the attribute, so setting a null object clears it.
    if (!object)
        return QVariant();
    return QVariant::fromValue(QPointer<QObject>(object));
}

QObject *objectFrom(const QNetworkRequest &request, QNetworkRequest::Attribute attribute)
{
    const QVariant value = request.attribute(attribute);
    // Only a guarded pointer is trusted; a raw pointer could outlive its object.
    if (value.userType() != qMetaTypeId<QPointer<QObject>>())
        return nullptr;
    // data() is null once the guarded object has been deleted.
    return value.value<QPointer<QObject>>().data();
}

void setTargetFile(QNetworkRequest &request, QIODevice *device)
{
    request.setAttribute(TargetFile, objectValue(device));
}

QIODevice *targetFile(const QNetworkRequest &request)
{
    return qobject_cast<QIODevice *>(objectFrom(request, TargetFile));
}

void setDownloadResult(QNetworkRequest &request, DownloadResult *result)
{
    request.setAttribute(Report, objectValue(result));
}

DownloadResult *downloadResult(const QNetworkRequest &request)
{
    return qobject_cast<DownloadResult *>(objectFrom(request, Report));
}

void setInactivityTimer(QNetworkRequest &request, QTimer *timer)
{
    request.setAttribute(InactivityTimer, objectValue(timer));
}

QTimer *inactivityTimer(const QNetworkRequest &request)
{
    return qobject_cast<QTimer *>(objectFrom(request, InactivityTimer));
}

void setReportedRecords(QNetworkRequest &request, const ReportedRecords &records)
{
    request.setAttribute(Reported, QVariant::fromValue(records));
}

ReportedRecords reportedRecords(const QNetworkRequest &request)
{
    const QVariant value = request.attribute(Reported);
    // An unset attribute, or one holding another type, reads as nothing reported.
    if (value.userType() != qMetaTypeId<ReportedRecords>())
        return ReportedRecords();
    return value.value<ReportedRecords>();
}

} // namespace RequestAttribute

qint64 timeOfDayElapsedMsecs(const QTime &start, const QTime &now)
{
    if (!start.isValid() || !now.isValid())
        return 0;
    qint64 elapsed = start.msecsTo(now);
    // For example, start 23:59:00 and now 00:01:00 give -86280000, which becomes 120000. Spans of
    // a whole day or more cannot be told apart.
    if (elapsed < 0)
        elapsed += 86400000;
    return elapsed;
}

qint64 requestElapsedMsecs(const QNetworkRequest &request)
{
    const QVariant started = request.attribute(RequestAttribute::StartedMsecs);
    if (started.isValid())
        return qMax<qint64>(0, Clock::steadyMsecs() - started.toLongLong());
    // A CreatedAt that is missing or not a QTime gives an invalid time, and so 0.
    return timeOfDayElapsedMsecs(request.attribute(RequestAttribute::CreatedAt).toTime(), QTime::currentTime());
}
