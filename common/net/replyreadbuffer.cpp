#include "common/net/replyreadbuffer.h"

#include <QDebug>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <memory>

namespace {

const char *const RequestStartSignal = "startHttpRequest()";

// Lives as long as its reply and sets the size again after each start.
class ReadBufferKeeper : public QObject
{
    Q_OBJECT

public:
    ReadBufferKeeper(QNetworkReply *reply, qint64 size)
        : QObject(reply)
        , m_reply(reply)
        , m_size(size)
    {
    }

public slots:
    // Queued: the size must reach Qt's network thread after the start does,
    // and the start is announced to it only once this signal's handlers
    // have run. Set at once, the size would overtake the start and be
    // dropped there.
    void requestStarted()
    {
        QMetaObject::invokeMethod(this, &ReadBufferKeeper::apply, Qt::QueuedConnection);
    }

    void apply()
    {
        if (m_reply->isRunning())
            m_reply->setReadBufferSize(m_size);
    }

private:
    QNetworkReply *m_reply;
    qint64 m_size;
};

} // namespace

void limitReplyReadBuffer(QNetworkReply *reply, qint64 size)
{
    reply->setReadBufferSize(size);

    auto *keeper = new ReadBufferKeeper(reply, size);
    // Qt's HTTP reply announces each start of a request to its network
    // thread with this signal; it is Qt's own, not public. A reply without
    // it (another scheme) gets the size once more on the next turn of the
    // event loop, which still covers a start that waited for it.
    if (reply->metaObject()->indexOfSignal(RequestStartSignal) < 0
        || !QObject::connect(reply, SIGNAL(startHttpRequest()), keeper, SLOT(requestStarted()))) {
        keeper->requestStarted();
    }
}

bool announcesRequestStarts(const QMetaObject &replyClass)
{
    if (replyClass.indexOfSignal(RequestStartSignal) >= 0)
        return true;
    qWarning().noquote() << QStringLiteral("Qt's HTTP reply (%1) has no signal %2: the read buffer of a reply "
                                           "reaches Qt's network thread only before its request starts, so an "
                                           "answer sent faster than it is read may pile up in memory")
                                .arg(QLatin1String(replyClass.className()), QLatin1String(RequestStartSignal));
    return false;
}

bool httpRepliesAnnounceRequestStarts()
{
    static const bool announced = [] {
        // A POST with a body of a known size starts from the event loop,
        // and the reply goes before the loop turns: its request never
        // leaves, and the manager never starts its network thread.
        QNetworkAccessManager manager;
        const std::unique_ptr<QNetworkReply> reply(
            manager.post(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1/"))), QByteArray()));
        return announcesRequestStarts(*reply->metaObject());
    }();
    return announced;
}

#include "replyreadbuffer.moc"
