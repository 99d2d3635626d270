// The delivery of a report: its request to the report server, the watch on
// its progress, the cap on its answer, the redirects it may follow, and the
// wait for what is under way when the client goes.

#include "common/report/raven.h"

#include "common/net/replyreadbuffer.h"
#include "common/net/requestprogress.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <limits>
#include <memory>
#include <utility>

namespace {

const auto EventIdAttribute = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 19);
const auto RedirectCountAttribute = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 20);

int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("http"))
        return 80;
    if (scheme == QLatin1String("https"))
        return 443;
    return -1;
}

} // namespace

void Raven::send(QJsonObject &event)
{
    const QString client = QStringLiteral("%1/%2").arg(QStringLiteral("QRaven"), QStringLiteral("0.1"));
    const QString auth =
        QStringLiteral("Sentry sentry_version=7,sentry_client=%1,sentry_timestamp=%2,"
                       "sentry_key=%3,sentry_secret=%4")
            .arg(client, QString::number(QDateTime::currentSecsSinceEpoch()), m_publicKey, m_secretKey);
    const QString url =
        QStringLiteral("%1://%2%3/api/%4/store/").arg(m_protocol, m_host, m_path, m_projectId);

    const QString uuid = event.value(QStringLiteral("event_id")).toString();
    qDebug() << "url=" << url << ",uuid=" << uuid;

    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, client);
    request.setRawHeader("X-Sentry-Auth", auth.toUtf8());
    request.setAttribute(EventIdAttribute, uuid);
    request.setAttribute(RedirectCountAttribute, 0);
    // Redirects are checked here, so that the keys never leave the server.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // What the cap counts is what is held.
    CappedAnswer::askIdentity(request);

    const QByteArray body = QJsonDocument(event).toJson(QJsonDocument::Indented);
    qDebug() << body;

    {
        QMutexLocker lock(&m_mutex);
        m_pendingRequest.insert(uuid, body);
    }
    post(request, body);
}

void Raven::post(const QNetworkRequest &request, const QByteArray &body)
{
    QNetworkReply *reply = m_manager->post(request, body);
    // Not setReadBufferSize alone: a POST starts after post() returned, and
    // Qt's network thread would never learn the size (see the helper).
    limitReplyReadBuffer(reply, AnswerReadBufferSize);
    m_answers.insert(reply, Answer());
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        if (CappedAnswer::announcedLength(reply) > MaxAnswerSize)
            refuseAnswer(reply, CappedAnswer::announcedLength(reply));
    });
    connect(reply, &QIODevice::readyRead, this, [this, reply] { readAnswer(reply); });
    watchProgress(reply);
}

void Raven::watchProgress(QNetworkReply *reply)
{
    const QString uuid = reply->request().attribute(EventIdAttribute).toString();
    const int inactivity = m_inactivityTimeout;
    const int window = m_rateFloor.windowMsecs();
    const qint64 floor = m_rateFloor.bytesPerWindow();

    // Both timers belong to the reply and go with it; whatever ends it
    // (answer, abort, refusal) stops them first.
    auto *idle = new QTimer(reply);
    idle->setSingleShot(true);
    idle->setInterval(inactivity);
    auto *progress = new RequestProgress(reply, true, RequestProgress::pollInterval(inactivity, window));
    connect(idle, &QTimer::timeout, reply, [reply, idle, progress, inactivity, uuid] {
        if (!reply->isRunning())
            return;
        // A link that comes back is not a dead link: TCP's own retry, or
        // the server's, is given its time; the rate floor ends a link that
        // stays dead.
        const qint64 grace = progress->graceMsecs(inactivity);
        if (grace > 0) {
            qDebug().noquote() << QStringLiteral("Report request quiet for %1 msecs, waiting %2 msecs more "
                                                 "for TCP's retransmission,uuid=%3")
                                      .arg(idle->interval())
                                      .arg(grace)
                                      .arg(uuid);
            idle->start(int(qMin<qint64>(grace, std::numeric_limits<int>::max())));
            return;
        }
        qWarning().noquote() << QStringLiteral("Report request moved nothing for %1 msecs - aborting it; the report "
                                               "stays stored and is sent again later,uuid=%2")
                                    .arg(inactivity)
                                    .arg(uuid);
        RequestProgress::giveUp(reply);
    });

    // Bytes moved either way: the report going out is progress as much as
    // the answer coming in, and so is what the server acknowledged of the
    // report long after Qt handed its last byte to the system. Counted per
    // window, not since the start, so a fast start does not carry a
    // stalled rest.
    auto moved = [idle, reply, inactivity] {
        if (reply->isRunning())
            idle->start(inactivity);
    };
    auto sent = std::make_shared<qint64>(0);
    auto received = std::make_shared<qint64>(0);
    connect(reply, &QNetworkReply::uploadProgress, idle, [sent, moved](qint64 bytes, qint64) {
        if (bytes != std::exchange(*sent, bytes))
            moved();
    });
    connect(reply, &QNetworkReply::downloadProgress, idle, [received, moved](qint64 bytes, qint64) {
        if (bytes != std::exchange(*received, bytes))
            moved();
    });
    connect(progress, &RequestProgress::acknowledgedMore, idle, moved);
    // The status line and headers are progress too, though not counted.
    connect(reply, &QNetworkReply::metaDataChanged, idle, moved);
    connect(reply, &QIODevice::readyRead, idle, moved);

    connect(reply, &QNetworkReply::finished, idle, &QTimer::stop);
    idle->start();
    m_rateFloor.watch(reply, progress, [window, floor, uuid](qint64 got) {
        qWarning().noquote()
            << QStringLiteral("Report request got %1 bytes in %2 msecs, less than %3 bytes - aborting it; "
                              "the report stays stored and is sent again later,uuid=%4")
                   .arg(got)
                   .arg(window)
                   .arg(floor)
                   .arg(uuid);
    });
}

