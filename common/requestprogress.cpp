#include "common/requestprogress.h"

#include "common/retransmissiongrace.h"

#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include <cstddef>
#include <cstdlib>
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
    std::optional<RetransmissionState> retransmission;
};

int defaultPort(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

// Whether descriptor is a TCP connection to port (and address, unless null).
bool isConnectionTo(int descriptor, quint16 port, const QHostAddress &address)
{
    int protocol = 0;
    socklen_t length = sizeof(protocol);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP)
        return false;
    sockaddr_storage peer{};
    length = sizeof(peer);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return false;
    quint16 peerPort = 0;
    if (peer.ss_family == AF_INET)
        peerPort = ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    else if (peer.ss_family == AF_INET6)
        peerPort = ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
    else
        return false;
    if (peerPort != port)
        return false;
    return address.isNull()
        || QHostAddress(reinterpret_cast<const sockaddr *>(&peer))
               .isEqual(address, QHostAddress::ConvertV4MappedToIPv4 | QHostAddress::ConvertLocalHost);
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

// Every TCP connection of this process to port (and address), through its
// descriptors: another thread may close one meanwhile, and its number may
// then name another file, which the checks above pass over. A socket open
// under two descriptors is read twice, with one inode.
template <typename Visit>
void forEachConnection(quint16 port, const QHostAddress &address, Visit visit)
{
    DIR *directory = ::opendir("/proc/self/fd");
    if (!directory)
        return;
    const int own = ::dirfd(directory);
    while (const dirent *entry = ::readdir(directory)) {
        char *end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || descriptor == own)
            continue;
        struct stat status{};
        if (::fstat(int(descriptor), &status) != 0 || !S_ISSOCK(status.st_mode))
            continue;
        if (isConnectionTo(int(descriptor), port, address))
            visit(read(int(descriptor), quint64(status.st_ino)));
    }
    ::closedir(directory);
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
    const QUrl url = reply->url();
    m_port = quint16(url.port(defaultPort(url)));
    m_address = QHostAddress(url.host());
    if (!watchBody || pollMsecs < 1)
        return;
    m_poll = new QTimer(this);
    m_poll->setInterval(pollMsecs);
    connect(m_poll, &QTimer::timeout, this, &RequestProgress::poll);
    // Once the answer comes, the body is in (or refused), and the answer's
    // bytes are Qt's to count.
    connect(reply, &QNetworkReply::metaDataChanged, this, &RequestProgress::stopWatching);
    connect(reply, &QNetworkReply::finished, this, &RequestProgress::stopWatching);
    poll();
    m_poll->start();
}

RequestProgress *RequestProgress::of(const QNetworkReply *reply)
{
    return reply ? reply->findChild<RequestProgress *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

int RequestProgress::pollInterval(int inactivityMsecs, int windowMsecs)
{
    return qBound(20, qMin(inactivityMsecs, windowMsecs) / 20, 500);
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
    const bool first = std::exchange(m_firstPoll, false);
    qint64 more = 0;
    QHash<quint64, Connection> seen;
    forEachConnection(m_port, m_address, [&](const Reading &reading) {
        if (seen.contains(reading.inode))
            return;
        Connection connection = m_connections.value(reading.inode);
        const bool known = m_connections.contains(reading.inode);
        // Without TCP_INFO's count, what left the send queue since the last
        // reading: it misses what left while as much was queued again.
        const qint64 now = reading.acknowledged >= 0
            ? reading.acknowledged
            : connection.last + qMax<qint64>(0, connection.queued - reading.queued);
        if (!known) {
            // One open before the request started carries other requests'
            // bytes; one that appeared since is new and carries only its own.
            connection.start = first || reading.acknowledged < 0 ? now : 0;
            connection.last = connection.start;
        }
        if (!connection.counted && (reading.queued > 0 || now > connection.start)) {
            connection.counted = true;
            m_hasConnection = true;
        }
        if (connection.counted)
            more += now - connection.last;
        connection.last = now;
        connection.queued = reading.queued;
        connection.retransmission = reading.retransmission;
        seen.insert(reading.inode, connection);
    });
    // A closed connection keeps what it brought, and its inode is not
    // watched any longer.
    m_connections.swap(seen);
    if (more > 0) {
        m_acknowledged += more;
        emit acknowledgedMore();
    }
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

qint64 RequestProgress::graceMsecs(qint64 inactivityMsecs)
{
    qint64 grace = 0;
    if (m_poll && m_poll->isActive()) {
        const qint64 before = m_acknowledged;
        poll();
        if (m_acknowledged > before)
            return inactivityMsecs;
        for (const Connection &connection : qAsConst(m_connections)) {
            if (connection.counted && connection.retransmission)
                grace = qMax(grace, RetransmissionGrace::untilRetransmissionAnswered(*connection.retransmission));
        }
    }
    const auto *reply = qobject_cast<const QNetworkReply *>(parent());
    if (m_lastArrival.isValid() && reply && !reply->isFinished() && m_port != 0) {
        qint64 roundTrip = 0;
        forEachConnection(m_port, m_address, [&](const Reading &reading) {
            if (reading.retransmission)
                roundTrip = qMax(roundTrip, qMax(reading.retransmission->roundTripMsecs,
                                                 reading.retransmission->receivingRoundTripMsecs));
        });
        grace = qMax(grace, RetransmissionGrace::answerSilenceAllowance(inactivityMsecs, roundTrip)
                                - m_lastArrival.elapsed());
    }
    return grace;
}
