#include "serversync/knetworkaccessmanager.h"

#include "serversync/downloadfile.h"
#include "serversync/loggedurl.h"
#include "serversync/requestattributes.h"

#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QMetaEnum>
#include <QPointer>
#include <QTime>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>

namespace {

std::atomic<int> inactivityLimit{KNetworkAccessManager::DefaultInactivityTimeout};
std::atomic<qint64> answerSizeLimit{KNetworkAccessManager::DefaultMaximumAnswerSize};
std::atomic<int> requestDeadlineMs{KNetworkAccessManager::DefaultRequestDeadline};
std::atomic<int> rateWindowMs{KNetworkAccessManager::DefaultRateWindow};
std::atomic<qint64> minimumRateBytes{KNetworkAccessManager::DefaultMinimumRate};

QString errorName(QNetworkReply::NetworkError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

// The reply of a request that is never sent: it finishes (queued, so that
// the caller holds it first) with ProtocolUnknownError.
class RefusedReply : public QNetworkReply
{
    Q_OBJECT

public:
    RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        open(QIODevice::ReadOnly);
        setError(ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(request.url().scheme()));
        setFinished(true);
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit errorOccurred(ProtocolUnknownError);
                emit finished();
            },
            Qt::QueuedConnection);
    }

    void abort() override {}

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

KNetworkAccessManager::KNetworkAccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
}

void KNetworkAccessManager::setInactivityTimeout(int msecs)
{
    inactivityLimit = msecs;
}

int KNetworkAccessManager::inactivityTimeout()
{
    return inactivityLimit;
}

void KNetworkAccessManager::setMaximumAnswerSize(qint64 bytes)
{
    answerSizeLimit = bytes < 1 ? DefaultMaximumAnswerSize : bytes;
}

qint64 KNetworkAccessManager::maximumAnswerSize()
{
    return answerSizeLimit;
}

void KNetworkAccessManager::setRequestDeadline(int msecs)
{
    requestDeadlineMs = msecs < 1 ? DefaultRequestDeadline : msecs;
}

int KNetworkAccessManager::requestDeadline()
{
    return requestDeadlineMs;
}

void KNetworkAccessManager::setRateFloor(int windowMsecs, qint64 bytesPerSecond)
{
    rateWindowMs = windowMsecs < 1 ? DefaultRateWindow : windowMsecs;
    minimumRateBytes = bytesPerSecond < 1 ? DefaultMinimumRate : bytesPerSecond;
}

int KNetworkAccessManager::rateWindow()
{
    return rateWindowMs;
}

qint64 KNetworkAccessManager::minimumRate()
{
    return minimumRateBytes;
}

bool KNetworkAccessManager::isDownloadableUrl(const QUrl &url)
{
    const QString scheme = url.scheme();
    const bool web = scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
        || scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return url.isValid() && web && !url.host().isEmpty();
}

QString KNetworkAccessManager::operationName(QNetworkAccessManager::Operation operation)
{
    switch (operation) {
    case HeadOperation: return QStringLiteral("HEAD");
    case GetOperation: return QStringLiteral("GET");
    case PutOperation: return QStringLiteral("PUT");
    case PostOperation: return QStringLiteral("POST");
    case DeleteOperation: return QStringLiteral("DELETE");
    case CustomOperation: return QStringLiteral("CUSTOM");
    default: return QStringLiteral("UNKNOWN");
    }
}

