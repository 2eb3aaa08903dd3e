// The replacement of an executable while it runs, on Windows: this test program, copied into the
// install directory and started again with KS_STORE_CHILD=sleep, is the running release.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "provider/ps/process.h"
#include "supervisor/program/support.h"
#include "supervisor/program/update_record.h"
#include "w32/utf16.h"

namespace ks::supervisor::program::testing {
namespace {

// Runs before the tests: a child never gets to them.
const bool kIsChild = [] {
  const char* mode = std::getenv("KS_STORE_CHILD");
  if (mode != nullptr && std::string(mode) == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  }
  return false;
}();

std::string SelfExe() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return w32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(buf), n);
}

using Running = StoreTest;

// This program started again from exe as the running release; killed at the end of the scope.
struct Sleeper {
  explicit Sleeper(const std::string& exe) {
    auto [p, e] =
        provider::ps::StartProcess(exe, {exe}, provider::ps::ProcAttr{.Env = env::ReadEnv({"KS_STORE_CHILD=sleep"})});
    child = p;
    err = e;
  }
  ~Sleeper() {
    if (!child) return;
    child->Kill(provider::ps::kSigKill);
    child->Wait();
  }
  std::shared_ptr<provider::ps::Process> child;
  core::Error err;
};

TEST_F(Running, TheRunningExecutableIsReplacedWhileItRuns) {
  fs::copy_file(SelfExe(), Exe());
  auto p = Record();
  ASSERT_FALSE(p->Sum().empty());
  Sleeper sleeper(Exe());
  ASSERT_FALSE(sleeper.err) << sleeper.err.message();
  const std::shared_ptr<provider::ps::Process>& child = sleeper.child;
  ASSERT_TRUE(child->IsAlive());

  Cache(v2);
  auto [told, serr] = p->SetRelease("2.0.0", sum2, "a/2", nullptr);
  ASSERT_FALSE(serr) << serr.message();
  EXPECT_EQ(ReadText(Exe()), v2);
  EXPECT_EQ(p->Sum(), sum2);
  EXPECT_TRUE(child->IsAlive()) << "the old release runs on";
}

// The release before a committed update still runs from its backup, which Windows keeps from
// being removed: the record stays (at the commit and at a start), nothing calls it an interrupted
// install, and the backup goes with the record once the old release has ended.
TEST_F(Running, ACommittedUpdatesBackupInUseGoesOnceItIsFree) {
  fs::copy_file(SelfExe(), Exe());
  Sleeper sleeper(Exe());
  ASSERT_FALSE(sleeper.err) << sleeper.err.message();
  const std::shared_ptr<provider::ps::Process>& child = sleeper.child;
  auto p = Record();
  const std::string old = p->Sum();
  Cache(v2);
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {true, {{kName, sum2}}}));
  LogLines log;
  ASSERT_FALSE(p->SetRelease("2.0.0", sum2, "a/2", nullptr).err);
  ASSERT_TRUE(fs::exists(Exe() + ".bak")) << "removed while its image runs";
  EXPECT_FALSE(RemoveCommittedBackups(*cfg_));
  EXPECT_FALSE(FinishInterruptedUpdate(*cfg_, *factory_, {kName}).cached.size());
  EXPECT_TRUE(FinishInterruptedUpdate(*cfg_, *factory_, {kName}).backupsLeft);
  EXPECT_EQ(Record()->Sum(), sum2);
  EXPECT_TRUE(fs::exists(Exe() + ".bak"));
  EXPECT_TRUE(fs::exists(UpdateRecordPath(cfg_->installDir)));

  child->Kill(provider::ps::kSigKill);
  child->Wait();
  sleeper.child.reset();
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = RemoveCommittedBackups(*cfg_)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{std::string(kName) + ".exe"});
  EXPECT_FALSE(log.Has("interrupted install")) << log.text();
  EXPECT_NE(old, sum2);
}

}  // namespace
}  // namespace ks::supervisor::program::testing
