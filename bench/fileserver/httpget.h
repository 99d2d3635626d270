#pragma once

// A plain blocking HTTP/1.1 GET on 127.0.0.1 that counts the body's bytes
// and keeps none of them, so that the client costs as little as it can. It
// connects from the loopback address `from` (host order), so that clients
// can stand for several hosts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

struct HttpGetResult
{
    int status = 0;
    // Stays -1 when the head has no Content-Length; bodyBytes never equals -1, so such an answer
    // is never complete().
    int64_t contentLength = -1;
    int64_t bodyBytes = 0;
    std::string error;

    bool complete() const { return error.empty() && status == 200 && bodyBytes == contentLength; }
};

inline HttpGetResult httpGet(int port, const std::string &path, uint32_t from = INADDR_LOOPBACK, int timeoutMs = 20000)
{
    HttpGetResult result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        result.error = "socket";
        return result;
    }
    // The timeout applies to each send and recv, not to the whole request: 20000 ms gives {20 s, 0
    // µs}, 1500 ms gives {1 s, 500000 µs}.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    // sin_port is zero, so the kernel picks the source port; only the source address is chosen.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        result.error = std::string("bind: ") + std::strerror(errno);
        ::close(fd);
        return result;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        result.error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return result;
    }

    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                                + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL makes a closed peer an error return rather than SIGPIPE; a short send counts as
    // failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        result.error = "send";
        ::close(fd);
        return result;
    }

    std::vector<char> buffer(256 * 1024);
    std::string head;
    bool inBody = false;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            result.error = std::string("recv: ") + std::strerror(errno);
            break;
        }
        if (got == 0)
            break;
        if (inBody) {
            result.bodyBytes += got;
        } else {
            head.append(buffer.data(), static_cast<size_t>(got));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (head.size() > 65536) {
                    result.error = "header too long";
                    break;
                }
                continue;
            }
            inBody = true;
            // Bytes after the blank line in the same read are already body: a 300-byte read with
            // the head ending at 100 gives 196.
            result.bodyBytes = static_cast<int64_t>(head.size() - end - 4);
            head.resize(end);
            const size_t space = head.find(' ');
            if (space != std::string::npos)
                result.status = std::atoi(head.c_str() + space + 1);
            std::string lower = head;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The leading "\r\n" keeps the status line from matching; 17 is that search text's
            // length, and atoll skips the spaces after it.
            const size_t length = lower.find("\r\ncontent-length:");
            if (length != std::string::npos)
                result.contentLength = std::atoll(lower.c_str() + length + 17);
        }
        if (inBody && result.contentLength >= 0 && result.bodyBytes >= result.contentLength)
            break;
    }
    ::close(fd);
    return result;
}

} // namespace bench
