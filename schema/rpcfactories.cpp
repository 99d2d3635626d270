/*
 * Builds the server's Thrift stack: each accepted transport is wrapped in a
 * MessageBufferedTransport with the fixed buffer sizes and the shared configuration, and the
 * compact protocol factory carries the string and container limits.
 */
#include "schema/rpcfactories.h"

namespace kivara {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TCompactProtocolFactory;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::transport::TTransport;

// The budget is reset only after the buffered transport has finished the message, so the next
// message counts from zero.
uint32_t MessageBufferedTransport::readEnd()
{
    const uint32_t result = TBufferedTransport::readEnd();
    resetConsumedMessageSize();
    return result;
}

MessageBufferedTransportFactory::MessageBufferedTransportFactory(
    std::shared_ptr<TConfiguration> config)
    : m_config(std::move(config))
{
}

std::shared_ptr<TTransport>
MessageBufferedTransportFactory::getTransport(std::shared_ptr<TTransport> trans)
{
    return std::make_shared<MessageBufferedTransport>(std::move(trans), kRpcReadBufferSize, kRpcWriteBufferSize,
                                                      m_config);
}

std::shared_ptr<TProtocolFactory> createServerProtocolFactory()
{
    return std::make_shared<TCompactProtocolFactory>(kRpcStringSizeLimit,
                                                     kRpcContainerSizeLimit);
}

} // namespace kivara
