#pragma once

#include "common/net/cappedanswer.h"
#include "common/net/ratefloor.h"
#include "common/report/ravenbacklog.h"
#include "common/report/ravenholder.h"
#include "common/report/ravenmessage.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSslError>
#include <QString>

#include <string>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

// Client of a Sentry server (store endpoint, protocol version 7). Reports
// are made on any thread and posted from the client's own thread; a report
// that cannot be delivered is kept in "messages/<event id>" of the data home
// until sendAllPending() delivers it; what is kept has a bound (below).
class Raven : public QObject
{
    Q_OBJECT

public:
    enum RavenLevel {
        Fatal = 0,
        Error = 1,
        Warning = 2,
        Info = 3,
        Debug = 4,
    };
    Q_ENUM(RavenLevel)

    // A delivery is bounded by its progress, never by its length: a slow
    // uplink that keeps moving delivers a report of any size. A request
    // (every redirect hop is one) ends when nothing moved, no byte sent or
    // received, for the inactivity time-out, or when it moved fewer than
    // the minimum rate's bytes per second over a rate window (bytes sent and
    // received in that window, as the daemon's requests count them). A byte
    // of the report has been sent once the server acknowledged it, read from
    // the request's connection until the answer's head comes
    // (RequestProgress): the system's send buffer holds hundreds of KiB on a
    // weak uplink, which leave long after Qt handed over the last byte. When
    // the time-out expires while TCP retransmits after an outage, the request
    // is given the time of that retransmission first (RetransmissionGrace),
    // and the rate floor ends a link that stays dead. The aborted report is
    // stored, and its connection reset (RequestProgress::giveUp), so that the
    // system does not deliver what it still holds of it: it is sent again
    // later, and would count twice.
    static constexpr int DefaultInactivityTimeout = 10000; // ms
    static constexpr int MaxRedirects = 3;
    // The report server answers with little more than the event id. A
    // longer answer is refused once more than this has arrived (or is
    // announced), and the report stays stored as after any failed delivery.
    // The bytes are counted as they are read; the answer is asked for
    // without compression, so what is counted is what is held.
    static constexpr qint64 MaxAnswerSize = 64 * 1024;
    // What a reply may hold before it is read, whatever the sender's pace:
    // the client reads on every arrival, so an answer costs the cap, this
    // and what Qt's network thread reads ahead of the reply (0.2-1.1 MiB
    // in all for an answer to the close as fast as loopback goes), but for
    // a chunked answer the rest of the chunk under way as long as the
    // socket has bytes (Qt 5 bounds that read by the chunk, not by this
    // size), so a sender's chunk size adds to it. The body of a 401 or 407
    // Qt reads for itself, unannounced: only the time-outs bound it.
    static constexpr qint64 AnswerReadBufferSize = 16 * 1024;

    // Bounds of the undelivered reports kept on disk; what goes first is
    // the oldest of the least severe level (see RavenBacklog). A report is
    // a few KiB, so the count is the usual bound and the bytes only catch
    // unusually large ones (long messages, deep stacks).
    static constexpr int MaxStoredReports = 100;
    static constexpr qint64 MaxStoredBytes = 2 * 1024 * 1024;
    // A resend of the stored reports posts them one at a time and stops at
    // the first that fails; the next resend waits this long, twice as long
    // after every further failing resend, up to the maximum. A delivered
    // report ends the pause.
    static constexpr int FirstResendPause = 60 * 1000;      // ms
    static constexpr int MaxResendPause = 60 * 60 * 1000;   // ms

    explicit Raven(const QString &dsn, QObject *parent = nullptr);
    // Waits until every posted report is answered or has ended for lack of
    // progress, at most shutdownWaitLimit(); what is still unanswered then
    // is stored.
    ~Raven() override;

    bool isInitialized() const { return m_initialized; }
    // Why the client is disabled (its warning's text), empty when it is
    // ready. A client made before logging is set up has said it on
    // standard error only; the application says it again in its log.
    QString disabledReason() const { return m_disabledReason; }

    RavenMessage operator()(RavenLevel level, const QString &culprit);
    // Sets a default tag of every report started from now on.
    Raven &operator<<(const QPair<QString, QString> &tag);

    static QPair<QString, QString> tag(const QString &key, const QString &value);
    static QString locationInfo(const char *file, const char *function, int line);
    // Ends a message: hands it to its client, which posts it from its thread.
    static RavenMessage &send(RavenMessage &message);

    // Each applies to the requests posted after the call; for tests. A
    // value below 1 restores the default.
    int inactivityTimeout() const { return m_inactivityTimeout; }
    void setInactivityTimeout(int msecs) { m_inactivityTimeout = msecs > 0 ? msecs : DefaultInactivityTimeout; }
    void setRateFloor(int windowMsecs, qint64 bytesPerSecond);
    const RateFloor &rateFloor() const { return m_rateFloor; }
    // Longest the destructor waits, in total: the inactivity time-out for
    // every redirect hop of a report. Unlike a delivery this wait is bounded
    // by time, so that a server that keeps trickling cannot hold the
    // application's exit; what is unanswered then is stored and sent again
    // by the next process.
    int shutdownWaitLimit() const;

