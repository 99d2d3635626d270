#include "common/net/requestprogress.h"

#include "common/net/connectionregistry.h"
#include "common/net/retransmissiongrace.h"

#include <QDebug>
#include <QHostInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// One reading of a TCP connection to the peer.
struct Reading
{
    quint64 inode = 0;
    // What the peer acknowledged (TCP_INFO); -1 when the system does not tell.
    qint64 acknowledged = -1;
    // What waits in the send queue, sent or not, unacknowledged (SIOCOUTQ).
    qint64 queued = 0;
    // Its retransmission timer; nothing when the system does not tell.
    std::optional<RetransmissionState> retransmission;
};

int defaultPort(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

// The peer of descriptor when it is a TCP connection to port; null otherwise.
QHostAddress peerOf(int descriptor, quint16 port)
{
    int protocol = 0;
    socklen_t length = sizeof(protocol);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP)
        return QHostAddress();
    sockaddr_storage peer{};
    length = sizeof(peer);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return QHostAddress();
    quint16 peerPort = 0;
    if (peer.ss_family == AF_INET)
        peerPort = ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    else if (peer.ss_family == AF_INET6)
        peerPort = ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
    else
        return QHostAddress();
    if (peerPort != port)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr *>(&peer));
}

bool isAmong(const QHostAddress &peer, const QList<QHostAddress> &addresses)
{
    for (const QHostAddress &address : addresses) {
        if (peer.isEqual(address, QHostAddress::ConvertV4MappedToIPv4 | QHostAddress::ConvertLocalHost))
            return true;
    }
    return false;
}

Reading read(int descriptor, quint64 inode)
{
    Reading reading;
    reading.inode = inode;
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
        if (length >= socklen_t(offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)))
            reading.acknowledged = qint64(info.tcpi_bytes_acked);
        reading.retransmission = RetransmissionState::fromTcpInfo(info, length);
    }
    int queued = 0;
    if (::ioctl(descriptor, SIOCOUTQ, &queued) == 0)
        reading.queued = queued;
    return reading;
}

QMutex descriptorDirectoryMutex;
QByteArray descriptorDirectoryPath;
std::atomic<bool> warnedUnreadable{false};

QByteArray descriptorDirectory()
{
    QMutexLocker lock(&descriptorDirectoryMutex);
    return descriptorDirectoryPath.isEmpty() ? QByteArrayLiteral("/proc/self/fd") : descriptorDirectoryPath;
}

// Every socket of this process, through its descriptors: another thread may
// close one meanwhile, and its number may then name another file, which
// the checks of the visitor pass over. A socket open under two descriptors
// is visited twice, with one inode.
template <typename Visit>
void forEachSocket(Visit visit)
{
    const QByteArray path = descriptorDirectory();
    DIR *directory = ::opendir(path.constData());
    if (!directory) {
        if (!warnedUnreadable.exchange(true)) {
            qWarning().noquote() << QStringLiteral("Cannot list the process's descriptors in %1 (%2): a request's body "
                                                   "counts as sent once the system took it")
                                        .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(errno)));
        }
        return;
    }
    const int own = ::dirfd(directory);
    while (const dirent *entry = ::readdir(directory)) {
        char *end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || descriptor == own)
            continue;
        struct stat status{};
        if (::fstat(int(descriptor), &status) != 0 || !S_ISSOCK(status.st_mode))
            continue;
        visit(int(descriptor), quint64(status.st_ino));
    }
    ::closedir(directory);
}

// Every socket of this process, so that the registry forgets the closed
// ones; its TCP connections to port read, and those to one of addresses
// marked as the peer's (all of them with peersUnknown).
QVector<ConnectionRegistry::Sighting> connectionsTo(quint16 port, const QList<QHostAddress> &addresses,
                                                    bool peersUnknown)
{
    QVector<ConnectionRegistry::Sighting> open;
    QSet<quint64> seen;
    forEachSocket([&](int descriptor, quint64 inode) {
        if (seen.contains(inode))
            return;
        seen.insert(inode);
        ConnectionRegistry::Sighting sighting;
        sighting.inode = inode;
        const QHostAddress peer = peerOf(descriptor, port);
        if (!peer.isNull()) {
            const Reading reading = read(descriptor, inode);
            sighting.acknowledged = reading.acknowledged;
            sighting.queued = reading.queued;
            sighting.isPeer = peersUnknown || isAmong(peer, addresses);
        }
        open.append(sighting);
    });
    return open;
}

} // namespace

RequestProgress::RequestProgress(QNetworkReply *reply, bool watchBody, int pollMsecs)
    : QObject(reply)
{
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 bytes, qint64) { m_handed = bytes; });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 bytes, qint64) {
        if (bytes != std::exchange(m_received, bytes))
            m_lastArrival.start();
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] { m_lastArrival.start(); });
    // Every request knows its peer, so that the silence of an answer is
    // measured against the round trip of the connections to it.
    const QUrl url = reply->url();
    m_port = quint16(url.port(defaultPort(url)));
    if (!watchBody || pollMsecs < 1) {
        const QHostAddress literal(url.host());
        if (!literal.isNull()) {
            m_addresses = {literal};
            m_resolved = true;
        }
        return;
    }
    m_poll = new QTimer(this);
    m_poll->setInterval(pollMsecs);
    connect(m_poll, &QTimer::timeout, this, &RequestProgress::poll);
    // Once the answer comes, the body is in (or refused), and the answer's
    // bytes are Qt's to count. The connections stay the request's until it
    // finished, so that a refused answer still resets its own.
    connect(reply, &QNetworkReply::metaDataChanged, this, &RequestProgress::stopWatching);
    connect(reply, &QNetworkReply::finished, this, &RequestProgress::stopWatching);
    connect(reply, &QNetworkReply::finished, this, &RequestProgress::release);
    ConnectionRegistry::instance().enter(this);
    m_registered = true;
    lookUp(url.host());
    poll();
    m_poll->start();
}

