#pragma once

// Ports on 127.0.0.1: a free one, and the ones a process listens on.

#include "bench/support/childprocess.h"
#include "tests/support/freeport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace bench {

// The free-port rule of the tests, so that benchmarks pick ports the same way.
using ::unusedLoopbackPort;

// Whether something accepts connections on 127.0.0.1:port.
inline bool loopbackPortInUse(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// The TCP ports that the process listens on (IPv4), read from its open
// sockets and the kernel's socket table: this tells which port a child
// took without connecting to ports that may belong to somebody else.
inline std::set<int> listeningPorts(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fdDirectory = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *directory = ::opendir(fdDirectory.c_str())) {
        while (const dirent *entry = ::readdir(directory)) {
            char target[256] = {};
            const std::string link = fdDirectory + "/" + entry->d_name;
            const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
            if (length <= 0)
                continue;
            const std::string text(target, static_cast<size_t>(length));
            if (text.compare(0, 8, "socket:[") == 0 && text.back() == ']')
                inodes.insert(text.substr(8, text.size() - 9));
        }
        ::closedir(directory);
    }

    std::set<int> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || !inodes.count(inode))
            continue;
        const auto colon = local.find(':');
        if (colon != std::string::npos)
            ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
    return ports;
}

// Whether the child listens on 127.0.0.1:port within the time; false as
// soon as it has ended.
inline bool waitUntilListening(ChildProcess &process, int port, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process.running())
            return false;
        if (listeningPorts(process.pid()).count(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace bench
