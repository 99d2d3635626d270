#include "tests/kivod/descriptorhog.h"
#include "kivod/rpcserversocket.h"

#include <gtest/gtest.h>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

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

bool isCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

} // namespace

// A program the daemon starts must not keep its port or its clients.
TEST(RpcServerSocket, ListeningAndAcceptedSocketsAreCloseOnExec)
{
    RpcServerSocket server("127.0.0.1", 0);
    server.listen();
    EXPECT_TRUE(isCloseOnExec(server.getSocketFD()));
    const int client = connectTo(server.getPort());
    const auto accepted = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(server.accept());
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(isCloseOnExec(accepted->getSocketFD()));
    accepted->close();
    ::close(client);
    server.close();
}

TEST(RpcServerSocket, NoDescriptorsIsATimeOut)
{
    RpcServerSocket server("127.0.0.1", 0);
    server.setTransientPause(std::chrono::milliseconds(1));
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
    EXPECT_TRUE(server.lastFailure().empty());
    ::close(client);
    server.close();
}

// A failure of the listening socket itself is passed on, and its text kept
// for the log. A connected stream socket with a byte to read in its place
// polls readable, and accept() on it fails with EINVAL.
TEST(RpcServerSocket, BrokenListenerIsThrownOnAndItsFailureKept)
{
    RpcServerSocket server("127.0.0.1", 0);
    server.listen();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    ASSERT_GE(::dup2(pair[0], server.getSocketFD()), 0);
    try {
        server.accept();
        FAIL() << "accept() succeeded on a socket that does not listen";
    } catch (const TTransportException &e) {
        EXPECT_EQ(e.getType(), TTransportException::UNKNOWN) << e.what();
    }
    EXPECT_NE(server.lastFailure().find("accept()"), std::string::npos) << server.lastFailure();
    server.close();
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(RpcServerSocket, OtherAcceptFailuresStillEndTheLoop)
{
    // Shortages and failures of the one pending connection pass; a broken
    // listening socket does not.
    for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EPROTO, ENETDOWN})
        EXPECT_TRUE(RpcServerSocket::isTransientAcceptError(error)) << error;
    for (int error : {EBADF, EINVAL, ENOTSOCK, EFAULT, 0})
        EXPECT_FALSE(RpcServerSocket::isTransientAcceptError(error)) << error;
}
