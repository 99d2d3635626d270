#pragma once

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>

namespace kivara {

// Largest string (method names included) and container a peer may announce
// to the daemon's server. Larger announcements are refused before anything
// is allocated for them.
constexpr int32_t kRpcStringSizeLimit = 16 * 1024 * 1024;
constexpr int32_t kRpcContainerSizeLimit = 1000000;

// A buffered transport whose per-message byte budget starts afresh with
// every message. The stock buffered transport counts all bytes ever read on
// a connection against TConfiguration's maximum message size, so a
// long-lived client is cut off once it has sent that much in total.
class MessageBufferedTransport : public apache::thrift::transport::TBufferedTransport
{
public:
    using TBufferedTransport::TBufferedTransport;

    uint32_t readEnd() override;
};

// Buffer sizes of the server's transport. The library's 512 bytes would
// send a reply of a product description (several hundred bytes and more)
// in two or more writes to the socket; this write buffer holds a usual
// reply whole, so that it leaves in one.
constexpr uint32_t kRpcReadBufferSize = 4096;
constexpr uint32_t kRpcWriteBufferSize = 16384;

class MessageBufferedTransportFactory : public apache::thrift::transport::TTransportFactory
{
public:
    explicit MessageBufferedTransportFactory(
        std::shared_ptr<apache::thrift::TConfiguration> config = nullptr);

    std::shared_ptr<apache::thrift::transport::TTransport>
    getTransport(std::shared_ptr<apache::thrift::transport::TTransport> trans) override;

private:
    std::shared_ptr<apache::thrift::TConfiguration> m_config;
};

// The compact protocol factory of the daemon's server, with the size limits
// above.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> createServerProtocolFactory();

} // namespace kivara
