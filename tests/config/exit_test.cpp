// The informational options end the process with status 0 at their place in Parse; bad input is
// an error from Parse, never an exit.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/exit.h"
#include "fixture.h"

namespace ks::config {
namespace {

using testing::ConfigTest;

class InfoExit : public ConfigTest {
 protected:
  void SetUp() override { Declare(); }

  // Parses with standard output going to the file `out` (read by the parent once the child ends).
  void ParseTo(const std::string& out, std::vector<std::string> args) {
    if (!std::freopen(out.c_str(), "wb", stdout)) std::abort();
    core::Error err = Parse(std::move(args));
    std::fprintf(stderr, "returned: %s\n", err ? err.message().c_str() : "no error");
  }

  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(InfoExit, InformationalOptions) {
  // The usage shows the current values, help among them.
  testing::Harness helped(dir());
  helped.Declare();
  helped.c.SetMultiple({{"help", "true"}});
  const std::string usage = helped.c.UsageText(false);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--version"}, "ks-steward version 1.2.3\n"},
      {{"-help"}, usage},
      {{"-h"}, usage},
      {{"--help-json"}, c.UsageJSONText(false, false)},
      {{"-help", "-help-json"}, c.UsageJSONText(false, false)},
      {{"-help", "-version"}, "ks-steward version 1.2.3\n"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    const std::string out = Path("out" + std::to_string(n++));
    EXPECT_EXIT(ParseTo(out, tc.args), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Read(out), tc.out);
  }
}

TEST_F(InfoExit, VersionComesAfterTheFilesAndBeforeTheStore) {
  std::string bad = Write("bad.json", R"({"log-level": "high"})");
  // No parameter-store client can be made here: version does not reach the store.
  const std::string out = Path("out");
  EXPECT_EXIT(ParseTo(out, {"--version", "--parameter-store-prefix=/ks"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Read(out), "ks-steward version 1.2.3\n");
  EXPECT_EXIT(
      {
        ParseTo(out, {"--version", "--config-file", bad});
        core::Exit(3);
      },
      ::testing::ExitedWithCode(3), "returned: .*bad\\.json: strconv\\.ParseInt: parsing \"high\": invalid syntax");
}

TEST_F(InfoExit, HelpComesAfterTheStore) {
  const std::string out = Path("out");
  EXPECT_EXIT(
      {
        ParseTo(out, {"--help", "--parameter-store-prefix=/ks"});
        core::Exit(3);
      },
      ::testing::ExitedWithCode(3), "returned: Failed to create ssm client");
  EXPECT_EQ(Read(out), "");
}

}  // namespace
}  // namespace ks::config
