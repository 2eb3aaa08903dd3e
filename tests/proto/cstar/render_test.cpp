// Bound values rendered as literals, by column type.
#include "proto/cstar/render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "builder.h"

namespace ks::cstar {
namespace {

using testing::Body;

// Checks how values bound to a statement become literal text, given a column type code and
// optional bytes. The small builders make the bytes in big-endian order, a case table pairs a type
// and its bytes with the expected text, and one loop passes each pair to build. Later tests probe
// the size limits, comparing build with decodeBigint and decodeDecimal, and call civilFromDays
// directly before rendering the same extreme days through build. The tests share no state, so
// their order does not matter.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}
std::string Be64(int64_t v) { return Body().longv(v).str(); }
std::string Be32(uint32_t v) { return Body().intv(static_cast<int32_t>(v)).str(); }
// The bits are copied, not converted: 1.5 travels as the pattern 0x3FF8000000000000 and not as the
// integer 1.
std::string Double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Be64(static_cast<int64_t>(bits));
}
// Gives four bytes where Double gives eight. The table also sends two bytes for type 0x0008 and
// expects the placeholder, so a wrong length is not decoded.
std::string Float(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return Be32(bits);
}
// A decimal is a 32-bit scale followed by the unscaled varint, and stands for unscaled times
// 10^-scale. Scale 2 with cf c7, which is -12345 in two's complement, gives -123.45.
std::string Decimal(int32_t scale, std::string unscaled) { return Body().intv(scale).raw(unscaled).str(); }

struct Case {
  fieldType type;
  // nullopt is a null and renders as "null". An empty string is a present value of no bytes, whose
  // text depends on the type: '' for a text, 0 for an integer, a placeholder for a boolean.
  std::optional<std::string> value;
  std::string want;
};

TEST(Render, EveryTypeTheRendererKnows) {
  // 98 bytes is the longest text kept whole, 100 characters with its quotes. At 99 bytes the first
  // 96 stay and ".." follows, which makes 100 again.
  const std::string t98(98, 'a'), t99(99, 'b');
  // Integers are two's complement at the length given: ff ff fe is -2 although it has three bytes,
  // while five bytes for type 0x0009 give the placeholder. A decimal takes the exponent form when
  // its scale is negative or exceeds its digits: 12 is 0.12 at scale 2 but 12E-5 at scale 5. Dates
  // count days from 0x80000000, so one less than that is 1969-12-31.
  const Case cases[] = {
      // Absent values, whatever the type.
      {0x0009, std::nullopt, "null"},
      {0x0015, std::nullopt, "null"},
      {0x0000, "abcd", "<!custom len=4>"},
      // Texts.
      {0x000D, "", "''"},
      {0x0001, "It's", "'It\\'s'"},
      {0x000A, "a\\b", "'a\\\\b'"},
      {0x000D, t98, "'" + t98 + "'"},
      {0x000D, t99, "'" + std::string(96, 'b') + "..'"},
      // Integers.
      {0x0009, "", "0"},
      {0x0009, Bytes({0, 0, 0, 7}), "7"},
      {0x0009, Bytes({0xff, 0xff, 0xfe}), "-2"},
      {0x0009, Bytes({0, 0, 0, 0, 1}), "<!type=09 len=5>"},
      {0x0014, Bytes({0x80}), "-128"},
      {0x0013, Bytes({0x80, 0x00}), "-32768"},
      {0x0002, Be64(INT64_MIN), "-9223372036854775808"},
      {0x0005, Be64(42), "42"},
      {0x0012, Be64(3600000000000), "3600000000000"},
      // Blobs.
      {0x0003, "", "''"},
      {0x0003, Bytes({0xde, 0xad}), "0xdead"},
      {0x0003, std::string(49, '\x0f'), ""},  // 0x and 49 times 0f, below
      // Booleans.
      {0x0004, Bytes({1}), "true"},
      {0x0004, Bytes({0}), "false"},
      {0x0004, "", "<!type=04 len=0>"},
      // Floating point.
      {0x0007, Double(1.5), "1.5"},
      {0x0007, Double(1000000), "1e+06"},
      {0x0007, Double(0.00001), "1e-05"},
      {0x0007, Double(123456), "123456"},
      {0x0008, Float(0.1f), "0.1"},
      {0x0008, Bytes({1, 2}), "<!type=08 len=2>"},
      // Varints and decimals.
      {0x000E, Bytes({0x00, 0xff, 0xff, 0xff, 0xff}), "4294967295"},
      {0x000E, Bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0}), "-2361183241434822606848"},
      {0x000E, Bytes({0xff}), "-1"},
      {0x000E, "", "0"},
      {0x000E, Bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "79228162514264337593543950336"},
      {0x0006, Bytes({0, 0, 0, 2}), "0"},
      {0x0006, Bytes({0, 0, 2}), "<!type=06 len=3>"},
      {0x0006, Decimal(0, Bytes({0x30, 0x39})), "12345"},
      {0x0006, Decimal(2, Bytes({0xcf, 0xc7})), "-123.45"},
      {0x0006, Decimal(2, Bytes({12})), "0.12"},
      {0x0006, Decimal(2, Bytes({0xf4})), "-0.12"},
      {0x0006, Decimal(-3, Bytes({12})), "12E3"},
      {0x0006, Decimal(5, Bytes({12})), "12E-5"},
      {0x0006, Decimal(3, Bytes({0xf4})), "-12E-3"},
      // Times and dates.
      {0x000B, Be64(1500000000123), "'2017-07-14T02:40:00.123Z'"},
      {0x000B, Be64(-1), "'1969-12-31T23:59:59.999Z'"},
      {0x000B, Be64(1500000000000), "'2017-07-14T02:40:00Z'"},
      {0x000B, Be64(951782400000), "'2000-02-29T00:00:00Z'"},
      {0x0011, Be32(0x80000000u), "'1970-01-01'"},
      {0x0011, Be32(0x80000000u + 17897), "'2019-01-01'"},
      {0x0011, Be32(0x80000000u - 1), "'1969-12-31'"},
      {0x0011, "", "0"},
      {0x0011, Bytes({1, 2}), "<!type=11 len=2>"},
      // Ids and addresses.
      {0x000C, Bytes({0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00}),
       "123e4567-e89b-12d3-a456-426614174000"},
      {0x000F, std::string(15, '\0'), "<!type=0f len=15>"},
      {0x0010, Bytes({10, 0, 0, 1}), "'10.0.0.1'"},
      {0x0010, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}), "'10.0.0.1'"},
      {0x0010, Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "'2001:db8::1'"},
      {0x0010, Bytes({1, 2, 3}), "<!type=10 len=3>"},
      // Collections and the rest.
      {0x0020, "anything", "list<!>"},
      {0x0021, "", "map<!,!>"},
      {0x0022, "x", "set<!>"},
      {0x0030, "x", "udt<!>"},
      {0x0031, "x", "tuple<!>"},
      {0x0015, "abc", "<!type=15 len=3>"},
      {0x0100, "", "<!type=100 len=0>"},
  };
  for (const auto& c : cases) {
    // The view borrows the string held by the table, which outlives the loop. It is set only for a
    // present value, so that null and empty stay apart.
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    std::string want = c.want;
    // 49 bytes need 2 + 98 = 100 characters, the longest blob text shown whole.
    if (c.type == 0x0003 && c.value && c.value->size() == 49) want = "0x" + [] {
      std::string h;
      for (int i = 0; i < 49; i++) h += "0f";
      return h;
    }();
    EXPECT_EQ(build(c.type, v), want) << "type " << c.type;
  }
}

