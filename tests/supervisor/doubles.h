// Doubles of the supervisor's collaborators for the instance and launch tests: a program record
// that starts an executable through the launch operations, and the instance options.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "supervisor/instance/instance.h"
#include "supervisor/program/launch.h"
#include "supervisor/program/program.h"

namespace ks::supervisor::testing {

// A record whose Run is launch() over its own lock, release and executable check.
class TestProgram final : public program::Program {
 public:
  explicit TestProgram(std::string exe) : exe_(std::move(exe)) {}

  void AddSubscriber(std::shared_ptr<program::UpdateSubscriber>) override {}
  std::string CDNPath() override { return ""; }
  std::string FilePath() override { return exe_; }
  void FixCDNPath(const std::string&) override {}
  std::string Name() override { return "ks-fake"; }
  void RemoveSubscriber(const std::shared_ptr<program::UpdateSubscriber>&) override {}
  core::Result<std::shared_ptr<process::Process>> Run(const std::vector<std::string>& args,
                                                      std::shared_ptr<env::Environ> environment,
                                                      std::shared_ptr<provider::file::File> stderrFile) override {
    runs.fetch_add(1);
    if (beforeRun) beforeRun();
    return program::launch(
        mu_, [this] { return program::Release{exe_, sum, version}; },
        [this] { return checkExe ? checkExe() : core::Error(); }, args, std::move(environment), std::move(stderrFile));
  }
  core::Result<std::vector<std::shared_ptr<program::UpdateSubscriber>>> SetRelease(
      const std::string&, const std::string&, const std::string&, std::shared_ptr<program::UpdateController>) override {
    return {};
  }
  int SubscriberCount() override { return 0; }
  std::string Sum() override { return sum; }

  // Set before the record is used.
  std::string sum = "0123456789abcdef0123456789abcdef";
  std::string version = "1.0.0";
  std::function<core::Error()> checkExe;
  std::function<void()> beforeRun;  // called on the manager's thread at each Run
  std::atomic<int> runs{0};

 private:
  std::string exe_;
  std::mutex mu_;
};

// A log folder of this test process's own (made by whoever needs it, removed at the end).
inline std::string TestLogDir() {
  static const struct Dir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ks-test-logs-" + std::to_string(::getpid()));
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } dir;
  return dir.path.string();
}

struct TestConfig final : instance::Config {
  std::string appName = "ks-steward";
  std::string configFiles = "/etc/kestrine/ks-steward.conf,/etc/kestrine/global.conf";
  std::string lockDir;
  uint64_t lockPollInterval = 0;
  // Not the program's default folder: a test that names none must not write there.
  std::string logDir = TestLogDir();

  std::string AppName() const override { return appName; }
  std::string ConfigFiles() const override { return configFiles; }
  std::string LockDir() const override { return lockDir; }
  uint64_t LockPollInterval() const override { return lockPollInterval; }
  std::string LogDir() const override { return logDir; }
};

}  // namespace ks::supervisor::testing
