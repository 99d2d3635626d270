// Preloaded into a kivod under test: the second listen() on the RPC port
// fails as if someone else had taken the port between the daemon's trial
// listen and its accept loop.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// The daemon's RPC port, as it reads it.
int rpcPort()
{
    const char *text = std::getenv("KIVOD_RPC_PORT");
    const int port = text ? std::atoi(text) : 0;
    return port > 0 && port <= 65535 ? port : 27715;
}

} // namespace

extern "C" int listen(int fd, int backlog)
{
    using Listen = int (*)(int, int);
    static const Listen real = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
    static std::atomic<int> rpcListens{0};
    static const int port = rpcPort();

    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0
        && address.sin_family == AF_INET && ntohs(address.sin_port) == port && ++rpcListens >= 2) {
        errno = EADDRINUSE;
        return -1;
    }
    return real(fd, backlog);
}
