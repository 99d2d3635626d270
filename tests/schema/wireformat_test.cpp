// The bytes that local clients and the daemon exchange, and how structs
// read bodies that differ from what this side would write.
#include "schema/KivoClient.h"
#include "schema/KivoService.h"
#include "schema/kivara_types.h"
#include "tests/schema/wiretestutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <type_traits>

using namespace kivara;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using wiretest::MemoryWire;
using wiretest::hexOf;

namespace {

// One expected encoding: a callback that writes a body, and the space-separated hex that
// wire.hex() must produce for it.
struct BodyCase
{
    const char *name;
    std::function<void(TProtocol *)> write;
    std::string expectedHex;
};

void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

// Kept as text so that the expected hex of every case with port 5000 is built from one place.
std::string portVarint5000()
{
    // zigzag(5000) = 10000 = 0x2710 -> varint 90 4e
    return "90 4e";
}

class MessageBodies : public ::testing::TestWithParam<BodyCase>
{
};

TEST_P(MessageBodies, EncodeAsOnTheWire)
{
    // Each case writes into an empty wire, so the hex is the whole body and nothing else.
    MemoryWire wire;
    GetParam().write(wire.protocol.get());
    EXPECT_EQ(wire.hex(), GetParam().expectedHex);
}

// The pargs structs hold pointers to their arguments, so the values live in namespace-scope
// constants that outlive every case lambda.
const int32_t kPort = 5000;
const bool kTrue = true;
const bool kFalse = false;
const int32_t kFive = 5;
const std::string kAbc = "abc";
const std::vector<Content> kNoContent;
const KivoClientType::type kSettings = KivoClientType::SETTINGS;
const EventType::type kPlay = EventType::PLAY;
const int32_t kSeven = 7;

// A result with no success flag writes only the field stop, the same bytes as a void reply. Once
// the flag is set, the success field is written even when its value is false or an empty list. The
// args and pargs forms of recordEvent must give identical bytes.
INSTANTIATE_TEST_SUITE_P(
    Schema, MessageBodies,
    ::testing::Values(
        BodyCase{"voidReply",
                 [](TProtocol *p) { KivoService_heartbeat_result().write(p); }, "00"},
        BodyCase{"resultWithoutSuccessFlag",
                 [](TProtocol *p) { KivoService_hasProductInfo_result().write(p); }, "00"},
        BodyCase{"hasProductInfoTrue",
                 [](TProtocol *p) {
                     KivoService_hasProductInfo_result r;
                     r.success = true;
                     // Without this flag the value is not written, as the resultWithoutSuccessFlag
                     // case shows.
                     r.__isset.success = true;
                     r.write(p);
                 },
                 "01 00 00"},
        BodyCase{"hasProductInfoFalse",
                 [](TProtocol *p) {
                     KivoService_hasProductInfo_result r;
                     r.success = false;
                     r.__isset.success = true;
                     r.write(p);
                 },
                 "02 00 00"},
        BodyCase{"getAllErrors5",
                 [](TProtocol *p) {
                     KivoService_getAllErrors_result r;
                     r.success = kFive;
                     r.__isset.success = true;
                     r.write(p);
                 },
                 "05 00 0a 00"},
        BodyCase{"activeTemplateAbc",
                 [](TProtocol *p) {
                     KivoService_activeTemplate_result r;
                     r.success = kAbc;
                     r.__isset.success = true;
                     r.write(p);
                 },
                 "08 00 03 61 62 63 00"},
        BodyCase{"activeContentEmpty",
                 [](TProtocol *p) {
                     KivoService_activeContent_result r;
                     // success stays as its default empty vector; only the flag is set, and that
                     // is enough for the field to be written.
                     r.__isset.success = true;
                     r.write(p);
                 },
                 "09 00 0c 00"},
        BodyCase{"subscribeSettings",
                 [](TProtocol *p) {
                     KivoService_subscribe_pargs a;
                     // pargs fields point at the namespace constants above instead of holding
                     // copies.
                     a.port = &kPort;
                     a.clientType = &kSettings;
                     a.write(p);
                 },
                 "15 " + portVarint5000() + " 15 02 00"},
        BodyCase{"unsubscribeFalse",
                 [](TProtocol *p) {
                     KivoService_unsubscribe_pargs a;
                     a.port = &kPort;
                     a.runScreensaver = &kFalse;
                     a.write(p);
                 },
                 "15 " + portVarint5000() + " 12 00"},
        BodyCase{"unsubscribeTrue",
                 [](TProtocol *p) {
                     KivoService_unsubscribe_pargs a;
                     a.port = &kPort;
                     a.runScreensaver = &kTrue;
                     a.write(p);
                 },
                 "15 " + portVarint5000() + " 11 00"},
        BodyCase{"recordEventPlay7",
                 [](TProtocol *p) {
                     KivoService_recordEvent_pargs a;
                     a.type = &kPlay;
                     a.contentId = &kSeven;
                     a.write(p);
                 },
                 "15 00 15 0e 00"},
        BodyCase{"argsAndPargsAgree",
                 [](TProtocol *p) {
                     // args holds values instead of pointers, and the same bytes as the pargs case
                     // above are expected.
                     KivoService_recordEvent_args a;
                     a.type = kPlay;
                     a.contentId = kSeven;
                     a.write(p);
                 },
                 "15 00 15 0e 00"},
        BodyCase{"servicePropertyChangedArgs",
                 [](TProtocol *p) {
                     KivoClient_servicePropertyChanged_args a;
                     // DataKey is written as a plain i32 field, like any other enum here.
                     a.key = DataKey::INFO;
                     a.write(p);
                 },
                 "15 02 00"}),
    [](const ::testing::TestParamInfo<BodyCase> &info) { return std::string(info.param.name); });

// Whole messages as the clients send them: the header carries the method
// name, the message type and the sequence id.
TEST(ClientMessages, PlainHeartbeatIsFourteenBytes)
{
    MemoryWire wire;
    KivoServiceClient client(wire.protocol);
    // send_heartbeat writes the call without waiting for a reply, so the wire holds only the
    // request.
    client.send_heartbeat();
    EXPECT_EQ(wire.hex(), "82 21 00 09 " + hexOf("heartbeat") + " 00");
}

TEST(ClientMessages, UnsubscribeIsOnewayWithSequenceZero)
{
    MemoryWire wire;
    KivoServiceClient client(wire.protocol);
    // As a oneway call, unsubscribe returns right after sending; the wire holds only the request.
    client.unsubscribe(kPort, false);
    EXPECT_EQ(wire.hex(), "82 81 00 0b " + hexOf("unsubscribe") + " 15 " + portVarint5000() + " 12 00");
}

TEST(ClientMessages, ConcurrentClientStartsAtItsFirstSequenceId)
{
    MemoryWire wire;
    KivoServiceConcurrentClient client(wire.protocol,
                                       std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
    // The first id is 2147483637, which is ten below INT32_MAX.
    EXPECT_EQ(client.send_heartbeat(), 2147483637);
    EXPECT_EQ(wire.hex(), "82 21 f5 ff ff ff 07 09 " + hexOf("heartbeat") + " 00");

    // A oneway call takes no id; the twelfth two-way call wraps around.
    client.send_unsubscribe(kPort, false);
    int32_t id = 0;
    // The oneway call leaves the counter alone. Heartbeats 2 to 11 take 2147483638 through
    // INT32_MAX, and the twelfth gets INT32_MIN.
    for (int i = 2; i <= 12; ++i)
        id = client.send_heartbeat();
    EXPECT_EQ(id, std::numeric_limits<int32_t>::min());
}

TEST(ClientMessages, ServicePropertyChangedCarriesTheKeyAsI32)
{
    MemoryWire wire;
    KivoClientClient client(wire.protocol);
    client.servicePropertyChanged(DataKey::INFO);
    EXPECT_EQ(wire.hex(), "82 81 00 16 " + hexOf("servicePropertyChanged") + " 15 02 00");

    MemoryWire empty;
    KivoClientConcurrentClient concurrent(empty.protocol,
                                          std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
    // A oneway call on the concurrent client takes no id, so its header has the same form as the
    // plain client's unsubscribe.
    concurrent.updateStarted();
    EXPECT_EQ(empty.hex(), "82 81 00 0d " + hexOf("updateStarted") + " 00");
}

// Field-level builder for bodies this side would never write.
class BodyWriter
{
public:
    // Opens the struct when constructed; end() must be called to write the stop field and close
    // it.
    explicit BodyWriter(TProtocol *p) : m_p(p) { m_p->writeStructBegin("x"); }
    // Writes an i32 under any id, whatever type the struct declares for that id.
    BodyWriter &i32(int16_t id, int32_t v)
    {
        m_p->writeFieldBegin("", apache::thrift::protocol::T_I32, id);
        m_p->writeI32(v);
        m_p->writeFieldEnd();
        return *this;
    }
    BodyWriter &str(int16_t id, const std::string &v)
    {
        m_p->writeFieldBegin("", apache::thrift::protocol::T_STRING, id);
        m_p->writeString(v);
        m_p->writeFieldEnd();
        return *this;
    }
    // Writes a list of strings under any id, for the unknown-id and repeated-field cases.
    BodyWriter &strList(int16_t id, const std::vector<std::string> &v)
    {
        m_p->writeFieldBegin("", apache::thrift::protocol::T_LIST, id);
        m_p->writeListBegin(apache::thrift::protocol::T_STRING, static_cast<uint32_t>(v.size()));
        for (const auto &s : v)
            m_p->writeString(s);
        m_p->writeListEnd();
        m_p->writeFieldEnd();
        return *this;
    }
    // Nests any struct that has a write method under the given id.
    template <typename S>
    BodyWriter &nested(int16_t id, const S &s)
    {
        m_p->writeFieldBegin("", apache::thrift::protocol::T_STRUCT, id);
        s.write(m_p);
        m_p->writeFieldEnd();
        return *this;
    }
    void end()
    {
        m_p->writeFieldStop();
        m_p->writeStructEnd();
    }

private:
    TProtocol *m_p;
};

struct ReadCase
{
    const char *name;
    std::function<void(BodyWriter &)> body;
    std::function<void(const ProductInfo &)> check;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class StructReading : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(StructReading, Rules)
{
    MemoryWire wire;
    BodyWriter writer(wire.protocol.get());
    // The case adds its fields, and end() then closes the body before it is read back as
    // ProductInfo from the same wire.
    GetParam().body(writer);
    writer.end();

    ProductInfo info;
    info.read(wire.protocol.get());
    GetParam().check(info);
}

// A field that is never sent keeps its default. A field whose wire type differs from its declared
// type is skipped without setting its flag, and the next field is still read. Unknown ids are
// skipped whole, even when they hold structs or lists. An enum number with no declared name is
// kept as sent.
INSTANTIATE_TEST_SUITE_P(
    Schema, StructReading,
    ::testing::Values(
        ReadCase{"missingFieldsKeepDefaults", [](BodyWriter &w) { w.str(1, "Kettle"); },
                 [](const ProductInfo &i) {
                     EXPECT_EQ(i.name, "Kettle");
                     EXPECT_EQ(i.takeawayState, TakeawayState::_NO_DATA);
                     // Set even though takeawayState was never sent.
                     EXPECT_TRUE(i.__isset.takeawayState);
                     EXPECT_TRUE(i.__isset.name);
                     EXPECT_FALSE(i.__isset.price);
                 }},
        ReadCase{"mistypedFieldIsSkippedAndNextRead",
                 [](BodyWriter &w) { w.str(5, "1299").str(6, "per piece"); },
                 [](const ProductInfo &i) {
                     // The string sent under the price id is skipped, so price stays 0 and unset.
                     EXPECT_EQ(i.price, 0);
                     EXPECT_FALSE(i.__isset.price);
                     EXPECT_EQ(i.priceDescription, "per piece");
                 }},
        ReadCase{"unknownIdsSkippedWithStructsAndLists",
                 [](BodyWriter &w) {
                     Content c;
                     c.id = 9;
                     // Unknown ids 40 and 41 come before the price field, and both must be skipped
                     // whole for price to read as 990.
                     w.nested(40, c).strList(41, {"a", "b"}).i32(5, 990);
                 },
                 [](const ProductInfo &i) { EXPECT_EQ(i.price, 990); }},
        ReadCase{"undeclaredEnumNumberKept", [](BodyWriter &w) { w.i32(17, 7); },
                 [](const ProductInfo &i) { EXPECT_EQ(static_cast<int>(i.takeawayState), 7); }},
        ReadCase{"structWhereAnIntegerIsDeclared",
                 [](BodyWriter &w) { w.nested(13, Content()).i32(14, 3); },
                 [](const ProductInfo &i) {
                     // The struct sent under groupId's id is skipped; the next field still reads
                     // as 3.
                     EXPECT_EQ(i.groupId, 0);
                     EXPECT_FALSE(i.__isset.groupId);
                     EXPECT_EQ(i.orderInGroup, 3);
                 }}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST(StructReading, FreshContentRoundTripsWithEveryField)
{
    MemoryWire wire;
    Content().write(wire.protocol.get());
    Content back;
    // back starts with values other than the defaults, so the expectations below show that the
    // read replaced id and links.
    back.id = 42;
    back.links = {"stale"};
    back.read(wire.protocol.get());
    EXPECT_EQ(back.id, 0);
    EXPECT_TRUE(back.links.empty());
    EXPECT_EQ(back.type, ContentType::VIDEO);
    EXPECT_FALSE(back.isSpecial);
    // The round trip leaves all four flags set.
    EXPECT_TRUE(back.__isset.id && back.__isset.links && back.__isset.type && back.__isset.name);
}

TEST(StructReading, SettingsWithOnlyTheProductCode)
{
    MemoryWire wire;
    BodyWriter(wire.protocol.get()).str(1, "P-100").end();
    KivaraSettings s;
    s.read(wire.protocol.get());
    EXPECT_EQ(s.productCode, "P-100");
    EXPECT_FALSE(s.isMainComputer);
    // Only productCode was sent, yet the three booleans come back false, true, true, and their
    // flags read as set below.
    EXPECT_TRUE(s.showSpecialOffers);
    EXPECT_TRUE(s.isFaceDetectorOn);
    EXPECT_TRUE(s.__isset.productCode && s.__isset.isMainComputer && s.__isset.showSpecialOffers
                && s.__isset.isFaceDetectorOn);
    EXPECT_FALSE(s.__isset.showcaseCode || s.__isset.wifiProfile || s.__isset.showcaseSettings);

    AppUpdate update;
    MemoryWire none;
    BodyWriter(none.protocol.get()).str(2, "1.2").end();
    update.read(none.protocol.get());
    // contentId was never sent and reads as -1.
    EXPECT_EQ(update.contentId, -1);
    EXPECT_EQ(update.version, "1.2");
}

TEST(StructReading, ListFieldGivenTwiceEndsWithTheSecond)
{
    MemoryWire wire;
    auto *p = wire.protocol.get();
    BodyWriter w(p);
    w.strList(5, {"http://a", "http://b"}).strList(5, {"http://c"}).end();
    Content c;
    c.read(p);
    // A list field read a second time replaces the first list instead of appending to it.
    EXPECT_EQ(c.links, std::vector<std::string>{"http://c"});
}

TEST(StructReading, NegativeTimeZoneByte)
{
    MemoryWire wire;
    ShowcaseSettings s;
    s.timezone = -5;
    s.actionCode = 127;
    s.write(wire.protocol.get());
    ShowcaseSettings back;
    back.read(wire.protocol.get());
    // The negative timezone comes back negative, and 127, the largest signed byte, comes back
    // unchanged.
    EXPECT_EQ(back.timezone, -5);
    EXPECT_EQ(back.actionCode, 127);
}

// A Group result nests four levels: Group, ProductInfo, ProductFeature,
// Content. Started at depth 60 it reaches the 64th level and passes; one
// level deeper and the protocol refuses it with DEPTH_LIMIT (6).
class NestingLimit : public ::testing::TestWithParam<int>
{
};

TEST_P(NestingLimit, SixtyFourthLevelPassesSixtyFifthFails)
{
    Group group;
    group.products.resize(1);
    group.products[0].features.resize(1);
    group.products[0].features[0].content.resize(1);

    const int preDepth = GetParam();
    // Group adds four levels on top of preDepth: 60 + 4 = 64 passes, and 61 + 4 = 65 fails. A
    // depth of 0 covers plain use.
    const bool shouldPass = preDepth + 4 <= 64;

    MemoryWire out;
    // Raising the output recursion counter first makes the write behave as if it were nested
    // preDepth levels deep.
    for (int i = 0; i < preDepth; ++i)
        out.protocol->incrementOutputRecursionDepth();
    if (shouldPass) {
        EXPECT_NO_THROW(group.write(out.protocol.get()));
    } else {
        try {
            group.write(out.protocol.get());
            FAIL() << "write passed the nesting limit";
        } catch (const TProtocolException &e) {
            EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
        }
    }

    MemoryWire in;
    // Written from depth zero, so the input wire always holds a complete Group; only the read
    // starts deep.
    group.write(in.protocol.get());
    for (int i = 0; i < preDepth; ++i)
        in.protocol->incrementInputRecursionDepth();
    Group back;
    if (shouldPass) {
        EXPECT_NO_THROW(back.read(in.protocol.get()));
        EXPECT_EQ(back.products.at(0).features.at(0).content.size(), 1u);
    } else {
        try {
            back.read(in.protocol.get());
            FAIL() << "read passed the nesting limit";
        } catch (const TProtocolException &e) {
            EXPECT_EQ(static_cast<int>(e.getType()), 6);
        }
    }
}

// PrintToStringParamName names each case by its depth: 0, 60 and 61.
INSTANTIATE_TEST_SUITE_P(Schema, NestingLimit, ::testing::Values(0, 60, 61), ::testing::PrintToStringParamName());

} // namespace

// Local clients may send any number in an enum field and the processors keep
// it as sent; that is only defined behaviour when the enums have a fixed
// underlying type.
TEST(EnumFields, HaveAFixedUnderlyingType)
{
    EXPECT_TRUE((std::is_same_v<std::underlying_type_t<EventType::type>, int32_t>));
    EXPECT_TRUE((std::is_same_v<std::underlying_type_t<ContentType::type>, int32_t>));
    EXPECT_TRUE((std::is_same_v<std::underlying_type_t<Errors::type>, int32_t>));
    EXPECT_TRUE((std::is_same_v<std::underlying_type_t<TakeawayState::type>, int32_t>));
    EXPECT_TRUE((std::is_same_v<std::underlying_type_t<DataKey::type>, int32_t>));
    EXPECT_TRUE((std::is_same_v<std::underlying_type_t<KivoClientType::type>, int32_t>));
}

TEST(EnumFields, OutOfRangeNumbersArriveAsSent)
{
    // 9999 and -7 lie outside the declared values, and INT32_MAX is the largest value an i32 field
    // carries.
    for (int32_t sent : {9999, -7, std::numeric_limits<int32_t>::max()}) {
        MemoryWire wire;
        KivoService_recordEvent_args args;
        args.type = static_cast<EventType::type>(sent);
        args.write(wire.protocol.get());
        KivoService_recordEvent_args back;
        back.read(wire.protocol.get());
        EXPECT_EQ(static_cast<int32_t>(back.type), sent);

        // The subscribe clientType field is checked in the same way, on its own wire.
        MemoryWire subscribeWire;
        KivoService_subscribe_args subscribe;
        subscribe.clientType = static_cast<KivoClientType::type>(sent);
        subscribe.write(subscribeWire.protocol.get());
        KivoService_subscribe_args subscribeBack;
        subscribeBack.read(subscribeWire.protocol.get());
        EXPECT_EQ(static_cast<int32_t>(subscribeBack.clientType), sent);
    }
}
