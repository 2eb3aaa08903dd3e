// Windows names: under the "\\?\" prefix "\" is the only separator, and the program's own files
// (the lock file, the pid file) are made in directories named so.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config/options.h"
#include "app/startup/agent.h"
#include "config/config.h"
#include "discover/service/registry.h"

namespace ks::app {
namespace {

namespace fs = std::filesystem;

TEST(WindowsNames, LockAndPidFilesInDirectoriesUnderTheLongNamePrefix) {
  const fs::path dir = fs::temp_directory_path() / ("ks_names_" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string root = "\\\\?\\" + fs::absolute(dir).string();
  std::vector<std::string> args{"ks-steward", "-lock-dir=" + root + "\\lock", "-pid-dir=" + root + "\\run",
                                "-log-dir=" + root + "\\log", "-download-dir=" + root + "\\dl",
                                "-agent-install-dir=" + root + "\\bin"};
  core::Hook<std::vector<std::string>()>::Override a(::ks::config::argsFunc, [args] { return args; });
  core::Hook<std::vector<std::string>()>::Override e(::ks::config::environFunc, [] { return std::vector<std::string>{}; });
  discover::Registry none;
  auto [opts, err] = config::Options(none);
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(makeDirs(*opts), std::vector<std::string>{});
  // Ends the process with 5 when the lock file cannot be opened.
  takeLockFile(*opts);
  EXPECT_TRUE(fs::is_regular_file(dir / "lock" / "ks-steward"));
  EXPECT_EQ(pidfilePath(*opts), root + "\\run\\ks-steward.pid");
  ASSERT_FALSE(writePidfile(*opts));
  {
    std::ifstream in(dir / "run" / "ks-steward.pid");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), std::to_string(GetCurrentProcessId()) + "\n");
  }
  removePidfile(*opts);
  EXPECT_FALSE(fs::exists(dir / "run" / "ks-steward.pid"));
  // The lock file stays open, and in place, until the process ends.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ks::app
