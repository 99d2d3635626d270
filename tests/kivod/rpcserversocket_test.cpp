#include "kivod/rpcserversocket.h"

#include <gtest/gtest.h>

#include <thrift/transport/TTransportException.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

using apache::thrift::transport::TTransportException;

namespace {

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return fd;
}

// Takes every free descriptor of the process (below a lowered limit, so
// that this stays quick) and gives them back when it goes.
class DescriptorHog
{
public:
    explicit DescriptorHog(int template_fd)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::dup(template_fd);
            if (fd < 0) {
                m_lastError = errno;
                break;
            }
            m_fds.push_back(fd);
        }
    }
    ~DescriptorHog()
    {
        for (int fd : m_fds)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    int lastError() const { return m_lastError; }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
    int m_lastError = 0;
};

} // namespace

TEST(RpcServerSocket, RunningOutOfDescriptorsIsATimeOutAndTheNextAcceptServes)
{
    RpcServerSocket server("127.0.0.1", 0);
    server.listen();
    const int client = connectTo(server.getPort());

    {
        DescriptorHog hog(client);
        ASSERT_EQ(hog.lastError(), EMFILE);
        try {
            server.accept();
            FAIL() << "accept() succeeded without a free descriptor";
        } catch (const TTransportException &e) {
            // The thread-pool server's accept loop goes on after a time-out
            // and ends on any other type.
            EXPECT_EQ(e.getType(), TTransportException::TIMED_OUT) << e.what();
        }
    }

    // The pending connection is still there once descriptors are free.
    EXPECT_NE(server.accept(), nullptr);
    ::close(client);
    server.close();
}

TEST(RpcServerSocket, OtherAcceptFailuresStillEndTheLoop)
{
    EXPECT_TRUE(RpcServerSocket::isTransientAcceptError(EMFILE));
    EXPECT_TRUE(RpcServerSocket::isTransientAcceptError(ENFILE));
    EXPECT_FALSE(RpcServerSocket::isTransientAcceptError(EBADF));
    EXPECT_FALSE(RpcServerSocket::isTransientAcceptError(EINVAL));
}
