#include "common/report/raven.h"

#include "common/privatefile.h"
#include "common/replyreadbuffer.h"
#include "common/requestprogress.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRecursiveMutex>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

namespace {

const auto EventIdAttribute = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 19);
const auto RedirectCountAttribute = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 20);

// Every client that can still take reports. A report is handed over only
// while its client is in here, so a report made by a thread while the
// application deletes the client is dropped instead of reaching freed memory.
struct LiveClients
{
    // Recursive: a slot connected directly to capture may report again.
    QRecursiveMutex mutex;
    QSet<const Raven *> clients;
};

LiveClients &liveClients()
{
    static LiveClients instance;
    return instance;
}

Raven *applicationClient()
{
    RavenHolder *holder = RavenHolder::of(QCoreApplication::instance());
    return holder ? holder->raven() : nullptr;
}

// Uses the running application's client, if it can still take reports.
// Under the lock the client's destructor takes first, so the client cannot
// go away between the look-up and the use.
template <typename Use>
void withApplicationClient(Use use)
{
    LiveClients &live = liveClients();
    QMutexLocker lock(&live.mutex);
    Raven *raven = applicationClient();
    if (raven && live.clients.contains(raven))
        use(*raven);
}

// The directory of the stored reports, for its owner only: the names are
// event ids, but nobody else has any business in there.
bool makeMessagesDirectory(const QString &directory)
{
    if (QFileInfo(directory).isDir())
        return true;
    if (!QDir().mkpath(QFileInfo(directory).absolutePath()))
        return false;
    if (::mkdir(QFile::encodeName(directory).constData(), S_IRWXU) == 0 || errno == EEXIST)
        return QFileInfo(directory).isDir();
    qWarning() << "Could not create" << directory << ":" << std::strerror(errno);
    return false;
}

int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("http"))
        return 80;
    if (scheme == QLatin1String("https"))
        return 443;
    return -1;
}

} // namespace

Raven::Raven(const QString &dsn, QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
{
    m_eventTemplate[QStringLiteral("server_name")] = QSysInfo::machineHostName();
    m_eventTemplate[QStringLiteral("logger")] = QStringLiteral("QRaven");
    m_eventTemplate[QStringLiteral("platform")] = QStringLiteral("c");
    m_eventTemplate[QStringLiteral("release")] = QCoreApplication::applicationVersion();

    const QString osType = QSysInfo::productType();
    const QString osVersion = QSysInfo::productVersion();
    m_tagsTemplate.insert(QStringLiteral("os_type"), osType.isEmpty() ? QStringLiteral("unknown") : osType);
    m_tagsTemplate.insert(QStringLiteral("os_version"),
                          osVersion.isEmpty() ? QStringLiteral("unknown") : osVersion);

    parseDsn(dsn);
    // Said in the log at start where the read buffer of an answer cannot hold.
    httpRepliesAnnounceRequestStarts();

    connect(m_manager, &QNetworkAccessManager::finished, this, &Raven::requestFinished);
    connect(m_manager, &QNetworkAccessManager::sslErrors, this, &Raven::sslErrors);
    qRegisterMetaType<RavenMessage>("RavenMessage");
    connect(this, &Raven::capture, this, &Raven::_capture, Qt::QueuedConnection);
    connect(this, &Raven::sendAllPending, this, &Raven::_sendAllPending, Qt::QueuedConnection);

    LiveClients &live = liveClients();
    QMutexLocker lock(&live.mutex);
    live.clients.insert(this);
}

Raven::~Raven()
{
    // A resend under way stops at the report in flight.
    m_resendQueue.clear();
    {
        LiveClients &live = liveClients();
        QMutexLocker lock(&live.mutex);
        live.clients.remove(this);
    }

    // Reports queued before the client went away would otherwise vanish with
    // the object's posted events.
    if (thread() == QThread::currentThread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);

    waitForPending();
    storePending();

    // The manager aborts what is left when it goes; its replies must not
    // call back into a half-destroyed client.
    disconnect(m_manager, nullptr, this, nullptr);
    for (auto it = m_answers.constBegin(); it != m_answers.constEnd(); ++it)
        disconnect(it.key(), nullptr, this, nullptr);
    // Stored, so the system must not deliver what it still queues of them:
    // the next process sends them again.
    const QList<QNetworkReply *> unanswered = m_answers.keys();
    m_answers.clear();
    for (QNetworkReply *reply : unanswered) {
        if (!reply->isFinished())
            RequestProgress::giveUp(reply);
    }
    delete m_manager;
    m_manager = nullptr;
}

RavenMessage Raven::operator()(RavenLevel level, const QString &culprit)
{
    RavenMessage message;
    {
        QMutexLocker lock(&m_mutex);
        message.m_event = m_eventTemplate;
        message.m_tags = m_tagsTemplate;
    }
    message.m_event[QStringLiteral("event_id")] = QUuid::createUuid().toString(QUuid::Id128);
    message.m_event[QStringLiteral("level")] = levelString(level);
    message.m_event[QStringLiteral("timestamp")] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    message.m_event[QStringLiteral("culprit")] = culprit;
    message.m_client = this;
    return message;
}

Raven &Raven::operator<<(const QPair<QString, QString> &tag)
{
    QMutexLocker lock(&m_mutex);
    m_tagsTemplate.insert(tag.first, tag.second);
    return *this;
}

QPair<QString, QString> Raven::tag(const QString &key, const QString &value)
{
    return qMakePair(key, value);
}

QString Raven::locationInfo(const char *file, const char *function, int line)
{
    return QStringLiteral("%1 in %2 at %3")
        .arg(QString::fromUtf8(file), QString::fromUtf8(function), QString::number(line));
}

RavenMessage &Raven::send(RavenMessage &message)
{
    LiveClients &live = liveClients();
    QMutexLocker lock(&live.mutex);
    if (message.m_client && live.clients.contains(message.m_client))
        emit message.m_client->capture(message);
    return message;
}

bool Raven::isEventId(const QString &text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool lower = c >= QLatin1Char('a') && c <= QLatin1Char('f');
        const bool upper = c >= QLatin1Char('A') && c <= QLatin1Char('F');
        if (!digit && !lower && !upper)
            return false;
    }
    return true;
}

