// Helpers of the program store's tests: options, a recording controller and subscriber, and a
// fixture with an install and a download directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "core/hash.h"
#include "log/capture.h"
#include "log/log.h"
#include "provider/file/support.h"
#include "supervisor/program/store.h"

namespace ks::supervisor::program::testing {

namespace fs = std::filesystem;
using provider::file::testing::ReadText;
using provider::file::testing::TempDir;
using provider::file::testing::WriteText;

struct TestConfig final : Config {
  std::string installDir, cdnURI, downloadDir;
  bool noUpgrades = false;
  std::string AgentInstallDir() const override { return installDir; }
  std::string CDNURI() const override { return cdnURI; }
  std::string DownloadDir() const override { return downloadDir; }
  bool NoUpgrades() const override { return noUpgrades; }
};

// Answers as told and records what it was asked: "required true", "install <error>", "commit
// <error>" ("<nil>" for none).
struct Recorder final : UpdateController {
  bool install = true, commit = true;
  std::vector<std::string> calls;
  bool Commit(core::Error err) override {
    calls.push_back("commit " + (err ? err.message() : "<nil>"));
    return commit;
  }
  bool Install(core::Error err) override {
    calls.push_back("install " + (err ? err.message() : "<nil>"));
    return install;
  }
  void UpdateRequired(bool required) override { calls.push_back(required ? "required true" : "required false"); }
};

struct Subscriber final : UpdateSubscriber {
  int told = 0;
  void ProgramUpdated() override { ++told; }
};

// The log's lines for the life of the object (no date, time or pid), at DEBUG.
class LogLines : public log::testing::LogCapture {
 public:
  LogLines() : log::testing::LogCapture(log::kDebug, kWithoutPids) {}
};

// The names in a directory, sorted; none when it does not exist.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The permission bits; Windows has none to compare, so there it gives what is expected.
inline unsigned Mode([[maybe_unused]] const std::string& path, [[maybe_unused]] unsigned expected) {
#ifdef _WIN32
  (void)path;
  return expected;
#else
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
#endif
}

// Three releases of one agent and a record's surroundings: install/ and downloads/ below a
// directory of the test's own.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "install");
    cfg_->installDir = (dir_.path() / "install").string();
    cfg_->downloadDir = (dir_.path() / "downloads").string();
    cfg_->cdnURI = "https://127.0.0.1:1/cdn/";
  }

  std::shared_ptr<program> Record() {
    return std::static_pointer_cast<program>(NewProgram(kName, factory_, cfg_));
  }
  std::string Exe() const { return (dir_.path() / "install" / (std::string(kName) + ".exe")).string(); }
  std::string Cached(const std::string& sum) const { return localFileName(cfg_->downloadDir, kName, sum); }
  // Installs bytes as the executable (0700).
  void Install(const std::string& bytes) const {
    WriteText(Exe(), bytes);
    fs::permissions(Exe(), fs::perms::owner_all);
  }
  // Puts a verified release into the cache (0600).
  void Cache(const std::string& bytes) const {
    fs::create_directories(cfg_->downloadDir);
    WriteText(Cached(core::Md5Hex(bytes)), bytes);
    fs::permissions(Cached(core::Md5Hex(bytes)), fs::perms::owner_read | fs::perms::owner_write);
  }

  static constexpr const char* kName = "ks-test-agent";
  const std::string v1 = "release one\n", v2 = "release two, longer\n", v3 = "release three\n";
  const std::string sum1 = core::Md5Hex(v1), sum2 = core::Md5Hex(v2), sum3 = core::Md5Hex(v3);
  TempDir dir_;
  std::shared_ptr<TestConfig> cfg_ = std::make_shared<TestConfig>();
  std::shared_ptr<const checksum::HashFactory> factory_ = std::make_shared<checksum::md5Hash>();
};

}  // namespace ks::supervisor::program::testing
