#include "serversync/knetworkaccessmanager.h"

#include "common/clock.h"
#include "common/net/cappedanswer.h"
#include "common/net/ratefloor.h"
#include "common/net/replyreadbuffer.h"
#include "common/net/requestprogress.h"
#include "serversync/downloadfile.h"
#include "serversync/loggedreply.h"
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
#include <limits>
#include <utility>
#include <memory>

#include <zlib.h>

namespace {

std::atomic<int> inactivityLimit{KNetworkAccessManager::DefaultInactivityTimeout};
std::atomic<qint64> answerSizeLimit{KNetworkAccessManager::DefaultMaximumAnswerSize};
std::atomic<int> rateWindowMs{RateFloor::DefaultWindowMsecs};
std::atomic<qint64> minimumRateBytes{RateFloor::DefaultBytesPerSecond};

QString errorName(QNetworkReply::NetworkError error)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error));
}

// The reply of a request that timed out ends as OperationCanceledError,
// which says nothing of why; the rate floor and a refused answer have
// warnings of their own.
const char kGiveUpReason[] = "kivodGiveUpReason";

void noteGiveUp(QNetworkReply *reply, const QString &reason)
{
    reply->setProperty(kGiveUpReason, reason);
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

// The answer of an API request as the manager reads it: taken from the
// reply at every arrival of data, decoded when the server compressed it,
// and counted after decoding, so that neither the framing nor the encoding
// nor a busy event loop lets more than the cap into memory. A child of its
// reply.
//
// A compressed answer ends where its last stream ends: a zlib or bare
// deflate stream is the whole answer, and a gzip answer may go on with
// further members. What a server or proxy sends after that end is dropped,
// as browsers do and gzip(1) does: zero padding without a word, anything
// else with one log line. It counts against the cap all the same, byte for
// byte like a decoded one, so that an endless tail is refused like an
// endless answer. A stream that stops short, or bytes that make no stream,
// still refuse the answer.
class AnswerReader : public QObject
{
    Q_OBJECT

public:
    // Decoded output is made in steps of this size, so a small compressed
    // piece that expands a thousandfold is stopped at the cap.
    static constexpr int InflateStep = 64 * 1024;

    AnswerReader(QNetworkReply *reply, qint64 limit)
        : QObject(reply)
        , m_reply(reply)
        , m_limit(limit)
        , m_body(limit)
    {
    }

    ~AnswerReader() override
    {
        if (m_inflating)
            inflateEnd(&m_stream);
    }

    static AnswerReader *of(const QNetworkReply *reply)
    {
        return reply ? reply->findChild<AnswerReader *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    }

    // Refuses an answer announced larger than the cap before any of it is read.
    void checkAnnounced()
    {
        if (m_body.announcedOverCap(m_reply))
            refuse();
        else if (encodingOf(m_reply) == Encoding::Identity)
            m_body.reserveAnnounced(m_reply);
    }

    // Everything the reply holds, into the answer.
    void readFrom()
    {
        if (!m_started) {
            m_started = true;
            m_encoding = encodingOf(m_reply);
        }
        if (m_encoding == Encoding::Identity) {
            if (!m_refused && !m_body.readFrom(m_reply))
                refuse();
            return;
        }
        static thread_local QByteArray piece;
        if (piece.size() != KNetworkAccessManager::ReadBufferSize)
            piece.resize(int(KNetworkAccessManager::ReadBufferSize));
        while (!m_refused && m_reply->isOpen() && m_reply->bytesAvailable() > 0) {
            const qint64 got = m_reply->read(piece.data(), piece.size());
            if (got <= 0)
                break;
            if (!inflatePiece(piece.constData(), got))
                return;
        }
        if (m_reply->isFinished() && m_reply->bytesAvailable() == 0)
            checkComplete();
    }

    QByteArray take()
    {
        if (!m_refused)
            readFrom();
        return m_body.take();
    }

private:
    enum class Encoding { Identity, Gzip, Deflate };
    // Of the stream under way, or of the last one once it ended.
    enum class Form { Gzip, Zlib, RawDeflate };
    // What came after the end of the last stream so far: nothing, zero
    // bytes only, or other bytes too.
    enum class Tail { None, Padding, Dropped };

    static Encoding encodingOf(const QNetworkReply *reply)
    {
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (encoding == "gzip" || encoding == "x-gzip")
            return Encoding::Gzip;
        if (encoding == "deflate")
            return Encoding::Deflate;
        // Nothing else was asked for; anything else stays as it came and
        // its reader finds it unreadable.
        return Encoding::Identity;
    }

    // What the bytes at the front say when no stream is open: a stream
    // starts, more bytes are needed to tell, the answer ended before them,
    // or it cannot be decoded.
    enum class Next { Start, Wait, Tail, Undecodable };

    Next nextStream(const char *data, qint64 size)
    {
        const auto first = static_cast<unsigned char>(data[0]);
        if (m_streamsEnded > 0) {
            // A gzip answer may be several members in a row (RFC 1952, 2.2),
            // each with its own header; a zlib or bare deflate stream is
            // the whole answer, and nothing after padding is read, however
            // the bytes were cut on the way.
            if (m_tail != Tail::None || m_form != Form::Gzip || first != 0x1f)
                return Next::Tail;
            if (size < 2)
                return Next::Wait;
            if (static_cast<unsigned char>(data[1]) != 0x8b)
                return Next::Tail;
            if (inflateReset(&m_stream) != Z_OK)
                return Next::Undecodable;
            m_inStream = true;
            return Next::Start;
        }
        // A gzip header and a zlib header both take two bytes to tell. The
        // first stream has no padding before it: a zero byte there is the
        // start of a bare deflate stream, or of no stream at all.
        if (size < 2)
            return Next::Wait;
        const auto second = static_cast<unsigned char>(data[1]);
        if (m_encoding == Encoding::Gzip) {
            // A server that says gzip and sends the zlib format is read too.
            m_form = first == 0x1f && second == 0x8b ? Form::Gzip : Form::Zlib;
        } else {
            // "deflate" is the zlib format, but some servers send the bare
            // stream without its header. A zlib header names the deflate
            // method and, read as a 16-bit number, is a multiple of 31.
            const bool zlib = (first & 0x0f) == Z_DEFLATED && (first * 256 + second) % 31 == 0;
            m_form = zlib ? Form::Zlib : Form::RawDeflate;
        }
        const int windowBits = m_form == Form::Gzip ? 15 + 16 : m_form == Form::Zlib ? 15 : -15;
        m_stream = z_stream();
        if (inflateInit2(&m_stream, windowBits) != Z_OK)
            return Next::Undecodable;
        m_inflating = true;
        m_inStream = true;
        return Next::Start;
    }

    bool inflatePiece(const char *data, qint64 size)
    {
        QByteArray joined;
        if (!m_held.isEmpty()) {
            // The bytes that could not tell the form of a stream on their
            // own go in front of the ones that arrived after them; only
            // pieces smaller than a header come here.
            joined = m_held + QByteArray::fromRawData(data, int(size));
            m_held.clear();
            data = joined.constData();
            size = joined.size();
        }
        while (size > 0) {
            if (!m_inStream) {
                switch (nextStream(data, size)) {
                case Next::Start:
                    break;
                case Next::Wait:
                    m_held = QByteArray(data, int(size));
                    return true;
                case Next::Tail:
                    return skipTail(data, size);
                case Next::Undecodable:
                    fail();
                    return false;
                }
            }
            m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
            m_stream.avail_in = uInt(size);
            while (m_stream.avail_in > 0) {
                // One byte past the cap is enough to know the answer is too large.
                const int at = m_body.size();
                const int room = int(qMin<qint64>(InflateStep, m_limit + 1 - at));
                m_stream.next_out = reinterpret_cast<Bytef *>(m_body.grow(at + room) + at);
                m_stream.avail_out = uInt(room);
                const int result = inflate(&m_stream, Z_NO_FLUSH);
                m_body.resize(at + room - int(m_stream.avail_out));
                if (m_body.isOverCap()) {
                    refuse();
                    return false;
                }
                if (result == Z_STREAM_END) {
                    // The cap counts the whole answer, every member of it.
                    m_inStream = false;
                    ++m_streamsEnded;
                    break;
                }
                if (result != Z_OK && result != Z_BUF_ERROR) {
                    fail();
                    return false;
                }
            }
            const qint64 used = size - qint64(m_stream.avail_in);
            data += used;
            size -= used;
            m_position += used;
        }
        return true;
    }

    // Bytes after the end of the answer, all of them from data on. Zero
    // bytes are padding some servers add to their last block; from the
    // first other byte on, the server and this reader disagree on where
    // the answer ends, which the log says once.
    bool skipTail(const char *data, qint64 size)
    {
        if (m_tail != Tail::Dropped) {
            qint64 zeros = 0;
            while (zeros < size && data[zeros] == 0)
                ++zeros;
            if (zeros > 0)
                m_tail = Tail::Padding;
            if (zeros < size) {
                logDropped(m_position + zeros);
                m_tail = Tail::Dropped;
            }
        }
        m_position += size;
        m_tailBytes += size;
        if (m_body.size() + m_tailBytes > m_limit) {
            refuse();
            return false;
        }
        return true;
    }

    void logDropped(qint64 offset) const
    {
        const char *why = m_tail == Tail::Padding ? "they follow its zero padding"
            : m_form == Form::Gzip                 ? "they are no further gzip member"
                                                   : "a deflate answer is a single stream";
        qWarning() << "Ignoring the bytes after the end of the answer to"
                   << KNetworkAccessManager::operationName(m_reply->operation()) << loggedUrl(m_reply->url())
                   << "from byte" << offset << "of its body on -" << why;
    }

    // A finished answer whose stream stopped short of its end, or whose
    // bytes never told their form, is not the document the server meant.
    // One byte after a gzip member could start another, but is no header.
    void checkComplete()
    {
        if (m_encoding == Encoding::Identity || m_refused || m_reply->error() != QNetworkReply::NoError)
            return;
        if (m_inStream || (!m_held.isEmpty() && m_streamsEnded == 0)) {
            fail();
        } else if (!m_held.isEmpty()) {
            const QByteArray held = std::exchange(m_held, QByteArray());
            skipTail(held.constData(), held.size());
        }
    }

    void drop()
    {
        m_body.drop();
        if (m_inflating) {
            inflateEnd(&m_stream);
            m_inflating = false;
        }
    }

    void refuse()
    {
        refuseBecause(QStringLiteral("it is larger than %1 bytes").arg(m_limit));
    }

    void fail() { refuseBecause(QStringLiteral("its encoding cannot be decoded")); }

    void refuseBecause(const QString &reason)
    {
        m_refused = true;
        drop();
        // A reply that ended in an error of its own was never an answer to
        // refuse; one that ended well is refused as it stands.
        const bool finished = m_reply->isFinished();
        if (finished && m_reply->error() != QNetworkReply::NoError)
            return;
        qWarning() << "Refused the answer to" << KNetworkAccessManager::operationName(m_reply->operation())
                   << loggedUrl(m_reply->url()) << "-" << qPrintable(reason + QStringLiteral("; the request fails"));
        if (!finished)
            RequestProgress::giveUp(m_reply);
    }

    QNetworkReply *m_reply;
    const qint64 m_limit;
    CappedAnswer m_body;
    Encoding m_encoding = Encoding::Identity;
    Form m_form = Form::Gzip;
    Tail m_tail = Tail::None;
    z_stream m_stream{};
    // The first bytes of a stream while they are too few to tell its form.
    QByteArray m_held;
    // Encoded bytes of the body handled so far, held bytes not yet.
    qint64 m_position = 0;
    // Bytes after the end of the last stream; they count against the cap.
    qint64 m_tailBytes = 0;
    int m_streamsEnded = 0;
    bool m_started = false;
    bool m_inflating = false; // m_stream is initialised
    bool m_inStream = false;  // between a stream's first byte and its end
    bool m_refused = false;
};

} // namespace

