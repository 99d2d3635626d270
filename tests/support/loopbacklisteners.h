#pragma once

// Listeners on 127.0.0.1 that misbehave at the socket level, for the tests
// of the daemon's and the watchdog's connects.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

// A socket listening on 127.0.0.1 at a port the system chose (set in
// `port`), with that backlog and, when above 0, that receive buffer.
inline int listenOnLoopback(int backlog, int &port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::listen(fd, backlog);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A port on 127.0.0.1 that listens but never completes another handshake:
// its accept queue (backlog 0) is filled with connections that are never
// accepted, so the system drops every further SYN and a connect() to it
// waits for the system's SYN retries (about two minutes).
class UnansweredPort
{
public:
    static constexpr int kMaxFillers = 16;
    static constexpr int kHandshakeWaitMs = 200;

    UnansweredPort()
    {
        m_listenFd = listenOnLoopback(0, m_port);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