RequestProgress::~RequestProgress()
{
    if (m_registered)
        ConnectionRegistry::instance().leave(this);
}

void RequestProgress::lookUp(const QString &host)
{
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        m_addresses = {literal};
        m_resolved = true;
        return;
    }
    // Qt's own lookup for the connection has usually filled its cache by
    // the time the first byte moves; the answer comes on this thread.
    QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) {
        m_addresses = info.addresses();
        m_resolved = true;
        if (m_poll && m_poll->isActive())
            poll();
    });
}

RequestProgress *RequestProgress::of(const QNetworkReply *reply)
{
    return reply ? reply->findChild<RequestProgress *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

int RequestProgress::pollInterval(int inactivityMsecs, int windowMsecs)
{
    return qBound(20, qMin(inactivityMsecs, windowMsecs) / 20, 500);
}

void RequestProgress::setDescriptorDirectory(const QByteArray &path)
{
    QMutexLocker lock(&descriptorDirectoryMutex);
    descriptorDirectoryPath = path;
    // Another directory's failure is worth its own warning.
    warnedUnreadable = false;
}

void RequestProgress::stopWatching()
{
    if (!m_poll || !m_poll->isActive())
        return;
    // What the last bytes brought is counted before the watch ends.
    poll();
    m_poll->stop();
}

void RequestProgress::poll()
{
    const bool first = m_firstPoll;
    // Until its host name is resolved, no connection is known to be the
    // request's; the first reading still records where all to the port
    // stand, as none of what they acknowledged so far is this request's.
    if (!m_resolved && !first)
        return;
    m_firstPoll = false;
    const QVector<ConnectionRegistry::Sighting> open = connectionsTo(m_port, m_addresses, !m_resolved);
    const qint64 more = ConnectionRegistry::instance().account(this, open, first);
    if (!m_hasConnection && !ConnectionRegistry::instance().held(this).isEmpty())
        m_hasConnection = true;
    if (more > 0) {
        m_acknowledged += more;
        emit acknowledgedMore();
    }
}

void RequestProgress::release()
{
    if (!m_registered)
        return;
    ConnectionRegistry::instance().release(this, connectionsTo(m_port, m_addresses, false));
}

void RequestProgress::dropQueued()
{
    if (!m_registered)
        return;
    const QVector<quint64> held = ConnectionRegistry::instance().held(this);
    if (held.isEmpty())
        return;
    int reset = 0;
    forEachSocket([&](int descriptor, quint64 inode) {
        if (!held.contains(inode))
            return;
        // A close after this sends a reset and drops what is still queued;
        // Qt's own close of the socket follows the abort.
        const linger now{1, 0};
        if (::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &now, sizeof(now)) == 0)
            ++reset;
    });
    qDebug() << "Resetting" << reset << "connection(s) of the request given up, what they still queue is dropped";
}

void RequestProgress::giveUp(QNetworkReply *reply)
{
    if (!reply)
        return;
    if (RequestProgress *progress = of(reply))
        progress->dropQueued();
    reply->abort();
}

qint64 RequestProgress::graceMsecs(qint64 inactivityMsecs)
{
    qint64 grace = 0;
    if (m_poll && m_poll->isActive()) {
        const qint64 before = m_acknowledged;
        poll();
        if (m_acknowledged > before)
            return inactivityMsecs;
        const QVector<quint64> held = ConnectionRegistry::instance().held(this);
        if (!held.isEmpty()) {
            forEachSocket([&](int descriptor, quint64 inode) {
                if (!held.contains(inode))
                    return;
                const Reading reading = read(descriptor, inode);
                if (reading.retransmission)
                    grace = qMax(grace, RetransmissionGrace::untilRetransmissionAnswered(*reading.retransmission));
            });
        }
    }
    const auto *reply = qobject_cast<const QNetworkReply *>(parent());
    if (m_lastArrival.isValid() && reply && !reply->isFinished() && m_port != 0) {
        // The round trip only sizes the allowance: the largest of the
        // connections to the peer (to the port while the name is not
        // resolved) errs on the patient side.
        qint64 roundTrip = 0;
        forEachSocket([&](int descriptor, quint64 inode) {
            const QHostAddress peer = peerOf(descriptor, m_port);
            if (peer.isNull() || (m_resolved && !isAmong(peer, m_addresses)))
                return;
            const Reading reading = read(descriptor, inode);
            if (reading.retransmission)
                roundTrip = qMax(roundTrip, qMax(reading.retransmission->roundTripMsecs,
                                                 reading.retransmission->receivingRoundTripMsecs));
        });
        grace = qMax(grace, RetransmissionGrace::answerSilenceAllowance(inactivityMsecs, roundTrip)
                                - m_lastArrival.elapsed());
    }
    return grace;
}

qint64 RequestProgress::takeMoved()
{
    const qint64 sent = m_hasConnection ? m_acknowledged - m_acknowledgedAtTake : m_handed - m_handedAtTake;
    const qint64 received = m_received - m_receivedAtTake;
    m_handedAtTake = m_handed;
    m_acknowledgedAtTake = m_acknowledged;
    m_receivedAtTake = m_received;
    return qMax<qint64>(0, sent) + received;
}
