// Preloaded into a kivod under test: the second listen() on the RPC port
// fails as if someone else had taken the port between the daemon's trial
// listen and its accept loop.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

extern "C" int listen(int fd, int backlog)
{
    using Listen = int (*)(int, int);
    static const Listen real = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
    static std::atomic<int> rpcListens{0};

    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0
        && address.sin_family == AF_INET && ntohs(address.sin_port) == 27715 && ++rpcListens >= 2) {
        errno = EADDRINUSE;
        return -1;
    }
    return real(fd, backlog);
}
