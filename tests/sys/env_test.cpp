/*
 * Builds an environment table from NAME=value texts or from the running process, then reads it
 * back by name or as texts. Most tests go through ReadEnv, change the table with Set or
 * SetMultiple, and compare Strings without regard to order, so no order of entries is promised.
 * Whether two spellings of a name are one entry depends on platform::kKeysFoldCase.
 */
#include "sys/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace ks::env {
namespace {

using ::testing::UnorderedElementsAre;

TEST(Environ, ReadSplitsAtTheFirstEqualsAndSkipsMalformedTexts) {
  // A text without an equals sign or with an empty name is dropped. Of the two D texts the later
  // one wins.
  auto e = ReadEnv({"A=1", "B=", "C=x=y", "noequals", "=C:=C:\\", "D=first", "D=second"});
  EXPECT_THAT(e->Strings(), UnorderedElementsAre("A=1", "B=", "C=x=y", "D=second"));
  EXPECT_EQ(e->Get("C"), "x=y");
  EXPECT_EQ(e->Get("B"), "");
  // A missing name reads the same as an empty value, so Get alone cannot tell them apart.
  EXPECT_EQ(e->Get("missing"), "");
}

TEST(Environ, SetReplacesAndStringsReadBack) {
  auto e = ReadEnv({"KS_LOCK_DIR=/old", "HOME=/root"});
  e->Set("KS_LOCK_DIR", "/var/lock/ks");
  e->SetMultiple({{"KS_LOG_DIR", "/var/log/ks"}, {"HOME", "/home/ks"}});
  std::vector<std::string> texts = e->Strings();
  EXPECT_EQ(
      std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("KS_LOCK_DIR=", 0) == 0; }),
      1);
  auto back = ReadEnv(texts);
  EXPECT_THAT(back->Strings(),
              UnorderedElementsAre("KS_LOCK_DIR=/var/lock/ks", "KS_LOG_DIR=/var/log/ks", "HOME=/home/ks"));
}

TEST(Environ, KeysCompareAsThePlatformCompares) {
  auto e = ReadEnv({"Path=x", "PATH=y"});
  if (platform::kKeysFoldCase) {
    // The later value wins but the first spelling stays.
    EXPECT_THAT(e->Strings(), UnorderedElementsAre("Path=y"));
    e->Set("path", "z");
    EXPECT_EQ(e->Get("PATH"), "z");
    EXPECT_EQ(e->Strings().size(), 1u);
  } else {
    EXPECT_THAT(e->Strings(), UnorderedElementsAre("Path=x", "PATH=y"));
    EXPECT_EQ(e->Get("path"), "");
  }
}

TEST(Environ, ReadOsSeesThisProcesssVariables) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  auto e = ReadOsEnv();
  EXPECT_EQ(e->Get("PATH"), path);
}

}  // namespace
}  // namespace ks::env
