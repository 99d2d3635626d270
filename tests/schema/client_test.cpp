// What the service clients make of replies they did not ask for.
#include "schema/KivoService.h"
#include "tests/schema/wiretestutil.h"

#include <thrift/TApplicationException.h>
#include <gtest/gtest.h>

using namespace kivara;
using apache::thrift::TApplicationException;
using apache::thrift::async::TConcurrentClientSyncInfo;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using wiretest::MemoryWire;

namespace {

// Writes a whole getGroup result message with a header chosen by the caller, so the name, type and
// seqid can differ from what the client asked for. Setting __isset.success makes the group part of
// the encoded result.
void writeGroupReply(TProtocol *p, const std::string &name, TMessageType type, int32_t seqid,
                     const std::string &groupName)
{
    KivoService_getGroup_result result;
    result.success.name = groupName;
    result.__isset.success = true;
    p->writeMessageBegin(name, type, seqid);
    result.write(p);
    p->writeMessageEnd();
}

// One kind of unusable reply: either a reply to another method, or a getGroup message typed as a
// CALL.
struct WrongReply
{
    const char *name;
    std::string method;
    TMessageType type;
};

// Makes gtest print only the case name for a failing parameter.
void PrintTo(const WrongReply &c, std::ostream *os) { *os << c.name; }

class PlainClientWrongReply : public ::testing::TestWithParam<WrongReply>
{
};

// The unusable reply is skipped whole and refused; the next call reads the
// message after it, not the tail of the refused one.
TEST_P(PlainClientWrongReply, IsSkippedAndRefused)
{
    MemoryWire out;
    MemoryWire in;
    // Two messages are queued before the call: the unusable one first, then a good one. The second
    // getGroup can only read the good message if the first was consumed to its end.
    writeGroupReply(in.protocol.get(), GetParam().method, GetParam().type, 0, "wrong");
    writeGroupReply(in.protocol.get(), "getGroup", T_REPLY, 0, "Kitchen");
    // The client reads replies from `in` and writes its requests to `out`; the test never inspects
    // the requests.
    KivoServiceClient client(in.protocol, out.protocol);

    Group group;
    try {
        client.getGroup(group);
        FAIL() << "an unusable reply was taken as the result";
    } catch (const TProtocolException &e) {
        EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
    }
    // The refused reply's group must not have been copied into the caller's struct.
    EXPECT_NE(group.name, "wrong");

    client.getGroup(group);
    EXPECT_EQ(group.name, "Kitchen");
}

INSTANTIATE_TEST_SUITE_P(Schema, PlainClientWrongReply,
                         ::testing::Values(WrongReply{"otherMethod", "getInfo", T_REPLY},
                                           WrongReply{"callType", "getGroup", T_CALL}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PlainClient, MissingResultNamesTheMethod)
{
    MemoryWire out;
    MemoryWire in;
    // hasGroup's result is written with no success field set, and the client reports this as
    // MISSING_RESULT with the method's name in the text.
    in.protocol->writeMessageBegin("hasGroup", T_REPLY, 0);
    KivoService_hasGroup_result().write(in.protocol.get());
    in.protocol->writeMessageEnd();
    // Queued after the empty hasGroup result. heartbeat returns nothing, so its empty result is a
    // valid reply, and reading it shows the failed call left the stream at the next message.
    in.protocol->writeMessageBegin("heartbeat", T_REPLY, 0);
    KivoService_heartbeat_result().write(in.protocol.get());
    in.protocol->writeMessageEnd();
    KivoServiceClient client(in.protocol, out.protocol);
    try {
        client.hasGroup();
        FAIL();
    } catch (const TApplicationException &e) {
        EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
        EXPECT_STREQ(e.what(), "hasGroup failed: unknown result");
    }
    EXPECT_NO_THROW(client.heartbeat());
}

class ConcurrentClientWrongReply : public ::testing::TestWithParam<WrongReply>
{
};

// A reply bearing the caller's id but of the wrong type or method is refused,
// and the client is unusable afterwards instead of reading on out of step.
TEST_P(ConcurrentClientWrongReply, IsRefusedAndTheClientDies)
{
    MemoryWire out;
    MemoryWire in;
    // A fresh TConcurrentClientSyncInfo per test, so no sequence-id state is shared with other
    // tests.
    KivoServiceConcurrentClient client(in.protocol, out.protocol,
                                       std::make_shared<TConcurrentClientSyncInfo>());
    // The replies below are stamped with the id this call returns, so they are addressed to this
    // caller.
    const int32_t id = client.send_getGroup();
    writeGroupReply(in.protocol.get(), GetParam().method, GetParam().type, id, "wrong");
    // A well-formed reply with the same id; after the refusal the client must not go on to read
    // it.
    writeGroupReply(in.protocol.get(), "getGroup", T_REPLY, id, "unrelated");

    Group group;
    try {
        client.recv_getGroup(group, id);
        FAIL() << "an unusable reply was taken as the result";
    } catch (const TProtocolException &e) {
        EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
    }
    // Unlike the plain-client case, the concurrent client is expected to leave the group
    // completely empty.
    EXPECT_TRUE(group.name.empty());

    try {
        // Any later call is expected to fail with NOT_OPEN, because the client has made itself
        // unusable.
        client.heartbeat();
        FAIL();
    } catch (const TTransportException &e) {
        EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
    }
}

INSTANTIATE_TEST_SUITE_P(Schema, ConcurrentClientWrongReply,
                         ::testing::Values(WrongReply{"otherMethod", "getInfo", T_REPLY},
                                           WrongReply{"callType", "getGroup", T_CALL}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConcurrentClient, ExceptionReplyLeavesTheClientUsable)
{
    MemoryWire out;
    MemoryWire in;
    KivoServiceConcurrentClient client(in.protocol, out.protocol,
                                       std::make_shared<TConcurrentClientSyncInfo>());
    const int32_t first = client.send_getSettings();
    // A T_EXCEPTION message carries a TApplicationException body in place of a result, and
    // recv_getSettings rethrows it with its type and text.
    in.protocol->writeMessageBegin("getSettings", apache::thrift::protocol::T_EXCEPTION, first);
    TApplicationException(TApplicationException::UNKNOWN, "no settings").write(in.protocol.get());
    in.protocol->writeMessageEnd();
    try {
        KivaraSettings s;
        client.recv_getSettings(s, first);
        FAIL();
    } catch (const TApplicationException &e) {
        EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
        EXPECT_STREQ(e.what(), "no settings");
    }
    // The exception message was read to its end, so the next exchange, under a new id, reads
    // cleanly and the client stays usable.
    const int32_t second = client.send_getGroup();
    writeGroupReply(in.protocol.get(), "getGroup", T_REPLY, second, "Kitchen");
    Group group;
    client.recv_getGroup(group, second);
    EXPECT_EQ(group.name, "Kitchen");
}

} // namespace
