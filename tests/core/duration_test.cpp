// Go's duration text both ways: time.Duration.String and time.ParseDuration.
#include "core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace ks::core {
namespace {

using namespace std::chrono_literals;

// A Duration counts nanoseconds, so this is the longest one, about 292 years.
constexpr long long kMax = std::numeric_limits<long long>::max();
// One further from zero than kMax: its magnitude doesn't fit the signed type, so a formatter or
// parser can't simply negate it.
constexpr long long kMin = std::numeric_limits<long long>::min();

TEST(DurationFormat, CompactForm) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second a single unit is used, with trailing zeros of the fraction dropped:
  // 999999999ns is still "999.999999ms". From one second up the text is built of hours, minutes
  // and seconds, and once a larger unit appears the smaller ones follow even when zero, as in
  // "1h0m0s". Hours are the largest unit, so 100h isn't split into days.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {350us, "350\xc2\xb5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {10s, "10s"},
      {1000000001ns, "1.000000001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1min + 1500ms, "1h1m1.5s"},
      {100h, "100h0m0s"},
      {-2s, "-2s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(DurationParse, Values) {
  struct Case {
    const char* s;
    Duration want;
  };
  // A sign covers the whole text, parts add up even when a unit repeats, and digits on one side of
  // the point are enough. Fractions of a nanosecond are cut off, so 1.5ns worth of seconds gives
  // 1ns; yet the row of threes, short of 20 minutes by far less than a nanosecond, must give
  // exactly 20min.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"10s", 10s},
      {"1m30s", 90s},
      {"1h", 1h},
      {"-2s", -2s},
      {"+5m", 5min},
      {"1.5ms", 1500us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"350us", 350us},
      {"350\xc2\xb5s", 350us},  // U+00B5 micro sign
      {"350\xce\xbcs", 350us},  // U+03BC Greek mu
      {"7ns", 7ns},
      {"1h1m1.5s", 1h + 1min + 1500ms},
      {"1s1s", 2s},
      {"0.000000001s", 1ns},
      {"0.0000000015s", 1ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"2562047h47m16.854775807s", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const Case& c : cases) {
    auto [d, err] = ParseDuration(c.s);
    EXPECT_FALSE(err) << c.s << ": " << err.message();
    // Comparing counts makes a failure print plain nanosecond numbers.
    EXPECT_EQ(d.count(), c.want.count()) << c.s;
  }
}

TEST(DurationParse, ErrorsAreGos) {
  struct Case {
    const char* s;
    const char* err;
  };
  // A unit runs up to the next digit or point, so "1h x" has the unit "h x" and "1.5.5s" has an
  // empty one after 1.5. Overflow is reported as an invalid duration: 3000000h would be 1.08e19
  // ns, above the limit of about 9.22e18.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-.s", "time: invalid duration \"-.s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"3", "time: missing unit in duration \"3\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"1.5.5s", "time: missing unit in duration \"1.5.5s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1h x", "time: unknown unit \"h x\" in duration \"1h x\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      // The time package quotes non-ASCII bytes as \x escapes, unlike strconv.Quote.
      {"1\xc2\xb5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"1\"\xff", "time: unknown unit \"\\\"\\xff\" in duration \"1\\\"\\xff\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const Case& c : cases) {
    auto [d, err] = ParseDuration(c.s);
    EXPECT_EQ(err.message(), c.err) << c.s;
    // On failure the value is zero, not the part read before the error.
    EXPECT_EQ(d.count(), 0) << c.s;
  }
}

TEST(DurationParse, RoundTripsFormat) {
  // The longer values mix units: 1234567890123 is 20m34.567890123s, and 3600000000001 keeps its
  // last nanosecond as 1h0m0.000000001s.
  for (Duration d : {Duration(1), Duration(-1), Duration(1234567890123), Duration(kMax), Duration(kMin),
                     Duration(3600000000001)}) {
    auto [back, err] = ParseDuration(FormatDuration(d));
    EXPECT_FALSE(err);
    EXPECT_EQ(back.count(), d.count()) << FormatDuration(d);
  }
  EXPECT_DOUBLE_EQ(Seconds(1500ms), 1.5);
}

}  // namespace
}  // namespace ks::core
