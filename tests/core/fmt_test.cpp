// Sprintf and the print forms against the texts Go's fmt produces for the same calls.
#include "core/fmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ks::core {
namespace {

using namespace std::chrono_literals;

// Both texts are complete before any comparison, since Sprintf runs while the list is being built.
struct Case {
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases) {
  // Rows are numbered from 0 within one list, and a failing row doesn't stop the later ones.
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(FmtSprintf, Integers) {
  // Zero padding counts the sign, so -42 in %05d is "-0042", and it gives way to a minus flag or a
  // precision: %08.3d of 7 pads "007" with blanks. The 0x prefix comes on top of the width: %#08x
  // gives eight digits after it. Precision 0 prints the value 0 as nothing.
  ExpectAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d %05d", 42, -42), "00042 -0042"},
      {Sprintf("%-05d|", 42), "42   |"},
      {Sprintf("%+d % d %+d", 5, 5, -5), "+5  5 -5"},
      {Sprintf("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#08x", 255), "0x000000ff"},
      {Sprintf("%o %#o %#o", 8, 8, 0), "10 010 0"},
      {Sprintf("%b %#b", 5, 5), "101 0b101"},
      {Sprintf("%.3d|%8.3d|%08.3d", 7, 7, 7), "007|     007|     007"},
      {Sprintf("%.0d|%5.0d|", 0, 0), "|     |"},
      {Sprintf("%d %d", std::numeric_limits<long long>::min(), std::numeric_limits<unsigned long long>::max()),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("%d %v", static_cast<uint8_t>(200), static_cast<int16_t>(-3)), "200 -3"},
      {Sprintf("%d", 'A'), "65"},
      {Sprintf("%c%c|%3c|", 65, 0x4E16, 'x'), "A\xe4\xb8\x96|  x|"},
      {Sprintf("%c", -1), "\xef\xbf\xbd"},
      {Sprintf("%q %q %+q", 65, 0x1F600, 0x4E16), "'A' '\xf0\x9f\x98\x80' '\\u4e16'"},
      {Sprintf("%q", '\''), "'\\''"},
  });
}

