// How the service processor answers what arrives on one connection.
#include "schema/KivoService.h"
#include "tests/support/fakeservicehandler.h"
#include "tests/schema/wiretestutil.h"

#include <thrift/TApplicationException.h>
#include <gtest/gtest.h>

using namespace kivara;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TMessageType;
using wiretest::MemoryWire;

namespace {

// The header of one answer, as read back from the processor's output.
struct Answer
{
    std::string name;
    // These are only defaults; readHeader overwrites all three fields.
    TMessageType type = T_CALL;
    int32_t seqid = 0;
};

// Requests are written into `requests`, the processor answers into
// `answers`; both sides use the same protocol as the daemon.
class ProcessorTest : public ::testing::Test
{
protected:
    // gtest builds a new fixture for each test, so each test gets a new processor and handler, and
    // the handler's recorded state starts fresh.
    void SetUp() override { processor = std::make_unique<KivoServiceProcessor>(handler); }

    // Writes a call whose arguments struct holds a single string field with id 1. The processor
    // has to skip that field for each method tried here. A following message on the same wire only
    // parses if the whole body, including the message end, was consumed.
    void writeEmptyCall(const std::string &name, TMessageType type, int32_t seqid)
    {
        auto *p = requests.protocol.get();
        p->writeMessageBegin(name, type, seqid);
        p->writeStructBegin("args");
        p->writeFieldBegin("ignored", apache::thrift::protocol::T_STRING, 1);
        p->writeString("a body the processor must consume");
        p->writeFieldEnd();
        p->writeFieldStop();
        p->writeStructEnd();
        p->writeMessageEnd();
    }

    // Handles exactly one message from requests. The tests expect false when the processor refuses
    // the message, as with the REPLY-typed one.
    bool processOne()
    {
        return processor->process(requests.protocol, answers.protocol, nullptr);
    }

    // Reads only the message header; callers read the body and the message end themselves.
    Answer readHeader()
    {
        Answer a;
        answers.protocol->readMessageBegin(a.name, a.type, a.seqid);
        return a;
    }

    std::shared_ptr<FakeServiceHandler> handler = std::make_shared<FakeServiceHandler>();
    std::unique_ptr<KivoServiceProcessor> processor;
    MemoryWire requests;
    MemoryWire answers;
};

TEST_F(ProcessorTest, UnknownMethodIsAnsweredAndTheConnectionGoesOn)
{
    // Tried with a wrong-case name and with an empty name. Each is followed by a valid getInfo
    // call, which only parses if the body of the unknown call was consumed.
    for (const std::string name : {"getinfo", ""}) {
        writeEmptyCall(name, T_CALL, -17);
        writeEmptyCall("getInfo", T_CALL, 3);

        ASSERT_TRUE(processOne());
        Answer a = readHeader();
        EXPECT_EQ(a.name, name);
        EXPECT_EQ(a.type, T_EXCEPTION);
        // The negative seqid comes back unchanged in the header of the exception.
        EXPECT_EQ(a.seqid, -17);
        TApplicationException x;
        x.read(answers.protocol.get());
        answers.protocol->readMessageEnd();
        EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN_METHOD);
        EXPECT_STREQ(x.what(), ("Invalid method name: '" + name + "'").c_str());

        ASSERT_TRUE(processOne());
        a = readHeader();
        EXPECT_EQ(a.name, "getInfo");
        EXPECT_EQ(a.type, T_REPLY);
        EXPECT_EQ(a.seqid, 3);
        KivoService_getInfo_result result;
        result.read(answers.protocol.get());
        answers.protocol->readMessageEnd();
        EXPECT_TRUE(result.__isset.success);
        EXPECT_EQ(result.success.name, "Kettle");
    }
}

TEST_F(ProcessorTest, HandlerFailureReachesTheCallerAsUnknownWithItsText)
{
    // The fake's failure is expected to reach the caller as an UNKNOWN application exception,
    // carrying the handler's own text and the call's id.
    handler->failGetInfo = true;
    writeEmptyCall("getInfo", T_CALL, 9);
    ASSERT_TRUE(processOne());
    const Answer a = readHeader();
    EXPECT_EQ(a.type, T_EXCEPTION);
    EXPECT_EQ(a.name, "getInfo");
    EXPECT_EQ(a.seqid, 9);
    TApplicationException x;
    x.read(answers.protocol.get());
    EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN);
    EXPECT_STREQ(x.what(), "database is gone");
}

TEST_F(ProcessorTest, OnewayMethodIsNeverAnsweredEvenWhenItFails)
{
    handler->failUnsubscribe = true;
    writeEmptyCall("unsubscribe", T_CALL, 4);
    ASSERT_TRUE(processOne());
    // A oneway method writes nothing back, even when its handler fails, so the answer buffer stays
    // empty.
    EXPECT_EQ(answers.buffer->available_read(), 0u);

    // A two-way method sent as ONEWAY is still answered.
    writeEmptyCall("heartbeat", T_ONEWAY, 5);
    ASSERT_TRUE(processOne());
    const Answer a = readHeader();
    EXPECT_EQ(a.type, T_REPLY);
    EXPECT_EQ(a.seqid, 5);
    // Both handlers ran, in the order the messages arrived.
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"unsubscribe", "heartbeat"}));
}

TEST_F(ProcessorTest, ReplyTypedMessageIsRefused)
{
    writeEmptyCall("getInfo", T_REPLY, 1);
    // A REPLY sent to the processor is refused: no answer is written and no handler runs.
    EXPECT_FALSE(processOne());
    EXPECT_EQ(answers.buffer->available_read(), 0u);
    EXPECT_TRUE(handler->calls.empty());
}

TEST_F(ProcessorTest, MissingArgumentsTakeTheirDefaults)
{
    auto *p = requests.protocol.get();
    p->writeMessageBegin("subscribe", T_CALL, 0);
    p->writeStructBegin("args");
    p->writeFieldBegin("port", apache::thrift::protocol::T_I32, 1);
    // 0x10000 + 4100 is 69636, beyond 16 bits, and it reaches the handler unchanged. clientType is
    // never sent, so the handler gets its default.
    p->writeI32(0x10000 + 4100);
    p->writeFieldEnd();
    p->writeFieldStop();
    p->writeStructEnd();
    p->writeMessageEnd();
    ASSERT_TRUE(processOne());
    EXPECT_EQ(handler->lastPort, 0x10000 + 4100);
    EXPECT_EQ(handler->lastClientType, KivoClientType::SCREENSAVER);
}

} // namespace