TEST(Render, LongTextsAndBlobsAreCut) {
  std::string blob50(50, '\xab');
  // 50 bytes would need 102 characters, so the digits of the first 48 stay: 2 + 96 + 2 = 100.
  std::string got = build(0x0003, blob50);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(got.substr(0, 4), "0xab");
  EXPECT_EQ(got.substr(98), "..");
  EXPECT_EQ(build(0x000D, std::string(99, 'q')).size(), 100u);
  // The cut comes before the escaping: quotes may make it longer.
  EXPECT_EQ(escapeString(std::string(120, '\'')).size(), 2u + 96 * 2 + 2);

  // A number is rendered while its value needs at most kMaxRenderedNumberBytes, whose digits fit
  // whole; a longer one gets the placeholder with its length (its digits would cost time
  // quadratic in it). Leading bytes that only repeat the sign do not count.
  const std::string least = "\x80" + std::string(kMaxRenderedNumberBytes - 1, '\0');  // -2^319
  EXPECT_EQ(build(0x000E, least), decodeBigint(least));
  // 2^319 has 97 digits and the sign makes 98, the same length up to which a text is kept whole.
  EXPECT_EQ(build(0x000E, least).size(), 98u);
  EXPECT_EQ(build(0x000E, "\xff" + least), decodeBigint(least));
  EXPECT_EQ(build(0x000E, std::string(kMaxRenderedNumberBytes + 1, '\x11')), "<!type=0e len=41>");
  EXPECT_EQ(build(0x000E, std::string(1 << 20, '\x11')), "<!type=0e len=1048576>");
  // The limit applies after the repeated sign bytes are dropped, so a megabyte of padding still
  // leaves a one-byte number.
  EXPECT_EQ(build(0x000E, std::string(1 << 20, '\0') + "\x07"), "7");
  EXPECT_EQ(build(0x000E, std::string(1 << 20, '\xff') + "\xfe"), "-2");
  // A decimal's scale may take its text past 98 bytes: it is cut as a text is.
  const std::string scale2 = std::string("\0\0\0\x02", 4);
  // The decimal point makes 99 characters out of 98, one too many.
  EXPECT_EQ(build(0x0006, scale2 + least), decodeDecimal(scale2 + least).substr(0, 96) + "..");
  // The length shown counts the scale too, 4 + 41 = 45, though the limit is on the unscaled part.
  EXPECT_EQ(build(0x0006, scale2 + std::string(kMaxRenderedNumberBytes + 1, '\x11')), "<!type=06 len=45>");
}

