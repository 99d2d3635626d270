// The error-report client itself: its life, the reports it makes and the
// running application's client that every thread reports to. Delivery is in
// raven_delivery.cpp, the stored reports in raven_stored.cpp.

#include "common/report/raven.h"

#include "common/net/replyreadbuffer.h"
#include "common/net/requestprogress.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRecursiveMutex>
#include <QSet>
#include <QSysInfo>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <cxxabi.h>

#include <cstdlib>
#include <new>

namespace {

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

void Raven::_capture(const RavenMessage &message)
{
    if (!m_initialized)
        return;
    QJsonObject event = message.m_event;
    event[QStringLiteral("tags")] = message.tags();
    send(event);
}

void Raven::parseDsn(const QString &dsn)
{
    if (dsn.isEmpty()) {
        m_disabledReason = QStringLiteral("DSN is empty, client disabled - no error report is sent or kept");
        qWarning().noquote() << m_disabledReason;
        return;
    }
    // Neither the DSN nor the parser's error text (which quotes it) is
    // logged: it carries the secret key. A DSN that QUrl reads but that
    // names no server to post to, or no key and project to post under,
    // would leave every report stored and never sent: it disables the
    // client as an unreadable one does.
    const QUrl url(dsn, QUrl::TolerantMode);
    const char *lack = nullptr;
    if (!url.isValid())
        lack = "it cannot be read as a URL";
    else if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        lack = "its scheme is not http or https";
    else if (url.host().isEmpty())
        lack = "it names no host";
    else if (url.userName(QUrl::FullyDecoded).isEmpty())
        lack = "it names no public key";
    else if (url.fileName(QUrl::FullyDecoded).isEmpty())
        lack = "it names no project id";
    if (lack) {
        m_disabledReason = QStringLiteral("DSN is not valid, client disabled (%1) - no error report is sent or kept")
                                   .arg(QLatin1String(lack));
        qWarning().noquote() << m_disabledReason;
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
