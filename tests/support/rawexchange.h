#pragma once

#include "tests/support/waituntil.h"

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

// A client over a plain socket that tells how its connection ended: the
// server's orderly close (the end of the stream), or a reset. Bound to a
// loopback address of its choice, so that tests can stand for several hosts.
class RawClient
{
public:
    enum class End { Open, Orderly, Reset };

    // Connects at once: the system completes a loopback connection before
    // the server accepts it, so what is sent right after lies with the
    // server's system when the server first sees the connection.
    // A `receiveBuffer` other than 0 is set before the connection, so that
    // the window the client offers is that small from the start.
    RawClient(quint16 port, const char *from = "127.0.0.1", int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd >= 0 && receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) == 0
                      && ::connect(m_fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) == 0;
        if (m_connected)
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }

    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return m_connected; }
    int descriptor() const { return m_fd; }

    // Queues `bytes`; they go out as the server's system takes them, while
    // pump() runs. With `thenShutDown` the sending side is shut after them.
    void send(const QByteArray &bytes, bool thenShutDown = false)
    {
        m_toSend += bytes;
        m_shutDownAfter = thenShutDown;
        pump();
    }

    // Sends what is queued and takes what has come, without waiting; at
    // most `atMost` bytes of it, when that is given.
    void pump(qint64 atMost = -1)
    {
        while (m_end == End::Open && !m_toSend.isEmpty()) {
            const ssize_t sent = ::send(m_fd, m_toSend.constData(), size_t(m_toSend.size()), MSG_NOSIGNAL);
            if (sent > 0) {
                m_toSend.remove(0, int(sent));
            } else {
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    m_sendFailed = true;
                break;
            }
        }
        if (m_toSend.isEmpty() && m_shutDownAfter && !m_shutDown) {
            ::shutdown(m_fd, SHUT_WR);
            m_shutDown = true;
        }
        char buffer[16 * 1024];
        while (m_end == End::Open && atMost != 0) {
            const size_t wanted = atMost < 0 ? sizeof(buffer) : size_t(qMin<qint64>(atMost, sizeof(buffer)));
            const ssize_t got = ::recv(m_fd, buffer, wanted, MSG_DONTWAIT);
            if (got > 0) {
                m_received.append(buffer, int(got));
                if (atMost > 0)
                    atMost -= got;
            } else if (got == 0) {
                m_end = End::Orderly;
            } else {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    m_end = End::Reset;
                break;
            }
        }
    }

    // Until the connection ended, or the wait is over.
    End waitForEnd(int timeoutMs = kWaitUntilTimeoutMs)
    {
        (void)waitUntil(
            [&] {
                pump();
                return m_end != End::Open;
            },
            timeoutMs);
        return m_end;
    }

    End end() const { return m_end; }
    const QByteArray &received() const { return m_received; }
    bool sendFailed() const { return m_sendFailed; }

    // The status of the answer's status line, 0 without one.
    int status() const
    {
        const int lineEnd = m_received.indexOf("\r\n");
        if (lineEnd < 0 || !m_received.startsWith("HTTP/1."))
            return 0;
        const QList<QByteArray> parts = m_received.left(lineEnd).split(' ');
        return parts.size() >= 2 ? parts.at(1).toInt() : 0;
    }

    // Whether the status line and every header, up to the blank line, came.
    bool hasWholeHead() const { return m_received.contains("\r\n\r\n"); }

private:
    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_toSend;
    bool m_shutDownAfter = false;
    bool m_shutDown = false;
    bool m_sendFailed = false;
    QByteArray m_received;
    End m_end = End::Open;
};

inline const char *endName(RawClient::End end)
{
    switch (end) {
    case RawClient::End::Open:
        return "still open";
    case RawClient::End::Orderly:
        return "closed in order";
    case RawClient::End::Reset:
        return "reset";
    }
    return "?";
}

inline void PrintTo(RawClient::End end, std::ostream *out)
{
    *out << endName(end);
}
