#include "w32/cmdline.h"

#include <gtest/gtest.h>

#include "provider/ps/cmdline.h"

namespace ks::w32 {
namespace {

TEST(EscapeArg, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"back\\slash", "back\\slash"},
      {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeArg(c.in), c.out) << c.in;
}

// What the process provider reads back from a command line built here, for the arguments it
// is meant to carry (no double quotes: the reading rules do not undo their escapes).
TEST(MakeCmdLine, ReadsBackAsTheArguments) {
  const std::vector<std::string> args{"C:\\Program Files\\db\\server.exe", "a b", "", "back\\slash",
                                      "C:\\dir with blank\\", "--port=3306"};
  EXPECT_EQ(provider::ps::splitBySpaceOptionalQuotes(MakeCmdLine(args)), args);
}

TEST(MakeEnvBlock, NulEndedVariablesAndAFinalNul) {
  EXPECT_EQ(MakeEnvBlock({"A=1", "B=x y"}), std::u16string(u"A=1\0B=x y\0\0", 11));
  EXPECT_EQ(MakeEnvBlock({}), std::u16string(u"\0\0", 2));
}

}  // namespace
}  // namespace ks::w32