QNetworkReply *KNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest &request,
                                                    QIODevice *outgoingData)
{
    QNetworkRequest stamped(request);
    // The time of day is what the request says it started at; durations are
    // taken from the monotonic stamp, which midnight and clock changes leave alone.
    stamped.setAttribute(RequestAttribute::CreatedAt, QTime::currentTime());
    stamped.setAttribute(RequestAttribute::StartedMsecs, monotonicMsecs());

    // The manager talks to the management server and its file hosts only;
    // "file:" or "ftp:" links from a server reply must not reach local files
    // or other protocols.
    if (!isDownloadableUrl(stamped.url())) {
        qWarning() << "Refused" << operationName(operation) << "request" << loggedUrl(stamped.url())
                   << "- only http and https are supported";
        return new RefusedReply(operation, stamped, this);
    }

    qDebug() << "Created" << operationName(operation) << "request" << loggedUrl(stamped.url());

    // A redirect must never carry the access token to another address.
    if (stamped.hasRawHeader("Authorization"))
        stamped.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(inactivityTimeout());
    RequestAttribute::setInactivityTimer(stamped, timer);

    QNetworkReply *reply = QNetworkAccessManager::createRequest(operation, stamped, outgoingData);
    // A download's body is written out as it arrives; a small buffer keeps
    // what waits for the writer small too, whatever the size of the file.
    reply->setReadBufferSize(RequestAttribute::targetFile(stamped) ? DownloadChunkSize : ReadBufferSize);
    timer->setParent(reply);

    // Made before any connection of the caller's, so the data of a download
    // is in its file before anyone else hears of it.
    connect(timer, &QTimer::timeout, this, &KNetworkAccessManager::timerTimeout);
    connect(reply, &QIODevice::readyRead, this, &KNetworkAccessManager::replyReadyRead);
    connect(reply, &QNetworkReply::finished, this, &KNetworkAccessManager::replyFinished);
    connect(reply, &QNetworkReply::downloadProgress, this, &KNetworkAccessManager::dataMoved);
    connect(reply, &QNetworkReply::uploadProgress, this, &KNetworkAccessManager::dataMoved);

    timer->start(inactivityTimeout());
    if (RequestAttribute::targetFile(stamped))
        watchRate(reply);
    else
        watchAnswer(reply);
    return reply;
}

void KNetworkAccessManager::watchAnswer(QNetworkReply *reply)
{
    const qint64 limit = maximumAnswerSize();
    // Checked before anyone reads the answer: a refused one is never parsed
    // or logged, and the reply never holds much more than the cap.
    auto refuseLarger = [reply, limit](qint64 size) {
        if (size <= limit || reply->isFinished())
            return;
        qWarning() << "Refused the answer to" << operationName(reply->operation()) << loggedUrl(reply->url())
                   << "- it is larger than" << limit << "bytes";
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuseLarger] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            refuseLarger(length.toLongLong());
    });
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [refuseLarger](qint64 received, qint64) { refuseLarger(received); });

    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    const int msecs = requestDeadline();
    connect(deadline, &QTimer::timeout, reply, [reply, msecs] {
        if (reply->isFinished())
            return;
        qWarning() << "Request" << operationName(reply->operation()) << loggedUrl(reply->url())
                   << "did not finish within" << msecs << "msecs, aborting it";
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, deadline, &QTimer::stop);
    deadline->start(msecs);
}

void KNetworkAccessManager::watchRate(QNetworkReply *reply)
{
    const int window = rateWindow();
    // At least one byte a window, however short the window.
    const qint64 floor = qMax<qint64>(1, minimumRate() * window / 1000);
    auto received = std::make_shared<qint64>(0);
    auto atWindowStart = std::make_shared<qint64>(0);
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [received](qint64 bytes, qint64) { *received = bytes; });

    auto *check = new QTimer(reply);
    connect(check, &QTimer::timeout, reply, [reply, check, received, atWindowStart, window, floor] {
        if (reply->isFinished()) {
            check->stop();
            return;
        }
        const qint64 got = *received - *atWindowStart;
        *atWindowStart = *received;
        if (got >= floor)
            return;
        qWarning() << "Download" << loggedUrl(reply->url()) << "got" << got << "bytes in" << window
                   << "msecs, less than" << floor << "- aborting it";
        check->stop();
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, check, &QTimer::stop);
    check->start(window);
}

