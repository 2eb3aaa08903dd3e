// Option kinds: which texts each accepts, the value text it reads back, and the value types.
#include <gtest/gtest.h>

#include <cstdint>

#include "config/config.h"
#include "core/panic.h"

namespace ks::config {
namespace {

enum class Level : int { kInfo = 4 };

struct KindCase {
  const char* kind;
  const char* text;
  const char* want;  // value text after Set; nullptr when the text is refused
};

// Sets the text through the environment source (errors ignored, value kept) and reads it back.
class Kinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(Kinds, ReadBack) {
  const KindCase& tc = GetParam();
  Config c;
  c.Name = "t";
  c.Init();
  bool b = false;
  long long i = 7;
  int32_t i32 = 7;
  uint64_t u = 7;
  uint8_t u8 = 7;
  double f = 0.5;
  std::string s = "x";
  core::Duration d = std::chrono::seconds(5);
  Level level = Level::kInfo;
  c.Add(&b, "bool", "");
  c.Add(&i, "int", "");
  c.Add(&i32, "int32", "");
  c.Add(&u, "uint", "");
  c.Add(&u8, "uint8", "");
  c.Add(&f, "float", "");
  c.Add(&s, "string", "");
  c.Add(&d, "duration", "");
  c.Add(&level, "enum", "");
  const std::string before = c.CurrentConfig().at(tc.kind).Value;
  c.SetMultipleWithSource("test", {{tc.kind, tc.text}});
  auto cur = c.CurrentConfig().at(tc.kind);
  if (tc.want) {
    EXPECT_EQ(cur.Value, tc.want);
    EXPECT_EQ(cur.Source, "test");
  } else {
    EXPECT_EQ(cur.Value, before) << "a refused text must leave the value";
    EXPECT_EQ(cur.Source, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Config, Kinds, ::testing::Values(
    KindCase{"bool", "1", "true"}, KindCase{"bool", "T", "true"}, KindCase{"bool", "False", "false"},
    KindCase{"bool", "yes", nullptr}, KindCase{"bool", "", nullptr},
    KindCase{"int", "0x10", "16"}, KindCase{"int", "010", "8"}, KindCase{"int", "-42", "-42"},
    KindCase{"int", "+3", "3"}, KindCase{"int", "1e3", nullptr}, KindCase{"int", "9223372036854775808", nullptr},
    KindCase{"int32", "2147483648", nullptr}, KindCase{"int32", "-2147483648", "-2147483648"},
    KindCase{"uint", "18446744073709551615", "18446744073709551615"}, KindCase{"uint", "-1", nullptr},
    KindCase{"uint8", "255", "255"}, KindCase{"uint8", "256", nullptr},
    KindCase{"float", "1.0", "1"}, KindCase{"float", "1000000", "1e+06"}, KindCase{"float", "0.0001", "0.0001"},
    KindCase{"float", "0.00001", "1e-05"}, KindCase{"float", "2.5e3", "2500"}, KindCase{"float", "x", nullptr},
    KindCase{"string", "", ""}, KindCase{"string", "a b", "a b"},
    KindCase{"duration", "90s", "1m30s"}, KindCase{"duration", "1.5h", "1h30m0s"}, KindCase{"duration", "0", "0s"},
    KindCase{"duration", "1500us", "1.5ms"}, KindCase{"duration", "30", nullptr}, KindCase{"duration", "", nullptr},
    KindCase{"enum", "6", "6"}, KindCase{"enum", "high", nullptr}));

TEST(Config, StringChooseAcceptsOnlyItsSet) {
  StringChoose sc = NewStringChoose("auto", {"on", "off"});
  EXPECT_EQ(sc.String(), "auto");
  EXPECT_FALSE(sc.Set("on"));
  EXPECT_EQ(sc.String(), "on");
  core::Error err = sc.Set("ON");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "value not allowed");
  EXPECT_EQ(sc.String(), "on");
  EXPECT_FALSE(sc.Set("auto")) << "the default is one of the allowed texts";
}

TEST(Config, StringSliceSplitsAndDropsEmptyParts) {
  StringSlice ss;
  EXPECT_EQ(ss.String(), "");
  EXPECT_FALSE(ss.Set("a,,b"));
  EXPECT_EQ(ss, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ss.String(), "a,b");
  EXPECT_FALSE(ss.Set(" a , b"));
  EXPECT_EQ(ss, (std::vector<std::string>{" a ", " b"})) << "blanks are kept";
  for (const char* text : {",", ""}) {
    core::Error err = ss.Set(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), "empty list");
    EXPECT_TRUE(ss.empty());
  }
}

TEST(Config, ValueObjectsAreOptions) {
  Config c;
  c.Name = "t";
  c.Init();
  StringChoose mode = NewStringChoose("auto", {"on", "off"});
  StringSlice list;
  c.Add(&mode, "mode", "");
  c.Add(&list, "list", "");
  c.SetMultipleWithSource("environ", {{"mode", "ON"}, {"list", "x,y"}});
  auto cur = c.CurrentConfig();
  EXPECT_EQ(cur.at("mode").Value, "auto");
  EXPECT_EQ(cur.at("mode").Source, "");
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cur.at("list").Source, "environ");
}

TEST(Config, RegistrationErrorsPanic) {
  Config c;
  c.Name = "ks-steward";
  c.Init();
  long long n = 0;
  c.Add(&n, "n", "");
  float f = 0;
  std::vector<int> v;
  const long long k = 0;
  struct Case {
    VarPtr var;
    const char* name;
    const char* panic;
  } cases[] = {
      {&n, "n", "ks-steward flag redefined: n"},
      {&n, "help", "ks-steward flag redefined: help"},
      {&f, "f", "variable type not supported for option f"},
      {&v, "v", "variable type not supported for option v"},
      {&k, "k", "variable type not supported for option k"},
  };
  for (const auto& tc : cases) {
    try {
      c.Add(tc.var, tc.name, "");
      ADD_FAILURE() << "no panic for " << tc.name;
    } catch (const core::Panic& p) {
      EXPECT_EQ(p.value(), tc.panic);
    }
  }
}

}  // namespace
}  // namespace ks::config