void Raven::readAnswer(QNetworkReply *reply)
{
    auto it = m_answers.find(reply);
    if (it == m_answers.end())
        return;
    if (!it->refused && !it->bytes.readFrom(reply))
        refuseAnswer(reply, it->bytes.countedOverCap()); // the abort may finish the reply and let go of it
}

void Raven::refuseAnswer(QNetworkReply *reply, qint64 size)
{
    auto it = m_answers.find(reply);
    if (it == m_answers.end() || it->refused)
        return;
    it->refused = true;
    it->bytes.drop();
    qWarning().noquote() << QStringLiteral("Refused the answer of the report server: %1 bytes, more than %2; the report "
                                               "stays stored and is sent again later,uuid=%3")
                                .arg(size)
                                .arg(MaxAnswerSize)
                                .arg(reply->request().attribute(EventIdAttribute).toString());
    // Finishes the reply: requestFinished stores the report.
    if (!reply->isFinished())
        RequestProgress::giveUp(reply);
}

void Raven::requestFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    // What is still buffered counts too.
    readAnswer(reply);
    const Answer answer = m_answers.take(reply);

    const QNetworkRequest request = reply->request();
    const QString uuid = request.attribute(EventIdAttribute).toString();
    bool known = false;
    QByteArray body;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_pendingRequest.constFind(uuid);
        if (it != m_pendingRequest.constEnd()) {
            known = true;
            body = it.value();
        }
    }

    bool redirectRefused = false;
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!target.isEmpty() && !answer.refused) {
        const QUrl next = reply->url().resolved(target);
        const int hops = request.attribute(RedirectCountAttribute).toInt();
        if (known && hops < MaxRedirects && isSameServer(reply->url(), next)) {
            QNetworkRequest again(request);
            again.setUrl(next);
            again.setAttribute(RedirectCountAttribute, hops + 1);
            qDebug() << "Following redirect,uuid=" << uuid;
            post(again, body);
            return;
        }
        redirectRefused = true;
    }

    if (redirectRefused) {
        qDebug() << "Redirect not followed, message kept,uuid=" << uuid;
        if (known)
            save(uuid, body);
    } else if (answer.refused || reply->error() != QNetworkReply::NoError) {
        qDebug() << "Failed to send message to sentry: " << reply->error();
        qDebug() << "Sentry answer: " << answer.bytes.data();
        if (known)
            save(uuid, body);
    } else {
        qDebug() << "Event sent " << answer.bytes.data();
        removeStored(uuid);
    }

    {
        QMutexLocker lock(&m_mutex);
        m_pendingRequest.remove(uuid);
    }
    const bool delivered = !redirectRefused && !answer.refused && reply->error() == QNetworkReply::NoError;
    // The server takes reports again: stored ones need not wait any longer.
    if (delivered)
        m_resendPause = 0;
    const bool resent = !m_resendInFlight.isEmpty() && uuid == m_resendInFlight;
    emit eventSent(uuid);
    if (resent)
        resendAnswered(delivered);
}

void Raven::sslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    // Not ignored: the request fails and the report is stored.
    Q_UNUSED(reply)
    for (const QSslError &error : errors)
        qDebug() << "SSL error: " << error.errorString();
}

bool Raven::isSameServer(const QUrl &from, const QUrl &to) const
{
    const QString scheme = from.scheme().toLower();
    return to.scheme().toLower() == scheme
        && to.host().compare(from.host(), Qt::CaseInsensitive) == 0
        && to.port(defaultPort(scheme)) == from.port(defaultPort(scheme));
}

bool Raven::hasPending() const
{
    QMutexLocker lock(&m_mutex);
    return !m_pendingRequest.isEmpty();
}

void Raven::setRateFloor(int windowMsecs, qint64 bytesPerSecond)
{
    m_rateFloor = RateFloor(windowMsecs, bytesPerSecond);
}

int Raven::shutdownWaitLimit() const
{
    // A total bound on purpose: at exit a slow link cannot be waited for,
    // and nothing is lost by not waiting, since the unanswered reports are
    // stored and the next process sends them.
    return m_inactivityTimeout * (MaxRedirects + 1);
}

void Raven::waitForPending()
{
    if (!hasPending() || thread() != QThread::currentThread())
        return;
    // Without a dispatcher (the application has gone) nothing can arrive.
    if (!QAbstractEventDispatcher::instance(thread()))
        return;

    // Not a nested QEventLoop: once QCoreApplication::quit() has been called
    // (a second termination signal during shutdown) every new loop returns
    // at once, so the wait would neither see a reply nor a time-out. Events
    // are processed directly, and a deadline bounds the whole wait.
    const int limit = shutdownWaitLimit();
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wakeUp; // so that the last wait ends at the deadline
    wakeUp.setSingleShot(true);
    wakeUp.start(limit);
    while (hasPending() && !elapsed.hasExpired(limit))
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