KNetworkAccessManager::KNetworkAccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    // Said in the log at start where the read buffer cannot hold.
    httpRepliesAnnounceRequestStarts();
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

void KNetworkAccessManager::setRateFloor(int windowMsecs, qint64 bytesPerSecond)
{
    const RateFloor floor(windowMsecs, bytesPerSecond);
    rateWindowMs = floor.windowMsecs();
    minimumRateBytes = floor.bytesPerSecond();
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
    stamped.setAttribute(RequestAttribute::StartedMsecs, Clock::steadyMsecs());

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

    const bool download = RequestAttribute::targetFile(stamped) != nullptr;
    // A HEAD has no body: its Content-Length is the size of the file.
    const bool bodyless = operation == HeadOperation;
    const bool answer = !download && !bodyless;
    // The same compression the server was always offered, but decoded here
    // (Qt decodes only what it asked for itself): a decoder that expands a
    // whole piece at once would let a small compressed answer fill memory
    // before any cap could look at it.
    if (answer && !stamped.hasRawHeader("Accept-Encoding"))
        stamped.setRawHeader("Accept-Encoding", "gzip, deflate");
    // A file is asked for as stored. Offered compression, Qt would inflate
    // the body itself, in its network thread and a whole socket read at a
    // time: a few MiB of gzip on the wire would fill memory with gigabytes
    // before a byte reached the file. A body that arrives encoded all the same is
    // written as it came and fails its checksum like any wrong file: the
    // checksum is of the file as stored, so decoding it would not help.
    if (!answer)
        CappedAnswer::askIdentity(stamped);

    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(inactivityTimeout());
    RequestAttribute::setInactivityTimer(stamped, timer);

    QNetworkReply *reply = QNetworkAccessManager::createRequest(operation, stamped, outgoingData);
    // A body is taken from the reply as it arrives (into its file, or into
    // the answer); a small buffer keeps what waits for that small too. The
    // buffer must also reach Qt's network thread after each start of the
    // request (a POST starts late, a redirect starts again), or an answer
    // sent faster than this thread takes it piles up unbounded.
    limitReplyReadBuffer(reply, download ? DownloadChunkSize : ReadBufferSize);
    timer->setParent(reply);
    if (answer)
        new AnswerReader(reply, maximumAnswerSize());

    // Made before any connection of the caller's, so the data of a download
    // is in its file before anyone else hears of it.
    connect(timer, &QTimer::timeout, this, &KNetworkAccessManager::timerTimeout);
    connect(reply, &QIODevice::readyRead, this, &KNetworkAccessManager::replyReadyRead);
    connect(reply, &QNetworkReply::finished, this, &KNetworkAccessManager::replyFinished);
    connect(reply, &QNetworkReply::downloadProgress, this, &KNetworkAccessManager::dataMoved);
    connect(reply, &QNetworkReply::uploadProgress, this, &KNetworkAccessManager::dataMoved);
    // A body going out is progress too: a large request on a weak uplink
    // may take longer than the time-out to leave while it keeps moving.
    // What the system took counts, and what the peer acknowledged of it,
    // which goes on long after Qt handed over the last byte.
    connect(reply, &QNetworkReply::uploadProgress, timer, [timer](qint64 sent, qint64) {
        if (sent > 0)
            timer->start(inactivityTimeout());
    });
    if (!bodyless) {
        auto *progress = new RequestProgress(reply, outgoingData != nullptr,
                                             RequestProgress::pollInterval(inactivityTimeout(), rateWindow()));
        connect(progress, &RequestProgress::acknowledgedMore, this, &KNetworkAccessManager::dataMoved);
        connect(progress, &RequestProgress::acknowledgedMore, timer, [timer] { timer->start(inactivityTimeout()); });
    }

    timer->start(inactivityTimeout());
    if (answer)
        watchAnswer(reply);
    if (!bodyless)
        watchRate(reply);
    return reply;
}

