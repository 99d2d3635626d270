#pragma once

// Listeners on 127.0.0.1 that misbehave at the socket level, for the tests
// of the daemon's and the watchdog's connects.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

// A socket listening on the IPv4 address (a loopback one) at `port`, or at
// a port the system chose when it is 0 (set in `port`), with that backlog
// and, when above 0, that receive buffer. -1 when the address or port
// cannot be taken.
inline int listenAt(const char *ipv4, int backlog, int &port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ipv4, &address.sin_addr) != 1
        || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The same on 127.0.0.1 at a port the system chose.
inline int listenOnLoopback(int backlog, int &port, int receiveBuffer = 0)
{
    port = 0;
    return listenAt("127.0.0.1", backlog, port, receiveBuffer);
}

// A port on 127.0.0.1 (or at the loopback address and port given) that
// listens but never completes another handshake: its accept queue (backlog
// 0) is filled with connections that are never accepted, so the system
// drops every further SYN and a connect() to it waits for the system's SYN
// retries (about two minutes).
class UnansweredPort
{
public:
    static constexpr int kMaxFillers = 16;
    static constexpr int kHandshakeWaitMs = 200;

    explicit UnansweredPort(const char *ipv4 = "127.0.0.1", int port = 0)
        : m_port(port)
    {
        m_listenFd = listenAt(ipv4, 0, m_port);
        if (m_listenFd < 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, ipv4, &address.sin_addr);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        // Fills the queue until a handshake no longer completes.
        for (int filler = 0; filler < kMaxFillers && !m_full; ++filler) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            m_fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
                continue;
            pollfd entry{fd, POLLOUT, 0};
            m_full = ::poll(&entry, 1, kHandshakeWaitMs) == 0;
        }
    }

    ~UnansweredPort()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
    }

    UnansweredPort(const UnansweredPort &) = delete;
    UnansweredPort &operator=(const UnansweredPort &) = delete;

    int port() const { return m_port; }
    // Whether a handshake was seen not to complete.
    bool full() const { return m_full; }

private:
    int m_listenFd = -1;
    int m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};
