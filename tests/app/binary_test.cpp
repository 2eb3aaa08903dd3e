// The executable's informational options and option errors, run as a child process.
#include <gtest/gtest.h>

#include "core/uuid/uuid.h"

#include <filesystem>
#include <fstream>

#include "child.h"

namespace ks::app {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef KS_STEWARD_EXE
    GTEST_SKIP() << "this build does not make the ks-steward executable (KS_BUILD_APP is off)";
#else
    exe_ = KS_STEWARD_EXE;
#endif
    // One folder per run: the test legs run side by side.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("ks_app_binary_" + uuid::Rand(4));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  Outcome Start(const std::vector<std::string>& args) {
    const auto out = dir_ / "out", err = dir_ / "err";
    int status = testing::RunChild(exe_, args, out.string(), err.string());
    return {status, testing::LineText(Read(out)), testing::LineText(Read(err))};
  }

  std::string exe_;
  std::filesystem::path dir_;
};

TEST_F(Binary, InformationalOptions) {
  Outcome version = Start({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ks-steward version 1.7.919\n");
  EXPECT_EQ(version.err, "");

  // An ignored option is accepted.
  EXPECT_EQ(Start({"--max-rss-steward=512", "--version"}).out, "ks-steward version 1.7.919\n");

  Outcome help = Start({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("ks-steward is Kestrine's supervisory and registration agent.\n"
                           "See --license for the terms governing your usage of this program.\n\n",
                           0),
            0u)
      << help.out;
  EXPECT_NE(help.out.find("\n  -api-token=\"\"                The token to use for API communications\n"),
            std::string::npos);
  EXPECT_NE(help.out.find("\n  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n"),
            std::string::npos);
  EXPECT_EQ(help.out.find("-all-known-agents"), std::string::npos);  // hidden

  Outcome json = Start({"--help-json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.rfind("{\"name\":\"ks-steward\",\"version\":\"1.7.919\",", 0), 0u) << json.out;

  // The catalogue: the operating-system agents and those of the registered drivers, sorted.
  Outcome agents = Start({"--all-known-agents"});
  EXPECT_EQ(agents.status, 0);
  EXPECT_EQ(agents.out,
            "ks-aggregator\nks-cstar-metrics\nks-cstar-query\nks-es-metrics\nks-es-query\nks-mongo-metrics\n"
            "ks-mongo-query\nks-mysql-metrics\nks-mysql-query\nks-os-metrics\nks-pgsql-metrics\nks-pgsql-query\n"
            "ks-redis-metrics\nks-redis-query\n");
  Outcome drivers = Start({"--all-known-drivers"});
  EXPECT_EQ(drivers.status, 0);
  EXPECT_EQ(drivers.out, "awsrds\ncstar\nes\nmanual\nmongo\nmysql\npgsql\nredis\n");
}

TEST_F(Binary, BadOptionsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--foreground"}, "flag provided but not defined: -foreground\n"},
      // The level is given by its number, not its name.
      {{"--log-level=DEBUG"},
       "invalid value \"DEBUG\" for flag -log-level: strconv.ParseInt: parsing \"DEBUG\": invalid syntax\n"},
      {{"--checkin-interval"}, "flag needs an argument: -checkin-interval\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    Outcome r = Start(tc.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, tc.err);
  }
}

}  // namespace
}  // namespace ks::app
