#pragma once

#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTime>
#include <QVariant>
#include <QtGlobal>

class DownloadResult;
class QIODevice;
class QTimer;

namespace kivara {

// The kind of a request of an update run, kept in RequestAttribute::Type so
// that every handler of a finished reply knows whose answer it holds.
struct REQUEST_TYPE
{
    enum type {
        REQUEST_SCREEN_INFO = 1,
        REQUEST_CONTENT = 2,
        REQUEST_LOGO = 3,
        REQUEST_ICON = 4,
        REQUEST_DOWNLOADED = 5,
        REQUEST_LOCAL_LINKS = 6,
        REQUEST_CREATE_SCREEN = 7,
        REQUEST_PRICETAG = 8
    };
};

} // namespace kivara

// What one screen-information request reported to the server: the events
// through this row id and the done commands of these ids. Only these are
// deleted when the server took the request, so that anything recorded or
// finished while it was on its way goes with the next one.
struct ReportedRecords
{
    qint64 lastEventId = 0; // 0: no events
    QStringList commandIds;
};

Q_DECLARE_METATYPE(ReportedRecords)

// The metadata an update run keeps in its requests. Attributes travel into
// the reply's request, so the handlers of a finished reply find them there.
// User + 3 and User + 7 are unused; the error-report client keeps its own
// numbers from User + 19 on.
namespace RequestAttribute {

constexpr QNetworkRequest::Attribute at(int offset)
{
    return static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + offset);
}

constexpr QNetworkRequest::Attribute Type = at(1);           // int, kivara::REQUEST_TYPE::type
constexpr QNetworkRequest::Attribute RetryCount = at(2);     // int, failed attempts so far
constexpr QNetworkRequest::Attribute TargetFile = at(4);     // object, see targetFile()
constexpr QNetworkRequest::Attribute CreatedAt = at(5);      // QTime, local time of day
constexpr QNetworkRequest::Attribute Report = at(6);         // object, see downloadResult()
constexpr QNetworkRequest::Attribute InactivityTimer = at(8); // object, see inactivityTimer()
constexpr QNetworkRequest::Attribute RetryDelay = at(9);     // int, milliseconds
constexpr QNetworkRequest::Attribute StartedMsecs = at(10);  // qint64, Clock::steadyMsecs() at creation
constexpr QNetworkRequest::Attribute Reported = at(11);      // ReportedRecords, see reportedRecords()

// Object attributes hold a guarded pointer: a retried request is a copy of
// the finished one and still carries its objects after they were deleted,
// and those must read as null, never as a dangling pointer.
QVariant objectValue(QObject *object);
QObject *objectFrom(const QNetworkRequest &request, QNetworkRequest::Attribute attribute);

void setTargetFile(QNetworkRequest &request, QIODevice *device);
QIODevice *targetFile(const QNetworkRequest &request);

void setDownloadResult(QNetworkRequest &request, DownloadResult *result);
DownloadResult *downloadResult(const QNetworkRequest &request);

void setInactivityTimer(QNetworkRequest &request, QTimer *timer);
QTimer *inactivityTimer(const QNetworkRequest &request);

void setReportedRecords(QNetworkRequest &request, const ReportedRecords &records);
// Nothing reported (no events, no commands) when the request carries none.
ReportedRecords reportedRecords(const QNetworkRequest &request);

} // namespace RequestAttribute

// Milliseconds since the request was created (StartedMsecs); a request
// without that stamp falls back to its time of day (CreatedAt). 0 when the
// request carries neither.
qint64 requestElapsedMsecs(const QNetworkRequest &request);

// now - start in milliseconds for two times of day, 86400000 added when
// midnight lies between them; 0 when either is invalid.
qint64 timeOfDayElapsedMsecs(const QTime &start, const QTime &now);
