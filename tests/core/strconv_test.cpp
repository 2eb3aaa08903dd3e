// The conversions of strconv.h against the results and error texts of Go's strconv.
#include "core/strconv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ks::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(StrconvFormatFloat, ShortestUsesGoLayout) {
  struct Case {
    double v;
    // The width whose values the digits must tell apart. A third needs 0.3333333333333333 at 64
    // bits but only 0.33333334 at 32, and 0.1f widened to double shows its rounding error,
    // 0.10000000149011612, when printed at 64.
    int bits;
    const char* want;
  };
  const Case cases[] = {
      {1, 64, "1"},
      {0.5, 64, "0.5"},
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {100000, 64, "100000"},
      {999999, 64, "999999"},
      {1e6, 64, "1e+06"},
      {1234567, 64, "1.234567e+06"},
      {123456789, 64, "1.23456789e+08"},
      {12345.678, 64, "12345.678"},
      {1e21, 64, "1e+21"},
      {1e100, 64, "1e+100"},
      {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"},
      {1.5e-7, 64, "1.5e-07"},
      {0.1 + 0.2, 64, "0.30000000000000004"},
      {1.0 / 3, 64, "0.3333333333333333"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {-2.5, 64, "-2.5"},
      {0.1, 32, "0.1"},
      {1.0 / 3, 32, "0.33333334"},
      {static_cast<double>(0.1f), 64, "0.10000000149011612"},
      {std::nan(""), 64, "NaN"},
      {kInf, 64, "+Inf"},
      {-kInf, 64, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v, c.bits), c.want) << c.want;
}

TEST(StrconvFormatFloat, OtherForms) {
  struct Case {
    double v;
    char fmt;
    // Digits after the point for 'f', 'e' and 'x', significant digits for 'g'; -1 asks for as few
    // as still read back to the same value. With 'g' the precision also moves the switch to an
    // exponent: 123456 is 1.23e+05 at 3 but stays plain at 6.
    int prec;
    const char* want;
  };
  // Rounding works on the exact binary value, and exact ties go to the even digit: 2.5 gives 2 and
  // 0.125 gives 0.12. For the same reason 1e23 prints as 99999999999999991611392, the double
  // nearest to it. The 'b' form is the integer mantissa and its power of two, so 1 is 2^52 times
  // 2^-52. The 'x' form normalizes even a subnormal: 1e-320 is 2024 times 2^-1074, which is
  // written 0x1.fap-1064. An unknown format letter yields a percent sign and the letter.
  const Case cases[] = {
      {3.14159, 'f', 2, "3.14"},
      {1, 'f', -1, "1"},
      {1e6, 'f', -1, "1000000"},
      {0.000001234, 'f', -1, "0.000001234"},
      {2.5, 'f', 0, "2"},
      {0.125, 'f', 2, "0.12"},
      {1e23, 'f', 0, "99999999999999991611392"},
      {1e-7, 'f', 3, "0.000"},
      {1234.5678, 'e', 3, "1.235e+03"},
      {100, 'e', 0, "1e+02"},
      {0, 'e', 2, "0.00e+00"},
      {1e6, 'e', -1, "1e+06"},
      {1e-300, 'E', 1, "1.0E-300"},
      {1, 'g', 5, "1"},
      {123456, 'g', 3, "1.23e+05"},
      {123456, 'g', 6, "123456"},
      {0.0001234, 'g', 2, "0.00012"},
      {0.00001234, 'g', 2, "1.2e-05"},
      {1e-10, 'G', -1, "1E-10"},
      {1, 'b', -1, "4503599627370496p-52"},
      {0, 'b', -1, "0p-1074"},
      {1, 'x', -1, "0x1p+00"},
      {-3, 'x', -1, "-0x1.8p+01"},
      {1, 'X', 2, "0X1.00P+00"},
      {1e-320, 'x', -1, "0x1.fap-1064"},
      {1, 'q', -1, "%q"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.want;
}

TEST(StrconvFormatInt, Bases) {
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  // The magnitude of the smallest value does not fit in a long long, so negating it as a signed
  // number would overflow.
  EXPECT_EQ(FormatInt(std::numeric_limits<long long>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatUint(std::numeric_limits<unsigned long long>::max(), 2), std::string(64, '1'));
  EXPECT_EQ(FormatUint(35, 36), "z");
  EXPECT_EQ(FormatBool(true) + FormatBool(false), "truefalse");
}

// A range error still returns a value, the nearest limit of the requested width, while an error of
// syntax, base or bit size returns 0. Callers that ignore the error therefore get 127 for "128" in
// 8 bits.
TEST(StrconvParseInt, ValuesAndErrors) {
  struct Case {
    const char* s;
    // Base 0 takes the base from the prefix, a bare leading 0 meaning octal, so "017" is 15 and
    // "08" is an error. It also allows single underscores between digits or right after a prefix;
    // with base 10 they are a syntax error.
    int base, bits;
    long long want;
    const char* err;  // "" for none
  };
  // Overflow is reported as soon as the digits exceed the range, before the rest is read: twenty
  // nines followed by x are out of range, not bad syntax. The input is quoted in the message with
  // its control bytes escaped.
  const Case cases[] = {
      {"123", 10, 64, 123, ""},
      {"-123", 10, 64, -123, ""},
      {"+5", 10, 64, 5, ""},
      {"0x1f", 0, 64, 31, ""},
      {"0X1F", 0, 64, 31, ""},
      {"0b101", 0, 64, 5, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0", 0, 64, 0, ""},
      {"-0x_1f", 0, 64, -31, ""},
      {"1_000", 0, 64, 1000, ""},
      {"ff", 16, 64, 255, ""},
      {"Z", 36, 64, 35, ""},
      {"127", 10, 8, 127, ""},
      {"-9223372036854775808", 10, 64, std::numeric_limits<long long>::min(), ""},
      {"128", 10, 8, 127, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-129", 10, 8, -128, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"9223372036854775808", 10, 64, std::numeric_limits<long long>::max(),
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999x", 10, 64, std::numeric_limits<long long>::max(),
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"12a", 10, 64, 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {" 1", 10, 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"_1", 0, 64, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"1_", 0, 64, 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"0x", 0, 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"08", 0, 64, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"\x01", 10, 64, 0, "strconv.ParseInt: parsing \"\\x01\": invalid syntax"},
      {"1", 1, 64, 0, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 10, 65, 0, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseInt(c.s, c.base, c.bits);
    // The value is compared for failing inputs as well, since the limit returned on overflow is
    // part of the contract.
    EXPECT_EQ(v, c.want) << c.s;
    EXPECT_EQ(err.message(), c.err) << c.s;
  }
}

TEST(StrconvParseUint, ValuesAndErrors) {
  EXPECT_EQ(ParseUint("18446744073709551615").value, std::numeric_limits<unsigned long long>::max());
  // One more than 2^64 - 1, so the result stays at the maximum and the error tells it from the
  // true maximum above.
  auto over = ParseUint("18446744073709551616");
  EXPECT_EQ(over.value, std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(over.err.message(), "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  auto small = ParseUint("256", 10, 8);
  EXPECT_EQ(small.value, 255u);
  EXPECT_EQ(small.err.message(), "strconv.ParseUint: parsing \"256\": value out of range");
  EXPECT_EQ(ParseUint("-1").err.message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  // An unsigned number takes no sign at all, not even a plus, unlike ParseInt.
  EXPECT_EQ(ParseUint("+1").err.message(), "strconv.ParseUint: parsing \"+1\": invalid syntax");
  EXPECT_EQ(ParseUint("0b1_1", 0).value, 3u);
}

// Too large a number gives an infinity of the right sign together with a range error, but too
// small a one, such as 1e-400, quietly becomes 0.
TEST(StrconvParseFloat, ValuesAndErrors) {
  struct Case {
    const char* s;
    int bits;
    // At 32 bits the result is rounded to a float and then widened, so "0.1" is compared with 0.1f
    // and not with the double 0.1. The range is the float's too: 1e39 overflows there.
    double want;
    const char* err;
  };
  // A hexadecimal number must have a p exponent, so "0x1" alone is refused. Underscores are
  // accepted in decimals here, and a sign is allowed on infinity but not on nan.
  const Case cases[] = {
      {"1.5", 64, 1.5, ""},
      {"-0.25", 64, -0.25, ""},
      {"1e3", 64, 1000, ""},
      {"1E-3", 64, 0.001, ""},
      {".5", 64, 0.5, ""},
      {"5.", 64, 5, ""},
      {"+7", 64, 7, ""},
      {"1_000.5", 64, 1000.5, ""},
      {"0x1p-2", 64, 0.25, ""},
      {"0X1.8P1", 64, 3, ""},
      {"0x_1p0", 64, 1, ""},
      {"inf", 64, kInf, ""},
      {"+INF", 64, kInf, ""},
      {"-Infinity", 64, -kInf, ""},
      {"4.9e-324", 64, 5e-324, ""},
      {"1e-400", 64, 0, ""},
      {"0.1", 32, static_cast<double>(0.1f), ""},
      {"3.4e38", 32, static_cast<double>(3.4e38f), ""},
      {"1e400", 64, kInf, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", 64, -kInf, "strconv.ParseFloat: parsing \"-1e400\": value out of range"},
      {"0x1p2000", 64, kInf, "strconv.ParseFloat: parsing \"0x1p2000\": value out of range"},
      {"1e39", 32, kInf, "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"", 64, 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"abc", 64, 0, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {" 1", 64, 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1.5x", 64, 0, "strconv.ParseFloat: parsing \"1.5x\": invalid syntax"},
      {"1e", 64, 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {".", 64, 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"1..2", 64, 0, "strconv.ParseFloat: parsing \"1..2\": invalid syntax"},
      {"0x1", 64, 0, "strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
      {"1_", 64, 0, "strconv.ParseFloat: parsing \"1_\": invalid syntax"},
      {"+nan", 64, 0, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"infx", 64, 0, "strconv.ParseFloat: parsing \"infx\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto [v, err] = ParseFloat(c.s, c.bits);
    EXPECT_EQ(v, c.want) << c.s;
    EXPECT_EQ(err.message(), c.err) << c.s;
  }
  // NaN is unequal to itself, so the table's EXPECT_EQ could never pass for it.
  auto nan = ParseFloat("NaN");
  EXPECT_TRUE(std::isnan(nan.value));
  EXPECT_FALSE(nan.err);
  // -0 equals 0 in a comparison, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value));
}

// Words count only in lower case, upper case or with a capital first letter; other mixtures such
// as "tRUE" are refused.
TEST(StrconvParseBool, TheTwelveForms) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto [v, err] = ParseBool(s);
    EXPECT_TRUE(v && !err) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto [v, err] = ParseBool(s);
    EXPECT_TRUE(!v && !err) << s;
  }
  EXPECT_EQ(ParseBool("yes").err.message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(ParseBool("tRUE").err.message(), "strconv.ParseBool: parsing \"tRUE\": invalid syntax");
}

TEST(StrconvQuote, EscapesAsGo) {
  struct Case {
    const char* s;
    const char* want;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\", "\"a\\\"b\\\\\""},
      {"'", "\"'\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x1f\x7f", "\"\\x01\\x1f\\x7f\""},
      {"\xc3\xa9\xe4\xb8\x96", "\"\xc3\xa9\xe4\xb8\x96\""},                  // é世 stay
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                          // U+1F600 stays
      {"\xff", "\"\\xff\""},                                                 // invalid byte
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                               // encoded surrogate
      {"\xc0\x80", "\"\\xc0\\x80\""},                                        // overlong
      {"\xc2\x85", "\"\\u0085\""},                                           // NEL
      {"\xc2\xa0", "\"\\u00a0\""},                                           // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},                                       // zero-width space
      {"\xe2\x80\xa8", "\"\\u2028\""},                                       // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},                                       // byte-order mark
      {"\xcd\xb8", "\"\\u0378\""},                                           // unassigned
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},                               // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                  // U+FFFD itself
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.s), c.want) << c.want;
  EXPECT_EQ(QuoteToASCII("\xc3\xa9\xf0\x9f\x98\x80\n"), "\"\\u00e9\\U0001f600\\n\"");
  EXPECT_EQ(QuoteRune('a'), "'a'");
  // Only the quote that encloses the text is escaped: the single one here, the double one in
  // Quote.
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  // A surrogate is no valid rune, so U+FFFD is written in its place.
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRuneToASCII(0x4E16), "'\\u4e16'");
  EXPECT_TRUE(CanBackquote("a\tb \xc3\xa9"));
  // Backquoted text has no escapes, so whatever would need one rules it out, and so does the
  // backquote itself. A tab is allowed.
  for (const char* s : {"a`b", "a\nb", "\xff", "\xef\xbb\xbf", "\x7f"}) EXPECT_FALSE(CanBackquote(s)) << s;
}

TEST(StrconvEscapeUnprintable, QuotesTextWithoutItsQuotes) {
  // Gives the count of input bytes consumed, a colon and the output, so that both halves of the
  // result show in one string. The room is capped at the buffer's size.
  auto escaped = [](std::string_view s, size_t room) {
    char out[64];
    const Escaped e = EscapeUnprintable(out, std::min(room, sizeof out), s);
    return std::to_string(e.taken) + ":" + std::string(out, e.written);
  };
  // Quotes and backslashes pass unchanged, so the output cannot always be turned back into the
  // input.
  EXPECT_EQ(escaped("say \"a\\b\" \xc3\xa9", 64), "12:say \"a\\b\" \xc3\xa9");
  EXPECT_EQ(escaped("\n\x1b\x9b\xc2\x9b\xff\xfe\xe2\x80\xa8\x7f", 64), "11:\\n\\x1b\\x9b\\u009b\\xff\\xfe\\u2028\\x7f");
  // A rune or an escape goes wholly or not at all.
  EXPECT_EQ(escaped("ab\x1b", 5), "2:ab");
  // The escape needs four bytes after the two letters, so 6 is the smallest room that takes it;
  // with 5 the count stops at 2 and the caller can go on from there.
  EXPECT_EQ(escaped("ab\x1b", 6), "3:ab\\x1b");
  EXPECT_EQ(escaped("a\xe4\xb8\x96", 3), "1:a");
  EXPECT_EQ(escaped("a\xe4\xb8\x96", 4), "4:a\xe4\xb8\x96");
  EXPECT_EQ(escaped("abc", 0), "0:");
}

TEST(StrconvUnquote, ValuesAndErrors) {
  struct Case {
    std::string s;
    std::string want;
  };
  // An escape \xff yields that very byte, but a raw 0xff between double quotes is replaced by
  // U+FFFD. Between backquotes nothing is an escape and carriage returns are dropped.
  const Case ok[] = {
      {"\"abc\"", "abc"},
      {"\"\"", ""},
      {"\"a\\\"b\"", "a\"b"},
      {"\"\\u00e9\\U0001F600\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"\\x41\\101\\a\\b\\f\\n\\r\\t\\v\\\\\"", "AA\a\b\f\n\r\t\v\\"},
      {"\"\\xff\"", "\xff"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"'\"", "'"},
      {"`raw\\n\"`", "raw\\n\""},
      {"`a\r\nb`", "a\nb"},
      {"'a'", "a"},
      {"'\\n'", "\n"},
      {"'\\''", "'"},
      {"'\xe4\xb8\x96'", "\xe4\xb8\x96"},
  };
  for (const Case& c : ok) {
    auto [v, err] = Unquote(c.s);
    EXPECT_FALSE(err) << c.s;
    EXPECT_EQ(v, c.want) << c.s;
  }
  // Among the refused are an octal escape above 255 (\400 is 256), a surrogate, the escape of the
  // other kind of quote, a raw line break in double quotes and more than one rune in single
  // quotes.
  for (const char* s : {"", "\"", "abc", "\"abc", "abc\"", "\"a\"b\"", "\"a\nb\"", "\"\\q\"", "\"\\x4\"",
                        "\"\\400\"", "\"\\ud800\"", "\"\\'\"", "'\\\"'", "'ab'", "`a`b`", "`abc", "\"\\\""}) {
    auto [v, err] = Unquote(s);
    EXPECT_EQ(err.message(), "invalid syntax") << s;
  }
  // Quoting loses nothing, not even invalid bytes: 0xff is written as an escape and so comes back
  // as the same byte.
  for (const char* s : {"plain", "tab\tquote\"back\\slash", "\x01\xff\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"}) {
    EXPECT_EQ(Unquote(Quote(s)).value, s);
  }
}

}  // namespace
}  // namespace ks::core
