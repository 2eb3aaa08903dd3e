// The process's own arguments and environment, as the platform gives them.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"

namespace ks::config {
namespace {

TEST(Config, ProcessArgumentsAndEnvironment) {
  std::vector<std::string> args = argsFunc();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::filesystem::path(args[0]).stem().string(), "ks_config_tests");
  std::vector<std::string> env = environFunc();
  ASSERT_FALSE(env.empty());
  for (const auto& e : env) EXPECT_NE(e.find('=', 1), std::string::npos) << e;
}

}  // namespace
}  // namespace ks::config