void KNetworkAccessManager::watchAnswer(QNetworkReply *reply)
{
    // Checked before anyone reads the answer: a refused one is never parsed
    // or logged.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        if (AnswerReader *reader = AnswerReader::of(reply))
            reader->checkAnnounced();
    });
}

void KNetworkAccessManager::watchRate(QNetworkReply *reply)
{
    const RateFloor rate(rateWindow(), minimumRate());
    const int window = rate.windowMsecs();
    const qint64 floor = rate.bytesPerWindow();
    const bool download = RequestAttribute::targetFile(reply->request()) != nullptr;
    // Bytes moved either way: the body of a request going out is progress
    // too, as far as the peer acknowledged it.
    rate.watch(reply, RequestProgress::of(reply), [reply, window, floor, download](qint64 got) {
        qWarning() << (download ? "Download" : "Request") << loggedUrl(reply->url()) << "got" << got << "bytes in"
                   << window << "msecs, less than" << floor << "bytes - aborting it;"
                   << (download ? "the download's try fails" : "the request fails");
    });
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
            qWarning() << "Error writing to" << (file ? file->fileName() : QString()) << ", aborting request" << "-"
                       << target->errorString();
            RequestProgress::giveUp(reply);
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
    if (AnswerReader *reader = AnswerReader::of(reply))
        reader->readFrom();
    else
        drainInto(reply);
}

