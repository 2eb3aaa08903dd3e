// The command-line syntax and its error texts.
#include <gtest/gtest.h>

#include "fixture.h"

namespace ks::config {
namespace {

using testing::ConfigTest;

// Declares the options anew for each test, so log-level starts at 4 and log-max-size at 5000; the
// tests below use those values to show that an argument was not read.
class Cmdline : public ConfigTest {
 protected:
  void SetUp() override { Declare(); }
};

// Messages name the option with one dash even when two were typed. In the third case -log-level=4
// is accepted first and -Log-Level is then unknown, so names are case-sensitive.
TEST_F(Cmdline, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-log-level=4", "-Log-Level=4"}, "flag provided but not defined: -Log-Level"},
      {{"---log-level"}, "bad flag syntax: ---log-level"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-log-level"}, "flag needs an argument: -log-level"},
      {{"-silent=yes"}, "invalid boolean value \"yes\" for -silent: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{"-silent="}, "invalid boolean value \"\" for -silent: strconv.ParseBool: parsing \"\": invalid syntax"},
      {{"-log-level", "high"}, "invalid value \"high\" for flag -log-level: strconv.ParseInt: parsing \"high\": invalid syntax"},
      {{"--checkin-interval=30"}, "invalid value \"30\" for flag -checkin-interval: time: missing unit in duration \"30\""},
      {{"-log-level=1e3"}, "invalid value \"1e3\" for flag -log-level: strconv.ParseInt: parsing \"1e3\": invalid syntax"},
  };
  // One option set for all cases: the command line sets options whatever their set marks.
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    core::Error err = Parse(tc.args);
    // ASSERT, because the message is read from the error next.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), tc.error);
  }
}

TEST_F(Cmdline, Accepted) {
  ASSERT_FALSE(Parse({"--log-level", "6", "-silent", "--hostname=a=b", "-checkin-interval=90s", "rest", "-log-max-size=1"}));
  EXPECT_EQ(logLevel, 6);
  EXPECT_TRUE(silent);
  EXPECT_EQ(hostname, "a=b") << "the value is everything after the first =";
  EXPECT_EQ(checkinInterval, std::chrono::seconds(90));
  EXPECT_EQ(logMaxSize, 5000) << "parsing stops at the first non-option argument";
  EXPECT_EQ(Current("log-level").Source, "cmdline");
  EXPECT_EQ(Current("silent").Source, "cmdline");
  // An option that keeps its default has an empty source.
  EXPECT_EQ(Current("log-max-size").Source, "");
}

// -silent alone means true. "false" then ends the parsing, so -log-level=6 is never read.
TEST_F(Cmdline, BooleanNeverTakesTheNextArgument) {
  ASSERT_FALSE(Parse({"-silent", "false", "-log-level=6"}));
  EXPECT_TRUE(silent);
  EXPECT_EQ(logLevel, 4) << "\"false\" is the first non-option argument";
}

// -nope would be an error if it were parsed, so success shows that everything after "--" is left
// alone.
TEST_F(Cmdline, StopsAfterDoubleDash) {
  ASSERT_FALSE(Parse({"-log-level=5", "--", "-log-max-size=1", "-nope"}));
  EXPECT_EQ(logLevel, 5);
  EXPECT_EQ(logMaxSize, 5000);
}

// A single "-" counts as a non-option argument, not as a malformed option.
TEST_F(Cmdline, LoneDashEndsParsing) {
  ASSERT_FALSE(Parse({"-log-level=5", "-", "-nope"}));
  EXPECT_EQ(logLevel, 5);
}

// The next argument is taken as the value whatever it looks like, so -log-level=6 becomes the host
// name and the level stays 4.
TEST_F(Cmdline, NonBooleanTakesTheNextArgumentEvenWithADash) {
  ASSERT_FALSE(Parse({"-hostname", "-log-level=6"}));
  EXPECT_EQ(hostname, "-log-level=6");
  EXPECT_EQ(logLevel, 4);
}

// An explicit empty value replaces the preset and also beats KS_HOSTNAME from the environment.
TEST_F(Cmdline, EmptyValueSetsTheOptionWithoutASource) {
  hostname = "preset";
  ASSERT_FALSE(Parse({"-hostname="}, {"KS_HOSTNAME=from-env"}));
  EXPECT_EQ(hostname, "");
  EXPECT_EQ(Current("hostname").Source, "");
  c.SetMultipleWithSource("api", {{"hostname", "from-api"}});
  EXPECT_EQ(hostname, "") << "the option was set, so no later source changes it";
}

// The counterpart of the empty value: a refused one does not count as set, so the later source can
// still change the level from 4 to 6.
TEST_F(Cmdline, RefusedValueLeavesTheOptionUnset) {
  ASSERT_TRUE(Parse({"-log-level=high"}));
  EXPECT_EQ(logLevel, 4);
  c.SetMultipleWithSource("api", {{"log-level", "6"}});
  EXPECT_EQ(logLevel, 6);
}

}  // namespace
}  // namespace ks::config