QString Raven::messagesDirectory()
{
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataHome.isEmpty())
        return QString();
    return QDir::cleanPath(dataHome + QLatin1Char('/') + QLatin1String("messages"));
}

void Raven::restrictStoredReports()
{
    const QString directory = messagesDirectory();
    if (directory.isEmpty() || !QFileInfo(directory).isDir())
        return;
    // The notices of the single files would be a line per report: one line
    // says it for all of them.
    QStringList restricted;
    QString notice;
    if (tightenPrivateFile(directory, &notice) && !notice.isEmpty())
        restricted.append(QStringLiteral("the directory"));
    int files = 0;
    // Links are left alone: their targets are nobody's reports.
    const QFileInfoList entries =
        QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        notice.clear();
        if (tightenPrivateFile(entry.absoluteFilePath(), &notice) && !notice.isEmpty())
            ++files;
    }
    if (files > 0)
        restricted.append(files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files));
    if (!restricted.isEmpty())
        qInfo().noquote() << QStringLiteral("Restricted the permissions of the stored error reports in %1 to "
                                            "their owner: %2")
                                 .arg(directory, restricted.join(QStringLiteral(", ")));
}

void Raven::_capture(const RavenMessage &message)
{
    if (!m_initialized)
        return;
    QJsonObject event = message.m_event;
    event[QStringLiteral("tags")] = message.tags();
    send(event);
}

void Raven::_sendAllPending()
{
    // Without a DSN there is nowhere to send to; the files stay for later.
    if (!m_initialized)
        return;
    const QString directory = messagesDirectory();
    if (directory.isEmpty())
        return;
    if (isResending()) {
        qDebug() << "Stored messages are being sent already";
        return;
    }
    // Each update run asks again; while the server keeps failing, posting
    // everything every time would only grow the traffic with the backlog.
    if (m_resendPause > 0 && !m_resendNotBefore.hasExpired()) {
        qDebug() << "Stored messages are sent again after a pause of" << m_resendPause << "ms";
        return;
    }

    keepWithinLimits(m_backlog.sync(directory));
    m_resendQueue = m_backlog.oldestFirst();
    resendNext();
}

void Raven::resendNext()
{
    const QString directory = messagesDirectory();
    while (!m_resendQueue.isEmpty() && !directory.isEmpty()) {
        const QString uuid = m_resendQueue.takeFirst();
        {
            QMutexLocker lock(&m_mutex);
            if (m_pendingRequest.contains(uuid))
                continue; // already on its way
        }

        const QString path = QDir::cleanPath(directory + QLatin1Char('/') + uuid);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qDebug() << "Could not open file " << path;
            continue;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError) {
            qDebug() << "Could not parse message " << path << ": " << error.errorString();
            continue;
        }
        QJsonObject event = document.object();
        // The id names the file that a failure rewrites and a success
        // removes, so it must be the file's own name.
        if (event.value(QStringLiteral("event_id")).toString() != uuid) {
            qDebug() << "Stored message does not carry its file name as event id " << path;
            continue;
        }
        m_resendInFlight = uuid;
        send(event);
        return;
    }
    m_resendQueue.clear();
}

