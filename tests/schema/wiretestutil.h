#pragma once

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

namespace wiretest {

using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TMemoryBuffer;

// A compact protocol over an in-memory buffer: what is written can be read
// back, and its bytes compared with the wire format.
struct MemoryWire
{
    std::shared_ptr<TMemoryBuffer> buffer = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TCompactProtocol> protocol = std::make_shared<TCompactProtocol>(buffer);

    std::string hex() { return toHex(buffer->getBufferAsString()); }

    static std::string toHex(const std::string &bytes)
    {
        std::ostringstream out;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i)
                out << ' ';
            out << std::hex << std::setw(2) << std::setfill('0')
                << (static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        }
        return out.str();
    }
};

inline std::string hexOf(const std::string &text)
{
    return MemoryWire::toHex(text);
}

} // namespace wiretest
