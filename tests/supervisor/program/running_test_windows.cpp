// The replacement of an executable while it runs, on Windows: this test program, copied into the
// install directory and started again with KS_STORE_CHILD=sleep, is the running release.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "provider/ps/process.h"
#include "supervisor/program/support.h"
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

TEST_F(Running, TheRunningExecutableIsReplacedWhileItRuns) {
  fs::copy_file(SelfExe(), Exe());
  auto p = Record();
  ASSERT_FALSE(p->Sum().empty());
  auto [child, err] = provider::ps::StartProcess(Exe(), {Exe()},
                                                 provider::ps::ProcAttr{.Env = env::ReadEnv({"KS_STORE_CHILD=sleep"})});
  ASSERT_FALSE(err) << err.message();
  struct Reaper {
    std::shared_ptr<provider::ps::Process> p;
    ~Reaper() {
      p->Kill(provider::ps::kSigKill);
      p->Wait();
    }
  } reaper{child};
  ASSERT_TRUE(child->IsAlive());

  Cache(v2);
  auto [told, serr] = p->SetRelease("2.0.0", sum2, "a/2", nullptr);
  ASSERT_FALSE(serr) << serr.message();
  EXPECT_EQ(ReadText(Exe()), v2);
  EXPECT_EQ(p->Sum(), sum2);
  EXPECT_TRUE(child->IsAlive()) << "the old release runs on";
}

}  // namespace
}  // namespace ks::supervisor::program::testing
