/*
 * Records the KivoClient callback calls that the daemon under test sends over loopback TCP. The
 * constructor opens the listening socket and starts an accept thread. That thread polls until the
 * destructor sets the stop flag, and it appends each accepted descriptor to the connection list.
 * When reading is on, each connection also gets its own reader thread, which decodes messages
 * until the transport throws. One mutex guards the connections, reader threads and messages. The
 * destructor stops accepting before it shuts connections down, so shut-down readers can end and be
 * joined.
 */
#pragma once

#include "tests/support/freeport.h"
#include "tests/support/loopbacklisteners.h"
#include "tests/support/waituntil.h"

// A subscriber of the test's own: it listens on 127.0.0.1 at a free port,
// accepts the daemon's callback connections and reads the KivoClient calls
// from them with the compact protocol over a buffered transport, recording
// each message's header and arguments.

#include "schema/KivoClient.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A port on 127.0.0.1 on which nothing listens.
inline int deadPort()
{
    return unusedLoopbackPort();
}

class CallbackListener
{
public:
    struct Message
    {
        std::string name;
        apache::thrift::protocol::TMessageType type;
        int32_t sequenceId;
        int key;            // servicePropertyChanged
        std::string status; // progressUpdated
        int connection;     // index of the connection it came on
    };

    // A listener that does not read lets the daemon's sends pile up in a
    // small receive buffer.
    explicit CallbackListener(bool reads = true, int receiveBuffer = 0)
        : m_reads(reads)
    {
        m_listenFd = listenOnLoopback(8, m_port, receiveBuffer);
        m_acceptThread = std::thread([this] { acceptLoop(); });
    }

    ~CallbackListener()
    {
        // The accept loop checks this flag at least every 50 ms, so the join below waits no longer
        // than one poll.
        m_stopping = true;
        m_acceptThread.join();
        // Shutting the sockets down makes blocked reads in the reader threads fail, so their joins
        // return.
        closeConnections();
        for (std::thread &reader : m_readers)
            reader.join();
        ::close(m_listenFd);
    }

    int port() const { return m_port; }

    int connectionCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_connections.size());
    }

    // Connections whose other end (the daemon) closed them.
    int closedByDaemonCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (const Connection &connection : m_connections)
            count += connection.closedByDaemon ? 1 : 0;
        return count;
    }

    bool isClosedByDaemon(int connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An index at or past the number of accepted connections yields false.
        return connection < static_cast<int>(m_connections.size()) && m_connections[connection].closedByDaemon;
    }

    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so callers can iterate while readers keep appending.
        return m_messages;
    }

    std::vector<int> keys()
    {
        std::vector<int> result;
        // Keys come in arrival order across all connections, and messages with other names are
        // dropped.
        for (const Message &message : messages()) {
            if (message.name == "servicePropertyChanged")
                result.push_back(message.key);
        }
        return result;
    }

    // Closes this end of every accepted connection.
    void closeConnections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Connection &connection : m_connections) {
            if (connection.fd >= 0) {
                // Set under the lock before the shutdown, so the reader, which takes the same lock
                // when it ends, does not count this close as the daemon's.
                connection.closedByUs = true;
                ::shutdown(connection.fd, SHUT_RDWR);
                // With readers, each reader closes its own descriptor when it ends; without
                // readers nothing else would, so it is closed here.
                if (!m_reads) {
                    ::close(connection.fd);
                    connection.fd = -1;
                }
            }
        }
    }

private:
    struct Connection
    {
        int fd = -1;
        bool closedByUs = false;
        bool closedByDaemon = false;
    };

    void acceptLoop()
    {
        while (!m_stopping) {
            pollfd entry{m_listenFd, POLLIN, 0};
            // The 50 ms timeout keeps the stop flag checked even when no daemon connects.
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            // Entries are only ever appended, so this index stays valid for the reader's whole
            // life.
            const int index = static_cast<int>(m_connections.size());
            m_connections.push_back(Connection{fd, false, false});
            if (m_reads)
                m_readers.emplace_back([this, index, fd] { readLoop(index, fd); });
        }
    }

    void readLoop(int index, int fd)
    {
        using namespace apache::thrift;
        // The socket object works on a duplicate, so connection.fd stays open until the reader
        // closes it under the lock at the end.
        auto socket = std::make_shared<transport::TSocket>(::dup(fd));
        auto transport = std::make_shared<transport::TBufferedTransport>(socket);
        protocol::TCompactProtocol protocol(transport);
        try {
            for (;;) {
                // Key -1 and an empty status stay as they are for any call that is neither of the
                // two decoded below.
                Message message{std::string(), protocol::T_CALL, -1, -1, std::string(), index};
                protocol.readMessageBegin(message.name, message.type, message.sequenceId);
                if (message.name == "servicePropertyChanged") {
                    kivara::KivoClient_servicePropertyChanged_args args;
                    args.read(&protocol);
                    message.key = args.key;
                } else if (message.name == "progressUpdated") {
                    kivara::KivoClient_progressUpdated_args args;
                    args.read(&protocol);
                    message.status = args.status;
                } else {
                    // The arguments of unknown calls are skipped as one struct, so the next
                    // message starts at the right byte.
                    protocol.skip(protocol::T_STRUCT);
                }
                protocol.readMessageEnd();
                transport->readEnd();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_messages.push_back(message);
            }
        } catch (const TException &) {
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        Connection &connection = m_connections[index];
        // Only a close not started by closeConnections counts as the daemon's, and closedByUs
        // tells the two apart.
        if (!connection.closedByUs)
            connection.closedByDaemon = true;
        ::close(connection.fd);
        connection.fd = -1;
    }

    const bool m_reads;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::vector<Connection> m_connections;
    std::vector<std::thread> m_readers;
    std::vector<Message> m_messages;
};