TEST(FmtSprintf, Texts) {
  // Width and precision of a text count runes, but a precision with %x counts input bytes, so %.1x
  // of "hi" is "68". With %#q the backquoted form is used unless the text itself holds a
  // backquote.
  ExpectAll({
      {Sprintf("%s|%v", "hi", std::string("there")), "hi|there"},
      {Sprintf("%10s|%-10s|", "hi", std::string_view("hi")), "        hi|hi        |"},
      {Sprintf("%05s", "ab"), "000ab"},
      {Sprintf("%.2s|%5.1s|", "hello", "abc"), "he|    a|"},
      {Sprintf("%3s|%.1s|", "\xc3\xa9", "\xc3\xa9x"), "  \xc3\xa9|\xc3\xa9|"},  // runes, not bytes
      {Sprintf("%q", "a\"b\\\n"), "\"a\\\"b\\\\\\n\""},
      {Sprintf("%#q %#q", "abc", "a`b"), "`abc` \"a`b\""},
      {Sprintf("%+q", "\xc3\xa9"), "\"\\u00e9\""},
      {Sprintf("%x %X", "hi\xff", "hi"), "6869ff 6869"},
      {Sprintf("% x|%#x|%# x", "hi", "hi", "hi"), "68 69|0x6869|0x68 0x69"},
      {Sprintf("%6x|%-6x|%.1x", "hi", "hi", "hi"), "  6869|6869  |68"},
      {Sprintf("%t %v %5t", true, false, true), "true false  true"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5%"), "%"},
  });
}

TEST(FmtSprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // %v writes the fewest digits that read back as the same value, and turns to an exponent at 1e6
  // and below 1e-4. A float must keep its own type until then: widened to double, 0.1f needs
  // "0.10000000149011612". Rounding works on the stored binary value: 2.675 lies just below the
  // tie and gives "2.67", while exact ties such as 2.5 and 0.125 go to the even digit. %b shows
  // mantissa and power of two: 4503599627370496 is 2 to the 52nd, so times 2 to the -52nd it is 1.
  ExpectAll({
      {Sprintf("%v %v %v %v", 1.0, 0.5, 3.14, 100000.0), "1 0.5 3.14 100000"},
      {Sprintf("%v %v %v", 1e6, 123456789.0, 1e21), "1e+06 1.23456789e+08 1e+21"},
      {Sprintf("%v %v %v %v", 0.0001, 0.00001, 1.5e-7, -0.0), "0.0001 1e-05 1.5e-07 -0"},
      {Sprintf("%v %v", 0.1 + 0.2, 0.1f), "0.30000000000000004 0.1"},
      {Sprintf("%v", static_cast<double>(0.1f)), "0.10000000149011612"},
      {Sprintf("%f %.2f %.0f %.0f %.0f", 3.14159, 3.14159, 2.5, 3.5, 0.5), "3.141590 3.14 2 4 0"},
      {Sprintf("%.2f %.2f %.2f", 12.345, 2.675, 0.125), "12.35 2.67 0.12"},
      {Sprintf("%8.3f|%-8.2f|%08.3f", 3.14159, 3.14159, -3.14159), "   3.142|3.14    |-003.142"},
      {Sprintf("%+.1f|% .2f|%+08.2f", 2.0, 1.0, 1.5), "+2.0| 1.00|+0001.50"},
      {Sprintf("%e %.2e %E", 1234.5678, 0.000123, 1e10), "1.234568e+03 1.23e-04 1.000000E+10"},
      {Sprintf("%g %g %.3g %.3g", 1e6, 0.00001234, 1234.0, 1.0), "1e+06 1.234e-05 1.23e+03 1"},
      {Sprintf("%G %.10g", 1e-10, 1.0 / 3), "1E-10 0.3333333333"},
      {Sprintf("%#g %#.3g %#.0f %#g", 1.0, 1.0, 2.0, 1e6), "1.00000 1.00 2. 1.00000e+06"},
      {Sprintf("%v %v %v", std::nan(""), inf, -inf), "NaN +Inf -Inf"},
      {Sprintf("%05v|%6.1f|%+v|% f", inf, -inf, std::nan(""), std::nan("")), " +Inf|  -Inf|NaN| NaN"},
      {Sprintf("%x %X %.1x %b", 1.0, 3.0, 1.0, 1.0), "0x1p+00 0X1.8P+01 0x1.0p+00 4503599627370496p-52"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%s", 2.5f), "%!s(float32=2.5)"},
  });
}

TEST(FmtSprintf, BadVerbMissingExtra) {
  // Mistakes show up in the text instead of failing the call, with the operand's Go type name
  // beside its value. A format ending in a bare % takes no operand, so the 1 is also reported as
  // extra; "%." takes the point as its verb and does use the operand.
  ExpectAll({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s", 5u), "%!s(uint=5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%\xc3\xa9", 1), "%!\xc3\xa9(int=1)"},
      {Sprintf("%5t", "x"), "%!t(string=    x)"},  // the operand keeps the width
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("a", "x"), "a%!(EXTRA string=x)"},
      {Sprintf("%d", 1, "x", 2, Error()), "1%!(EXTRA string=x, int=2, <nil>)"},
      {Sprintf("%", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("abc%-"), "abc%!(NOVERB)"},
      {Sprintf("%.", 1), "%!.(int=1)"},
  });
}

struct Point {
  int x, y;
  // This calls Sprintf while an outer Sprintf is handling the Point, so formatting must work when
  // nested.
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

struct Config {
  std::string String() const { return "config"; }
  // Chosen for %v with plus false and for %+v with plus true; %s uses String() instead. Point
  // lacks this method, so its %v falls back to String().
  std::string GoString(bool plus) const { return plus ? "{Name:a Port:1}" : "{a 1}"; }
};

TEST(FmtSprintf, Operands) {
  const Error boom = Error::New("boom");
  const std::vector<std::string> texts{"a", "b c"};
  const std::vector<std::string> none;
  const std::vector<int> ints{10, 255};
  // Verb, flags and width apply to each element of a vector, not to the bracketed whole: %3v pads
  // "a" but not "b c", which is three wide already. An absent Error and an empty optional both
  // print as nil, and a null C string prints as empty text. A duration is text for %v, %s and %q
  // but its nanosecond count for %d.
  ExpectAll({
      {Sprintf("%v|%s|%q|%x", boom, boom, boom, boom), "boom|boom|\"boom\"|626f6f6d"},
      {Sprintf("%8v|", boom), "    boom|"},
      {Sprintf("%d", boom), "&{%!d(string=boom)}"},
      {Sprintf("%v|%s|%d|%7v", Error(), Error(), Error(), Error()), "<nil>|%!s(<nil>)|%!d(<nil>)|  <nil>"},
      {Sprintf("%v %s %d", 1500ms, 90s, 1s), "1.5s 1m30s 1000000000"},
      {Sprintf("%q|%6v|%-4v|", 2s, 1s, 0ns), "\"2s\"|    1s|0s  |"},
      {Sprintf("%x", 1s), "3173"},  // Go's %x of a Stringer is the hex of its text
      {Sprintf("%f", 1s), "%!f(time.Duration=1000000000)"},
      {Sprintf("%v", std::chrono::microseconds(350)), "350\xc2\xb5s"},
      {Sprintf("%v|%q|%v", texts, texts, none), "[a b c]|[\"a\" \"b c\"]|[]"},
      {Sprintf("%3v|%d", texts, texts), "[  a b c]|[%!d(string=a) %!d(string=b c)]"},
      {Sprintf("%v|%x|%03d", ints, ints, ints), "[10 255]|[a ff]|[010 255]"},
      {Sprintf("%v %d", std::optional<int>(), std::optional<int>(3)), "<nil> 3"},
      {Sprintf("%s", std::optional<std::string>()), "%!s(<nil>)"},
      {Sprintf("%v|%s|%6v|%q", Point{1, 2}, Point{3, 4}, Point{0, 0}, Point{5, 6}), "(1,2)|(3,4)| (0,0)|\"(5,6)\""},
      {Sprintf("%v|%+v|%s", Config{}, Config{}, Config{}), "{a 1}|{Name:a Port:1}|config"},
      {Sprintf("%v %v", static_cast<const char*>(nullptr), std::string()), " "},
  });
}

TEST(FmtPrint, BlanksBetweenNonTexts) {
  // A blank goes between two neighbours only when neither is a text: 1 and 2 are separated, 2 and
  // "b" are not.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, true), "a1 2bc3.5 true");
  EXPECT_EQ(Sprint(Error(), 1s, "x"), "<nil> 1sx");
  EXPECT_EQ(Sprint(), "");
  // Here every pair of operands is separated, texts included, and the result has no line feed at
  // the end.
  EXPECT_EQ(Sprintln("a", 1, "b", 2.5, Error()), "a 1 b 2.5 <nil>");
  EXPECT_EQ(Sprintln(), "");
}

// A text from outside (a server's reason phrase, a value of the API): a plain one shows as it is,
// any other quoted and cut.
TEST(FmtShown, PlainAsItIsOtherwiseQuotedAndCut) {
  EXPECT_EQ(Shown("503 Service Unavailable"), "503 Service Unavailable");
  // The escape byte comes out as four visible characters, so it can't act on a terminal.
  EXPECT_EQ(Shown("500 \x1b[2J"), "\"500 \\x1b[2J\"");
  // The cut counts the text before quoting: 4 bytes of "500 " and 196 of the letters make 200, and
  // nothing marks the omission.
  EXPECT_EQ(Shown("500 " + std::string(1000, 'r')), "\"500 " + std::string(196, 'r') + "\"");
}

TEST(FmtErrorf, CarriesTheFormattedMessage) {
  Error err = Errorf("failed to send '%s' event (%s): %v", "start", "no route", Error::New("refused"));
  // Stops here if no error came back, so the message is only compared when there is one.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to send 'start' event (no route): refused");
}

}  // namespace
}  // namespace ks::core
