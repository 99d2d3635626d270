#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

namespace freeport {

// Where the ports handed out live: below the system's ephemeral range, from
// which the kernel picks the source port of every outgoing connection and
// the port of every listen on port 0. A port of that range, free when it was
// chosen, may be the source port of some other test's connection by the time
// a daemon binds it (a start that fails "Address already in use").
struct Range
{
    int first;
    int last;
};

inline Range range()
{
    int low = 32768;
    int high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    constexpr int kSpan = 12000;
    if (low - kSpan >= 1024)
        return {low - kSpan, low - 1};
    if (high + kSpan <= 65535)
        return {high + 1, high + kSpan};
    return {0, -1};
}

// One byte of a shared file per port, locked by this process until it ends:
// test programs run side by side, each hands out only ports no other has.
inline int reservations()
{
    static const int fd = ::open("/tmp/kivod-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd;
}

inline bool reserve(int port)
{
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    return reservations() >= 0 && ::fcntl(reservations(), F_OFD_SETLK, &lock) == 0;
}

// Nothing listens on the port now (SO_REUSEADDR, as a server binds it:
// connections of an earlier server in TIME_WAIT don't count).
inline bool bindable(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// A port the system itself chose as free: what is left when no reserved
// range can be had.
inline int ephemeral()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace freeport

// A port on 127.0.0.1 that nothing listens on and that no other test process
// hands out while this one runs: a server of another process (a daemon) may
// bind it later, and a client that finds nothing there is refused.
inline int unusedLoopbackPort()
{
    static std::mutex mutex;
    static int next = -1;
    const std::lock_guard<std::mutex> guard(mutex);
    const freeport::Range range = freeport::range();
    const int count = range.last - range.first + 1;
    if (count <= 0)
        return freeport::ephemeral();
    // Processes start at different places, so that they seldom try the
    // same ports.
    if (next < 0)
        next = static_cast<int>((static_cast<unsigned>(::getpid()) * 2654435761u) % static_cast<unsigned>(count));
    for (int tried = 0; tried < count; ++tried) {
        const int port = range.first + next;
        next = (next + 1) % count;
        if (freeport::reserve(port) && freeport::bindable(port))
            return port;
    }
    return freeport::ephemeral();
}