TEST(Render, BigintIsExactAtAnyLength) {
  // 2^(8*40) - 1 as a positive 41-byte varint, and its negation.
  std::string pos = std::string(1, '\0') + std::string(40, '\xff');
  std::string want = "2135987035920910082395021706169552114602704522356652769947041607822219725780640550022962086936575";
  EXPECT_EQ(decodeBigint(pos), want);
  // The leading ff cannot be dropped here, because the next byte has its top bit clear and would
  // read as positive.
  std::string neg = "\xff" + std::string(39, '\0') + "\x01";  // -(2^320) + 1
  EXPECT_EQ(decodeBigint(neg), "-2135987035920910082395021706169552114602704522356652769947041607822219725780640550022962086936575");
  EXPECT_EQ(decodeBigint(std::string(10, '\0')), "0");
  EXPECT_EQ(decodeBigint(std::string(10, '\xff')), "-1");
  // Five bytes are too long for decodeInteger, which reports that by an empty string.
  EXPECT_EQ(decodeInteger("\x01\x02\x03\x04\x05", false), "");
}

TEST(Render, CivilDatesAcrossTheWholeRange) {
  struct {
    int64_t days;
    int64_t y;
    unsigned m, d;
  } cases[] = {
      {0, 1970, 1, 1},         {-1, 1969, 12, 31},      {11016, 2000, 2, 29}, {-719468, 0, 3, 1},
      {2932896, 9999, 12, 31}, {-2147483648LL, -5877641, 6, 23},       {2147483647LL, 5881580, 7, 11},
  };
  for (const auto& c : cases) {
    // Years are astronomical: day -719468 falls in year 0, and earlier years are negative.
    CivilDate d = civilFromDays(c.days);
    EXPECT_EQ(d.year, c.y) << c.days;
    EXPECT_EQ(d.month, c.m) << c.days;
    EXPECT_EQ(d.day, c.d) << c.days;
  }
  // The farthest dates a Date value can hold render without overflow.
  EXPECT_EQ(build(0x0011, Be32(0)), "'-5877641-06-23'");
  // The stored number is unsigned, so 0xffffffff is 0x80000000 + 2147483647, the last day in the
  // table above.
  EXPECT_EQ(build(0x0011, Be32(0xffffffffu)), "'5881580-07-11'");
  EXPECT_EQ(build(0x000B, Be64(INT64_MIN)).front(), '\'');
  EXPECT_EQ(build(0x000B, Be64(INT64_MAX)).back(), '\'');
}

}  // namespace
}  // namespace ks::cstar