void Raven::resendAnswered(bool delivered)
{
    m_resendInFlight.clear();
    if (delivered) {
        resendNext();
        return;
    }
    // The rest waits: the server that failed this one would most likely
    // fail them all.
    m_resendQueue.clear();
    const qint64 doubled = m_resendPause > 0 ? 2 * qint64(m_resendPause) : qint64(m_firstResendPause);
    m_resendPause = int(qMin<qint64>(doubled, m_maxResendPause));
    m_resendNotBefore.setRemainingTime(m_resendPause);
    qDebug() << "Sending stored messages stopped at a failure, next try in" << m_resendPause << "ms";
}

bool Raven::isResendDue() const
{
    return !isResending() && (m_resendPause == 0 || m_resendNotBefore.hasExpired());
}

void Raven::setStoreLimits(int maxReports, qint64 maxBytes)
{
    m_backlog.setLimits(maxReports, maxBytes);
}

void Raven::setResendPause(int firstMs, int maxMs)
{
    m_firstResendPause = qMax(1, firstMs);
    m_maxResendPause = qMax(m_firstResendPause, maxMs);
}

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
    // Qt would expand a compressed answer before the cap could see it: a
    // few KiB of gzip can stand for GiBs.
    request.setRawHeader("Accept-Encoding", "identity");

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
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > MaxAnswerSize)
            refuseAnswer(reply, length.toLongLong());
    });
    connect(reply, &QIODevice::readyRead, this, [this, reply] { readAnswer(reply); });
    watchProgress(reply);
}

void Raven::watchProgress(QNetworkReply *reply)
{
    const QString uuid = reply->request().attribute(EventIdAttribute).toString();
    const int inactivity = m_inactivityTimeout;
    const int window = m_rateWindow;
    // At least one byte a window, however short the window.
    const qint64 floor = qMax<qint64>(1, m_minimumRate * window / 1000);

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
        qWarning().noquote() << QStringLiteral("Report request moved nothing for %1 msecs - aborting it,uuid=%2")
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

    auto *rate = new QTimer(reply);
    connect(rate, &QTimer::timeout, reply, [reply, rate, progress, window, floor, uuid] {
        if (!reply->isRunning()) {
            rate->stop();
            return;
        }
        const qint64 got = progress->takeMoved();
        if (got >= floor)
            return;
        qWarning().noquote()
            << QStringLiteral("Report request got %1 bytes in %2 msecs, less than %3 - aborting it,uuid=%4")
                   .arg(got)
                   .arg(window)
                   .arg(floor)
                   .arg(uuid);
        rate->stop();
        RequestProgress::giveUp(reply);
    });
    connect(reply, &QNetworkReply::finished, idle, &QTimer::stop);
    connect(reply, &QNetworkReply::finished, rate, &QTimer::stop);
    idle->start();
    rate->start(window);
}

void Raven::readAnswer(QNetworkReply *reply)
{
    auto it = m_answers.find(reply);
    if (it == m_answers.end())
        return;
    while (!it->refused && reply->isOpen() && reply->bytesAvailable() > 0) {
        // One byte more than the room left tells an answer at the cap from
        // one over it.
        const QByteArray piece = reply->read(MaxAnswerSize - it->bytes.size() + 1);
        if (piece.isEmpty())
            break;
        it->bytes += piece;
        if (it->bytes.size() > MaxAnswerSize) {
            refuseAnswer(reply, it->bytes.size());
            return; // the abort may have finished the reply and let go of it
        }
    }
}

void Raven::refuseAnswer(QNetworkReply *reply, qint64 size)
{
    auto it = m_answers.find(reply);
    if (it == m_answers.end() || it->refused)
        return;
    it->refused = true;
    it->bytes = QByteArray();
    qWarning().noquote() << QStringLiteral("Refused the answer of the report server: %1 bytes, more than %2,uuid=%3")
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
        qDebug() << "Sentry answer: " << answer.bytes;
        if (known)
            save(uuid, body);
    } else {
        qDebug() << "Event sent " << answer.bytes;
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

void Raven::save(const QString &uuid, QByteArray &body)
{
    const QString directory = messagesDirectory();
    // Before the new file exists, so that it is never taken for one left
    // by an earlier run.
    keepWithinLimits(m_backlog.sync(directory));
    if (!isEventId(uuid) || directory.isEmpty() || !makeMessagesDirectory(directory)) {
        qWarning() << "Could not save message, it will be discarded";
        return;
    }
    QSaveFile file(QDir::cleanPath(directory + QLatin1Char('/') + uuid));
    // A report carries the device's identity and what it logged; QSaveFile
    // would give a new file the umask's mode.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(body) != body.size() || !file.commit()) {
        qWarning() << "Could not save message, it will be discarded";
        return;
    }
    keepWithinLimits(m_backlog.add(uuid, body));
}

