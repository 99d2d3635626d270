// The bytes of one countdown message as the utility service receives them.
#include "watchdog/KivoUtilityServer.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <gtest/gtest.h>

namespace {

// Writes the same call twice into an in-memory buffer and returns one copy; checking that the two
// halves match shows each call produces identical bytes.
std::string messageFor(int32_t secsLeft)
{
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    auto protocol = std::make_shared<apache::thrift::protocol::TCompactProtocol>(buffer);
    // The client writes straight into the memory buffer, so no service or socket is involved.
    kivara::KivoUtilityServerConcurrentClient client(
        protocol, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
    client.updateShutdownTimer(secsLeft);
    client.updateShutdownTimer(secsLeft); // sequence id stays 0
    const std::string both = buffer->getBufferAsString();
    // Halving works only because both messages have the same length; if they differed, this check
    // fails first.
    EXPECT_EQ(both.substr(0, both.size() / 2), both.substr(both.size() / 2));
    return both.substr(0, both.size() / 2);
}

struct Case
{
    int32_t value;
    std::string tail;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.value; }

class UpdateShutdownTimerBytes : public ::testing::TestWithParam<Case>
{
};

TEST_P(UpdateShutdownTimerBytes, AreTheOnewayMessage)
{
    // The expected message is a fixed prefix, then the method name, then each case's own tail
    // carrying the encoded argument.
    const std::string expected = std::string("\x82\x81\x00\x13", 4) + "updateShutdownTimer"
                                 + GetParam().tail;
    EXPECT_EQ(messageFor(GetParam().value), expected);
}

INSTANTIATE_TEST_SUITE_P(Watchdog, UpdateShutdownTimerBytes,
                         ::testing::Values(Case{600, std::string("\x15\xb0\x09\x00", 4)},
                                           Case{599, std::string("\x15\xae\x09\x00", 4)},
                                           Case{0, std::string("\x15\x00\x00", 3)},
                                           Case{-1, std::string("\x15\x01\x00", 3)}),
                         [](const auto &info) {
                             // Test names may not contain a minus sign, so the value -1 becomes
                             // the name "minus1".
                             const int v = info.param.value;
                             return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v);
                         });

} // namespace
