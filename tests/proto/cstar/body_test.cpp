// The body notations and the opcode table.
#include "proto/cstar/body.h"

#include <gtest/gtest.h>

#include "builder.h"
#include "proto/cstar/opcode.h"

namespace ks::cstar {
namespace {

using testing::Body;

// Opcodes 0x00 to 0x10 without the gap at 0x04 make 16 entries; 0x11 is the first past the end.
TEST(OpcodeTable, NamesAndSides) {
  EXPECT_EQ(opcodeTable().size(), 16u);
  EXPECT_EQ(String(0x04), "unknown");
  EXPECT_EQ(String(0x11), "unknown");
  EXPECT_EQ(String(0x0C), "EVENT");
  EXPECT_EQ(String(0x0A), "EXECUTE");
  const auto& t = opcodeTable();
  EXPECT_TRUE(t.at(0x07).isRequest);
  EXPECT_NE(t.at(0x07).procReq, nullptr);
  EXPECT_FALSE(t.at(0x08).isRequest);
  EXPECT_NE(t.at(0x08).procRsp, nullptr);
  EXPECT_EQ(t.at(0x0B).procReq, nullptr);  // REGISTER and EVENT have no handler
  EXPECT_EQ(t.at(0x0C).procRsp, nullptr);
}

TEST(Body, FixedWidthsShortAndWhole) {
  EXPECT_EQ(readByte("").err.message(), "EOF");
  EXPECT_EQ(readShort("\x01").err.message(), "EOF");
  // The explicit length keeps the zero bytes, which would otherwise end the literal at once.
  EXPECT_EQ(readInt(std::string("\0\0\0", 3)).err.message(), "EOF");
  EXPECT_EQ(readLong(std::string(7, '\0')).err.message(), "EOF");
  // -2 goes out as FF FF FF FE and must come back with its sign, while the short 0xBEEF below must
  // stay unsigned.
  auto i = readInt(Body().intv(-2).str());
  EXPECT_TRUE(i.err.ok());
  EXPECT_EQ(i.value, -2);
  EXPECT_EQ(i.used, 4u);
  EXPECT_EQ(readShort(Body().shortv(0xBEEF).str()).value, 0xBEEF);
}

TEST(Body, StringSpansTwoPlusItsLength) {
  // 65535 is the largest length the two-byte prefix can express; one byte less of body must fail.
  std::string big(65535, 'x');
  auto whole = readString(Body().string(big).str());
  EXPECT_TRUE(whole.err.ok());
  EXPECT_EQ(whole.used, 2u + 65535);
  EXPECT_EQ(whole.value.size(), 65535u);
  std::string cut = Body().string(big).str();
  cut.pop_back();
  EXPECT_EQ(readString(cut).err.message(), "EOF");
  // A zero length is a valid empty value, and only the two prefix bytes are consumed.
  auto empty = readShortBytes(Body().shortv(0).str());
  EXPECT_TRUE(empty.err.ok());
  EXPECT_EQ(empty.used, 2u);
}

TEST(Body, LongStringRefusesNegativeAndShortLengths) {
  EXPECT_EQ(readLongString(Body().intv(-1).str()).err.message(), "EOF");
  // The prefix promises five bytes but four follow.
  EXPECT_EQ(readLongString(Body().intv(5).raw("abcd").str()).err.message(), "EOF");
  // A length near the top of the range is compared with what remains, not reserved.
  EXPECT_EQ(readLongString(Body().intv(0x7fffffff).raw("abcd").str()).err.message(), "EOF");
  const std::string body = Body().longString("select 1").raw("rest");
  auto s = readLongString(body);
  EXPECT_EQ(s.value, "select 1");
  // Four length bytes plus the eight of "select 1"; the trailing "rest" is left for the next read.
  EXPECT_EQ(s.used, 12u);
}

// A negative length is a marker: -1 is null, -2 is not set, and anything lower is invalid. Length
// 0 is still a value, an empty one.
TEST(Body, ValueKinds) {
  struct Case {
    int32_t len;
    std::string tail;
    valueType type;
    // Bytes consumed, prefix included: 4 + 3 = 7 for "abc". Not compared for the failing cases.
    size_t used;
    const char* err;
  } cases[] = {
      {3, "abc", valueIsValue, 7, ""},
      {0, "", valueIsValue, 4, ""},
      {-1, "", valueIsNull, 4, ""},
      {-2, "", valueIsNotSet, 4, ""},
      {-3, "", valueIsValue, 0, "invalid payload"},
      {4, "abc", valueIsValue, 0, "EOF"},
  };
  for (const auto& c : cases) {
    const std::string body = Body().intv(c.len).raw(c.tail);
    auto v = readValue(body);
    EXPECT_EQ(v.err.message(), c.err) << c.len;
    if (v.err) continue;
    EXPECT_EQ(v.value.type, c.type) << c.len;
    EXPECT_EQ(v.used, c.used) << c.len;
    EXPECT_EQ(v.value.bytes, c.tail) << c.len;
  }
  // Two bytes cannot hold the four-byte length, so this is a short read, not a negative length.
  EXPECT_EQ(readValue("\xff\xff").err.message(), "EOF");
}

TEST(Body, StringMap) {
  // With a count of zero, reading stops after the count and leaves the following bytes alone.
  auto empty = readStringMap(Body().shortv(0).raw("ignored").str());
  EXPECT_TRUE(empty.err.ok());
  EXPECT_TRUE(empty.value.empty());
  EXPECT_EQ(empty.used, 2u);

  auto m = readStringMap(Body().stringMap({{"CQL_VERSION", "3.0.0"}, {"A", "1"}, {"A", "2"}}).raw("x").str());
  EXPECT_TRUE(m.err.ok());
  EXPECT_EQ(m.value.size(), 2u);
  EXPECT_EQ(m.value["A"], "2");  // a repeated key keeps its later value
  // The count, then the CQL_VERSION pair (20 bytes) and two "A" pairs of 6 each: 34. The
  // overwritten duplicate still counts as consumed.
  EXPECT_EQ(m.used, 2u + (2 + 11 + 2 + 5) + 2 * (2 + 1 + 2 + 1));

  // The last value lacks its final byte, so the map fails as a whole.
  std::string cut = Body().stringMap({{"k", "value"}}).str();
  cut.pop_back();
  EXPECT_EQ(readStringMap(cut).err.message(), "EOF");
  EXPECT_EQ(readStringMap("\x00").err.message(), "EOF");
  // A count far above what the body holds fails at the first missing pair.
  EXPECT_EQ(readStringMap(Body().shortv(65535).string("k").string("v").str()).err.message(), "EOF");
}

// 10 is the highest consistency level accepted and 11 the first refused. An unknown level is an
// invalid payload, whereas a short body gives EOF.
TEST(Body, Consistency) {
  EXPECT_TRUE(readConsistency(Body().shortv(10).str()).err.ok());
  EXPECT_TRUE(readConsistency(Body().shortv(11).str()).err.Is(errInvalidPayload));
  EXPECT_EQ(readConsistency("\x00").err.message(), "EOF");
  EXPECT_EQ(errCorruptFrame.message(), "corrupt frame");
}

}  // namespace
}  // namespace ks::cstar
