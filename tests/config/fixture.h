// A small option set like the program's, with the command line, the environment and the
// configuration files under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/duration.h"

namespace ks::config::testing {

// The directory of the running test, made empty.
inline std::filesystem::path MakeTestDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  auto dir = std::filesystem::path(::testing::TempDir()) / ("ks_config_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// One option set with its variables; several may share a directory.
class Harness {
 public:
  explicit Harness(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Declares the options; the default configuration files lie in the directory and do not exist
  // unless a test writes them.
  void Declare() {
    c.Name = "ks-steward";
    c.Version = "1.2.3";
    c.Synopsis = "the monitoring agent";
    c.EnvPrefix = "KS";
    c.ConfigFile = Path("default1.json") + "," + Path("default2.json");
    c.Init();
    c.Add(&logLevel, "log-level", "Log level");
    c.Add(&logMaxSize, "log-max-size", "Largest log file in bytes");
    c.Add(&checkinInterval, "checkin-interval", "Check-in interval");
    c.Add(&hostname, "hostname", "Host name");
    c.Add(&ratio, "ratio", "A ratio");
    c.AddMultiple({
        {"api-token", {"API token", &apiToken, false, true}},
        {"proxy-uri", {"The URI for a http, https or socks5 proxy", &proxyURI}},
        {"silent", {"Write nothing at start-up", &silent, true}},
    });
  }

  // Parses with exactly these arguments (after the program name) and environment entries.
  core::Error Parse(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), "ks-steward");
    core::Hook<std::vector<std::string>()>::Override a(argsFunc, [args] { return args; });
    core::Hook<std::vector<std::string>()>::Override e(environFunc, [env] { return env; });
    return c.Parse();
  }

  std::string Path(const std::string& file) const { return (dir_ / file).string(); }

  std::string Write(const std::string& file, const std::string& contents) {
    std::ofstream(dir_ / file, std::ios::binary) << contents;
    return Path(file);
  }

  CurrentOption Current(const std::string& name) { return c.CurrentConfig().at(name); }

  const std::filesystem::path& dir() const { return dir_; }

  Config c;
  long long logLevel = 4;
  long long logMaxSize = 5000;
  core::Duration checkinInterval = std::chrono::seconds(60);
  std::string hostname;
  double ratio = 0.5;
  std::string apiToken;
  std::string proxyURI;
  bool silent = false;

 private:
  std::filesystem::path dir_;
};

class ConfigTest : public ::testing::Test, public Harness {
 protected:
  ConfigTest() : Harness(MakeTestDir()) {}
  ~ConfigTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir(), ec);
  }
};

}  // namespace ks::config::testing