void KNetworkAccessManager::timerTimeout()
{
    auto *timer = qobject_cast<QTimer *>(sender());
    if (!timer)
        return;
    auto *reply = qobject_cast<QNetworkReply *>(timer->parent());
    if (reply && !reply->isFinished()) {
        // A link that comes back is not a dead link: TCP's own retry, or
        // the server's, is given its time; the rate floor ends a link that
        // stays dead.
        RequestProgress *progress = RequestProgress::of(reply);
        const qint64 grace = progress ? progress->graceMsecs(inactivityTimeout()) : 0;
        if (grace > 0) {
            qDebug() << "Request" << loggedUrl(reply->url()) << "moved nothing for" << timer->interval()
                     << "msecs, waiting" << grace << "msecs more for TCP's retransmission";
            timer->start(int(qMin<qint64>(grace, std::numeric_limits<int>::max())));
            return;
        }
        qDebug() << "Request" << loggedUrl(reply->url()) << "timed out in"
                 << requestElapsedMsecs(reply->request()) << "msecs";
        noteGiveUp(reply, QStringLiteral("nothing moved within the time-out of %1 ms").arg(inactivityTimeout()));
        RequestProgress::giveUp(reply);
    }
    timer->deleteLater();
}

void KNetworkAccessManager::replyFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;

    // Whatever is still buffered belongs in the file or the answer, and
    // both are complete when the consumers hear of the reply.
    if (AnswerReader *reader = AnswerReader::of(reply))
        reader->readFrom();
    else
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

QString KNetworkAccessManager::giveUpReason(const QNetworkReply *reply)
{
    return reply ? reply->property(kGiveUpReason).toString() : QString();
}

QByteArray KNetworkAccessManager::takeAnswer(QNetworkReply *reply)
{
    if (!reply)
        return QByteArray();
    if (AnswerReader *reader = AnswerReader::of(reply))
        return reader->take();
    return reply->isOpen() ? reply->readAll() : QByteArray();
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
        qWarning() << "Couldn't open temporary file, aborting request" << loggedUrl(request.url()) << "-"
                   << file->fileName() << ":" << file->errorString();
        delete file;
        return nullptr;
    }
    qInfo() << "Trying to get file from" << loggedUrl(request.url()) << "to" << file->fileName();
    RequestAttribute::setTargetFile(request, file);
    return get(request);
}

#include "knetworkaccessmanager.moc"