void Raven::keepWithinLimits(const QStringList &dropped)
{
    if (dropped.isEmpty())
        return;
    const QString directory = messagesDirectory();
    for (const QString &uuid : dropped) {
        m_resendQueue.removeAll(uuid);
        if (!isEventId(uuid) || directory.isEmpty())
            continue;
        const QString path = QDir::cleanPath(directory + QLatin1Char('/') + uuid);
        if (QFile::remove(path) || !QFileInfo::exists(path))
            qDebug() << "Stored message dropped to stay within" << m_backlog.maxReports() << "messages and"
                     << m_backlog.maxBytes() << "bytes,uuid=" << uuid;
        else
            qWarning() << "Could not remove stored message " << path;
    }
}

void Raven::removeStored(const QString &uuid)
{
    m_backlog.remove(uuid);
    const QString directory = messagesDirectory();
    if (!isEventId(uuid) || directory.isEmpty())
        return;
    const QString path = QDir::cleanPath(directory + QLatin1Char('/') + uuid);
    if (QFileInfo::exists(path) && !QFile::remove(path))
        qWarning() << "Could not remove delivered message " << path;
}

void Raven::parseDsn(const QString &dsn)
{
    if (dsn.isEmpty()) {
        qWarning() << "DSN is empty, client disabled";
        return;
    }
    // Neither the DSN nor the parser's error text (which quotes it) is
    // logged: it carries the secret key.
    const QUrl url(dsn, QUrl::TolerantMode);
    if (!url.isValid()) {
        qWarning() << "DSN is not valid, client disabled";
        return;
    }

    m_protocol = url.scheme();
    m_publicKey = url.userName(QUrl::FullyDecoded);
    m_secretKey = url.password(QUrl::FullyDecoded);
    m_host = url.host(QUrl::FullyDecoded);
    m_path = url.path(QUrl::FullyDecoded);
    m_projectId = url.fileName(QUrl::FullyDecoded);
    const int slash = m_path.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        m_path.truncate(slash);

    const int port = url.port();
    if (port != -1 && port != 80)
        m_host += QLatin1Char(':') + QString::number(port);

    qDebug() << "Raven client is ready";
    m_initialized = true;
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
    m_rateWindow = windowMsecs > 0 ? windowMsecs : DefaultRateWindow;
    m_minimumRate = bytesPerSecond > 0 ? bytesPerSecond : DefaultMinimumRate;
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

void Raven::storePending()
{
    QMap<QString, QByteArray> unanswered;
    {
        QMutexLocker lock(&m_mutex);
        unanswered.swap(m_pendingRequest);
    }
    for (auto it = unanswered.begin(); it != unanswered.end(); ++it) {
        qDebug() << "Message not answered before shutdown, kept,uuid=" << it.key();
        save(it.key(), it.value());
    }
}

Raven *qapp_raven()
{
    Raven *raven = applicationClient();
    if (!raven)
        throw std::bad_alloc();
    return raven;
}

RavenMessage qapp_raven(Raven::RavenLevel level, const QString &culprit)
{
    LiveClients &live = liveClients();
    QMutexLocker lock(&live.mutex);
    Raven *raven = applicationClient();
    if (!raven || !live.clients.contains(raven))
        return RavenMessage();
    return (*raven)(level, culprit);
}

void qapp_raven_tag(const QString &key, const QString &value)
{
    withApplicationClient([&](Raven &raven) { raven << Raven::tag(key, value); });
}

void qapp_raven_send_all_pending()
{
    withApplicationClient([](Raven &raven) { emit raven.sendAllPending(); });
}

QString levelString(Raven::RavenLevel level)
{
    switch (level) {
    case Raven::Fatal:
        return QStringLiteral("fatal");
    case Raven::Error:
        return QStringLiteral("error");
    case Raven::Warning:
        return QStringLiteral("warning");
    case Raven::Info:
        return QStringLiteral("info");
    default:
        return QStringLiteral("debug");
    }
}

QString util_demangle(const std::string &name)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        const QString result = QString::fromUtf8(demangled);
        std::free(demangled);
        return result;
    }
    std::free(demangled);
    return QString::fromStdString(name);
}