void KNetworkAccessManager::drainInto(QNetworkReply *reply)
{
    QIODevice *target = RequestAttribute::targetFile(reply->request());
    if (!target)
        return; // REST answers stay in the reply for their reader
    // One buffer of the thread's for every piece: a large body never has a
    // copy of its own in memory, and no allocation follows the data.
    static thread_local QByteArray chunk;
    if (chunk.size() != DownloadChunkSize)
        chunk.resize(DownloadChunkSize);
    while (reply->isOpen() && reply->bytesAvailable() > 0) {
        const qint64 got = reply->read(chunk.data(), chunk.size());
        if (got <= 0)
            break;
        if (target->write(chunk.constData(), got) != got) {
            const auto *file = qobject_cast<QFileDevice *>(target);
            qWarning() << "Error writing to" << (file ? file->fileName() : QString()) << ", aborting request";
            reply->abort();
            return;
        }
    }
}

void KNetworkAccessManager::replyReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    if (QTimer *timer = RequestAttribute::inactivityTimer(reply->request()))
        timer->start(inactivityTimeout());
    drainInto(reply);
}

void KNetworkAccessManager::timerTimeout()
{
    auto *timer = qobject_cast<QTimer *>(sender());
    if (!timer)
        return;
    auto *reply = qobject_cast<QNetworkReply *>(timer->parent());
    if (reply && !reply->isFinished()) {
        qDebug() << "Request" << loggedUrl(reply->url()) << "timed out in"
                 << requestElapsedMsecs(reply->request()) << "msecs";
        reply->abort();
    }
    timer->deleteLater();
}

void KNetworkAccessManager::replyFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;

    // Whatever is still buffered belongs in the file, and the file on disk
    // is complete when the consumers hear of the reply.
    drainInto(reply);
    if (auto *file = qobject_cast<QFileDevice *>(RequestAttribute::targetFile(reply->request())))
        file->flush();

    QTimer *timer = RequestAttribute::inactivityTimer(reply->request());
    if (!timer)
        return;
    timer->stop();

    const QString operation = operationName(reply->operation());
    const qint64 elapsed = requestElapsedMsecs(reply->request());
    if (reply->error() == QNetworkReply::NoError) {
        qDebug() << "Request" << operation << loggedUrl(reply->url()) << "finished in" << elapsed << "msecs";
    } else {
        qDebug() << "Request" << operation << loggedUrl(reply->url()) << "failed in" << elapsed << "msecs, error"
                 << errorName(reply->error());
    }
    timer->deleteLater();
}

QNetworkReply *KNetworkAccessManager::downloadToFile(QNetworkRequest &request, const QString &path)
{
    // A retried request is a copy of the finished one: its old file is not
    // this attempt's, and the HEAD must have no file at all.
    RequestAttribute::setTargetFile(request, nullptr);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaximumDownloadRedirects);

    // Refused by createRequest, without a HEAD and without touching the file.
    if (!isDownloadableUrl(request.url()))
        return get(request);

    const QPointer<KNetworkAccessManager> self(this);
    const QPointer<QNetworkReply> head = this->head(request);
    qDebug() << "Awaiting metadata for" << operationName(HeadOperation) << "request" << loggedUrl(request.url());
    if (head && !head->isFinished()) {
        // Other events of this thread are delivered meanwhile; the HEAD's
        // own inactivity timer bounds the wait.
        QEventLoop loop;
        connect(head, &QNetworkReply::metaDataChanged, &loop, &QEventLoop::quit);
        connect(head, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        connect(head, &QObject::destroyed, &loop, &QEventLoop::quit);
        connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!self)
        return nullptr;
    // The HEAD serves the log only; its reply reaches finished() like any other.
    if (head && head->error() != QNetworkReply::NoError) {
        qWarning() << operationName(HeadOperation) << "request" << loggedUrl(request.url()) << "ended with error:"
                   << loggedErrorString(head);
    }

    auto *file = new DownloadFile(path, this);
    // A ".part" file of an earlier attempt starts again from zero bytes.
    if (!file->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        qWarning() << "Couldn't open temporary file, aborting request" << loggedUrl(request.url());
        delete file;
        return nullptr;
    }
    qInfo() << "Trying to get file from" << loggedUrl(request.url()) << "to" << file->fileName();
    RequestAttribute::setTargetFile(request, file);
    return get(request);
}

#include "knetworkaccessmanager.moc"