    // The stored reports as far as the client has seen them: it reads the
    // directory again whenever it stores or resends. Used on the client's
    // thread, as everything that touches the stored files.
    void setStoreLimits(int maxReports, qint64 maxBytes);
    int storedReportCount() const { return m_backlog.count(); }
    qint64 storedReportBytes() const { return m_backlog.bytes(); }

    void setResendPause(int firstMs, int maxMs);
    // The pause since the last failing resend; 0 when none is in force.
    int resendPause() const { return m_resendPause; }
    // Whether a resend is under way (a report of it waits for its answer).
    bool isResending() const { return !m_resendQueue.isEmpty() || !m_resendInFlight.isEmpty(); }
    // Whether a resend asked for now would run: none is under way and no
    // pause is in force.
    bool isResendDue() const;

    // Whether a text can be an event id (and so a stored file's name).
    static bool isEventId(const QString &text);
    // Directory of the undelivered reports.
    static QString messagesDirectory();
    // Takes group and other access away from the directory of the stored
    // reports and the files in it, which a looser umask or an earlier
    // version may have left readable; a stricter mode provisioned stays.
    // One log line tells what was restricted. For the start-up, once the
    // log is set up; the client itself creates the directory 0700 and
    // every file 0600.
    static void restrictStoredReports();

signals:
    void eventSent(const QString &uuid);
    void capture(const RavenMessage &message);
    void sendAllPending();

public slots:
    void requestFinished(QNetworkReply *reply);
    void sslErrors(QNetworkReply *reply, const QList<QSslError> &errors);

private slots:
    void _capture(const RavenMessage &message);
    void _sendAllPending();

private:
    void send(QJsonObject &event);
    void post(const QNetworkRequest &request, const QByteArray &body);
    // Aborts a request that stops moving or moves slower than the floor.
    void watchProgress(QNetworkReply *reply);
    // Reads what has arrived of an answer; refuses it past MaxAnswerSize.
    void readAnswer(QNetworkReply *reply);
    void refuseAnswer(QNetworkReply *reply, qint64 size);
    void save(const QString &uuid, QByteArray &body);
    void removeStored(const QString &uuid);
    void keepWithinLimits(const QStringList &dropped);
    void resendNext();
    void resendAnswered(bool delivered);
    void parseDsn(const QString &dsn);
    bool isSameServer(const QUrl &from, const QUrl &to) const;
    bool hasPending() const;
    void waitForPending();
    void storePending();

    bool m_initialized = false;
    QString m_disabledReason;
    QNetworkAccessManager *m_manager = nullptr;
    QString m_protocol;
    QString m_publicKey;
    QString m_secretKey;
    QString m_host;
    QString m_path;
    QString m_projectId;
    QJsonObject m_eventTemplate;
    // Set again on every settings update: a QJsonObject would keep each
    // replaced value in its storage.
    QMap<QString, QString> m_tagsTemplate;
    QMap<QString, QByteArray> m_pendingRequest;
    // What has been read of each reply's answer, up to MaxAnswerSize;
    // refused when it went past that.
    struct Answer
    {
        CappedAnswer bytes{MaxAnswerSize};
        bool refused = false;
    };
    QHash<QNetworkReply *, Answer> m_answers;
    mutable QMutex m_mutex;
    int m_inactivityTimeout = DefaultInactivityTimeout;
    RateFloor m_rateFloor;

    RavenBacklog m_backlog{MaxStoredReports, MaxStoredBytes};
    // The resend under way: what is left to post, and the report waiting
    // for its answer.
    QStringList m_resendQueue;
    QString m_resendInFlight;
    int m_firstResendPause = FirstResendPause;
    int m_maxResendPause = MaxResendPause;
    int m_resendPause = 0;
    QDeadlineTimer m_resendNotBefore{0};
};

// The client of the running application. Throws std::bad_alloc when there is
// none (no application, an application without RavenHolder, no client).
Raven *qapp_raven();
// Starts a report on the running application's client. When there is no
// client (any more), the report is made detached and dropped when sent.
RavenMessage qapp_raven(Raven::RavenLevel level, const QString &culprit);
// Sets a default tag on the running application's client. Does nothing when
// there is no client (any more): safe on any thread while the application
// deletes its client.
void qapp_raven_tag(const QString &key, const QString &value);
// Asks the running application's client to send its stored reports again
// (on the client's thread). Does nothing when there is no client (any more).
void qapp_raven_send_all_pending();

QString levelString(Raven::RavenLevel level);
QString util_demangle(const std::string &name);
