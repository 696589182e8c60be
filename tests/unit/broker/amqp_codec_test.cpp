/*
 * Checks the codec for AMQP field tables and message properties in both directions. Expected and
 * incoming bytes are put together by small helpers that do not use the encoder, so a mistake that
 * encoder and decoder share still shows, which a round trip alone would miss. Parameterized cases
 * list the value kinds the decoder must accept and the input it must refuse with a telling error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "broker/internal/amqp_codec.h"

namespace tavix::broker::internal {
namespace {

using namespace std::string_literals;

// Big-endian bytes of an unsigned value, `width` bytes long.
std::string be(std::uint64_t value, int width)
{
    std::string out;
    // Goes from the highest byte down to shift 0: be(0x8400, 2) uses shifts 8 and 0 and gives 84
    // 00. Bits above the given width are dropped without notice.
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xff);
    return out;
}

// One table entry on the wire: short-string key, kind octet, value bytes.
std::string entry(const std::string& key, char kind, const std::string& value)
{
    // The key's length gets a single byte, so a key passed here must not exceed 255 bytes or its
    // length would be cut.
    return be(key.size(), 1) + key + kind + value;
}

std::string tableWire(const std::string& entries)
{
    // The 4-byte length counts the entries but not itself. Cases that need a wrong length write
    // their own prefix instead of calling this.
    return be(entries.size(), 4) + entries;
}

TEST(AmqpCodec, QueueArgumentsEncodeToTheirExactWireBytes)
{
    const Table args{{"x-queue-type", std::string("classic")}};
    base::Result<std::string> wire = encodeTable(args);
    ASSERT_TRUE(wire.has_value()) << wire.error().text();
    // 'S' marks a long string, whose length takes four bytes. The entry is 1 + 12 + 1 + 4 + 7 = 25
    // bytes, so the table starts with 00 00 00 19.
    EXPECT_EQ(*wire, tableWire(entry("x-queue-type", 'S', be(7, 4) + "classic")));
}

TEST(AmqpCodec, EveryValueKindOfATableSurvivesTheRoundTrip)
{
    // The s suffix on the first text keeps its embedded zero byte and what follows it; the codec
    // must go by lengths, not by a terminator. The two limits check that no integer passes through
    // a narrower type.
    const Table table{
        {"text", std::string("caf\xc3\xa9 with\0nul"s)},
        {"empty", std::string()},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"zero", std::int64_t{0}},
        {"yes", true},
        {"no", false},
    };
    base::Result<std::string> wire = encodeTable(table);
    ASSERT_TRUE(wire.has_value()) << wire.error().text();
    base::Result<Table> back = decodeTable(*wire);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, table);

    base::Result<std::string> none = encodeTable(Table{});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, be(0, 4));
    EXPECT_EQ(decodeTable(*none).value(), Table{});
}

TEST(AmqpCodec, KeysLongerThanAShortStringAreRefused)
{
    // A 300-byte key would go out with the length byte 300 & 0xff.
    base::Result<std::string> tooLong = encodeTable(Table{{std::string(300, 'k'), std::string("v")}});
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_NE(tooLong.error().text().find("key longer than 255 bytes"), std::string::npos) << tooLong.error().text();

    // 255 is the largest length one byte can hold, so this key must still pass.
    const Table longest{{std::string(255, 'k'), std::string("v")}};
    base::Result<std::string> wire = encodeTable(longest);
    ASSERT_TRUE(wire.has_value()) << wire.error().text();
    EXPECT_EQ(decodeTable(*wire).value(), longest);
}

struct DecodeCase {
    const char* name;
    std::string wire;
    Table expected;
};

class DecodeTableTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTableTest, ReadsWhatABrokerMaySend)
{
    base::Result<Table> table = decodeTable(GetParam().wire);
    ASSERT_TRUE(table.has_value()) << table.error().text();
    EXPECT_EQ(*table, GetParam().expected);
}

// Integers of several widths and signs all arrive as std::int64_t, so the kind decides the sign
// extension: ff is -1 as 'b' but 255 as 'B', and fffffffd is -3 as 'I' but 4294967293 as 'i'. A
// zero value byte needs the s suffix, because the plain literal "\x00" would convert to an empty
// string and leave the entry without its value.
const DecodeCase kDecodeCases[] = {
    {"SignedByte", tableWire(entry("a", 'b', "\xff")), {{"a", std::int64_t{-1}}}},
    {"UnsignedByte", tableWire(entry("a", 'B', "\xff")), {{"a", std::int64_t{255}}}},
    {"SignedShort", tableWire(entry("a", 's', "\xff\xfe")), {{"a", std::int64_t{-2}}}},
    {"UnsignedShort", tableWire(entry("a", 'u', "\xff\xfe")), {{"a", std::int64_t{65534}}}},
    {"SignedLong", tableWire(entry("a", 'I', be(0xfffffffd, 4))), {{"a", std::int64_t{-3}}}},
    {"UnsignedLong", tableWire(entry("a", 'i', be(0xfffffffd, 4))), {{"a", std::int64_t{4294967293}}}},
    {"UnsignedLongLongInRange", tableWire(entry("a", 'L', be(42, 8))), {{"a", std::int64_t{42}}}},
    {"ByteArrayAsText", tableWire(entry("a", 'x', be(3, 4) + "a\0b"s)), {{"a", "a\0b"s}}},
    {"BooleanNonZeroIsTrue", tableWire(entry("a", 't', "\x02")), {{"a", true}}},
    {"EntriesInAnyOrder", tableWire(entry("z", 't', "\x00"s) + entry("a", 't', "\x01")), {{"a", true}, {"z", false}}},
};
// The case name becomes part of the test's name, so GoogleTest needs it to be unique within the
// suite and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Kinds, DecodeTableTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& param) { return std::string(param.param.name); });

struct BadCase {
    const char* name;
    std::string wire;
    const char* mention;  // a part of the error text
};

class DecodeBadTableTest : public testing::TestWithParam<BadCase> {};

TEST_P(DecodeBadTableTest, FailsWithAReasonInsteadOfGuessing)
{
    base::Result<Table> table = decodeTable(GetParam().wire);
    ASSERT_FALSE(table.has_value());
    EXPECT_NE(table.error().text().find(GetParam().mention), std::string::npos) << table.error().text();
}

// Some cases have sound outer lengths, so that a deeper check must catch them: TruncatedText
// claims 10 bytes of text and holds 3, and BytesAfterTheTable follows a valid table with one more
// byte. UnsignedPastSignedRange is the first value above the std::int64_t maximum. Where a key is
// quoted as the expected part, the error has to tell which entry was at fault.
const BadCase kBadCases[] = {
    {"Empty", "", "decoding a field table"},
    {"LengthPastTheEnd", be(100, 4) + entry("a", 't', "\x01"), "decoding a field table"},
    {"TruncatedText", tableWire(entry("a", 'S', be(10, 4) + "abc")), "decoding a field table"},
    {"UnknownKind", tableWire(entry("a", '?', "")), "decoding a field table"},
    {"BytesAfterTheTable", tableWire(entry("a", 't', "\x01")) + "x", "bytes after its end"},
    {"NestedTable", tableWire(entry("n", 'F', be(0, 4))), "'n'"},
    {"Array", tableWire(entry("arr", 'A', be(0, 4))), "'arr'"},
    {"Float", tableWire(entry("f", 'f', be(0, 4))), "'f'"},
    {"UnsignedPastSignedRange", tableWire(entry("big", 'L', be(0x8000000000000000ull, 8))), "'big'"},
    {"KeyTwice", tableWire(entry("k", 't', "\x01") + entry("k", 't', "\x00"s)), "'k'"},
};
INSTANTIATE_TEST_SUITE_P(Refused, DecodeBadTableTest, testing::ValuesIn(kBadCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(AmqpCodec, PropertiesEncodeOnlyWhatIsSetInTheirWireOrder)
{
    // A reply: content type and correlation id, nothing else. Flag bits 15
    // (content type) and 10 (correlation id); short strings in flag order.
    Properties reply{.contentType = "text/plain", .correlationId = "c-1"};
    base::Result<std::string> wire = encodeProperties(reply);
    ASSERT_TRUE(wire.has_value()) << wire.error().text();
    // The flags come out as 84 00, followed by 0a and the ten bytes of the content type, then 03
    // and the correlation id.
    EXPECT_EQ(*wire, be(0x8000 | 0x0400, 2) + be(10, 1) + "text/plain" + be(3, 1) + "c-1");

    base::Result<std::string> empty = encodeProperties(Properties{});
    ASSERT_TRUE(empty.has_value());
    // With nothing set, the two flag bytes are still written, both zero.
    EXPECT_EQ(*empty, be(0, 2));
}

TEST(AmqpCodec, PropertiesSurviveTheRoundTripAndUnsetOnesStayUnset)
{
    // Designated initializers must follow the order in which the members are declared. The last
    // case fills a short string to its limit of 255 bytes.
    const Properties cases[] = {
        {},
        {.contentType = "text/plain"},
        {.correlationId = ""},
        {.replyTo = "amq.rabbitmq.reply-to.g1h2"},
        {.contentType = "a", .correlationId = "b", .replyTo = "c", .deliveryMode = 2},
        {.correlationId = std::string(255, 'x')},
    };
    for (const Properties& properties : cases) {
        base::Result<std::string> wire = encodeProperties(properties);
        ASSERT_TRUE(wire.has_value()) << wire.error().text();
        base::Result<Properties> back = decodeProperties(*wire);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, properties);
    }
}

TEST(AmqpCodec, PropertiesOfAReceivedMessageIgnoreTheRest)
{
    // Headers, message id, priority and timestamp precede or follow the
    // properties read here; only those three and the delivery mode count.
    const std::string headers = tableWire(entry("h", 't', "\x01"));
    // Values follow in flag order from the highest bit down. Fields that are not kept must still
    // be stepped over by their exact size, or everything after them shifts: the headers table
    // stands before the delivery mode (1), and the one-byte priority (9) before the correlation
    // id.
    const std::uint16_t flags = 0x8000 | 0x2000 | 0x1000 | 0x0800 | 0x0400 | 0x0200 | 0x0100 | 0x0040;
    const std::string wire = be(flags, 2) + be(4, 1) + "json" + headers + be(1, 1) + be(9, 1) + be(2, 1) + "id" +
                             be(5, 1) + "reply" + be(3, 1) + "m-7" + be(1700000000, 8);
    base::Result<Properties> properties = decodeProperties(wire);
    ASSERT_TRUE(properties.has_value()) << properties.error().text();
    EXPECT_EQ(*properties,
              (Properties{.contentType = "json", .correlationId = "id", .replyTo = "reply", .deliveryMode = 1}));
}

TEST(AmqpCodec, TruncatedOrOversizedPropertiesAreRefused)
{
    // The first input lacks even the flags, the second announces a content type of ten bytes and
    // holds four, and the third has a reply-to one byte too long for its length byte.
    EXPECT_FALSE(decodeProperties("").has_value());
    EXPECT_FALSE(decodeProperties(be(0x8000, 2) + be(10, 1) + "text").has_value());
    EXPECT_FALSE(encodeProperties(Properties{.replyTo = std::string(256, 'r')}).has_value());
}

}  // namespace
}  // namespace tavix::broker::internal
