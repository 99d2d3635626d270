// Preloaded into a kivod under test: accept() on the RPC port fails with the
// errno in KIVOD_TEST_ACCEPT_ERRNO, KIVOD_TEST_ACCEPT_FAILURES times (every
// time when that is unset) and then works again.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

int environmentNumber(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// The daemon's RPC port, as it reads it.
int rpcPort()
{
    const int port = environmentNumber("KIVOD_RPC_PORT", 0);
    return port > 0 && port <= 65535 ? port : 27715;
}

bool isRpcSocket(int fd)
{
    static const int port = rpcPort();
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    return ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0
            && address.sin_family == AF_INET && ntohs(address.sin_port) == port;
}

} // namespace

extern "C" int accept(int fd, sockaddr *address, socklen_t *length)
{
    using Accept = int (*)(int, sockaddr *, socklen_t *);
    static const Accept real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
    static const int error = environmentNumber("KIVOD_TEST_ACCEPT_ERRNO", EBADF);
    static const int failures = environmentNumber("KIVOD_TEST_ACCEPT_FAILURES", -1);
    static std::atomic<int> failed{0};

    if (isRpcSocket(fd) && (failures < 0 || failed++ < failures)) {
        errno = error;
        return -1;
    }
    return real(fd, address, length);
}
