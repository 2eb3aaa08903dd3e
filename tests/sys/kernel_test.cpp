/*
 * Parses release texts into comparable versions, judges the current release against a minimum, and
 * checks that ForkGuard admits one thread at a time. SetRelease replaces the release that Release
 * and Supported read, and that state outlives the test that set it, so a test must set what it
 * needs before it asks.
 */
#include "sys/kernel/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ks::kernel {
namespace {

TEST(Version, ParsedAndJudgedAgainstWindows7) {
  const version win7 = newVersion("6.1.7600");
  struct Case {
    const char* text;
    const char* want;
    bool supported;
  } cases[] = {
      {"6.1.7600", "6.1.7600", true}, {"6.1.7601", "6.1.7601", true},     {"6.1", "6.1", false},
      {"6.0.6002", "6.0.6002", false}, {"6.2.0", "6.2", true},            {"10.0.17763", "10.0.17763", true},
      {"6.1.7600.0", "6.1.7600", true}, {"6.1.", "6.1", false},           {"6.1.7600-x", "6.1.7600", true},
      {"6..1", "", false},             {"Windows 10", "", false},         {"0.0", "", false},
      {"", "", false},                 {".6.1", "", false},               {"99999999999999999999.1", "", false},
  };
  // Parsing keeps the leading numbers and drops trailing zeros: 6.2.0 becomes 6.2, and 6.1.7600-x
  // stops at the dash. Text with no usable leading number, or one too large for 64 bits, gives an
  // empty version, which is older than 6.1.7600 and so unsupported.
  for (const Case& c : cases) {
    const version v = newVersion(c.text);
    EXPECT_EQ(v.String(), c.want) << c.text;
    EXPECT_EQ(!v.OlderThan(win7), c.supported) << c.text;
  }
}

TEST(Version, OlderThan) {
  auto older = [](const char* a, const char* b) { return newVersion(a).OlderThan(newVersion(b)); };
  EXPECT_TRUE(older("6.1", "6.1.1"));
  EXPECT_FALSE(older("6.1.1", "6.1"));
  EXPECT_FALSE(older("6.1", "6.1.0")) << "equal versions are not older";
  // Parts compare as numbers; as text, 9 would sort after 10.
  EXPECT_TRUE(older("9.9", "10"));
  // The two largest unsigned 64-bit values differ by one, so a signed or floating-point comparison
  // would get this wrong.
  EXPECT_FALSE(older("18446744073709551615", "18446744073709551614"));
  EXPECT_TRUE(older("", "0.0.1"));
}

TEST(Release, SupportedOnThisPlatformFromTheRealRelease) {
  EXPECT_FALSE(newVersion("6.1.0-18-amd64").OlderThan(newVersion("3.10"))) << "Debian 12's kernel";
  SetRelease("1");
  EXPECT_FALSE(Supported());
  EXPECT_EQ(Release().String(), "1");
  // The added zero and the suffix both vanish in parsing, leaving exactly the minimum, which
  // counts as supported.
  SetRelease(MinimumRelease().String() + ".0-rc1");
  EXPECT_TRUE(Supported());
  EXPECT_EQ(Release(), MinimumRelease());
  SetRelease("not a release");
  EXPECT_FALSE(Supported());
  EXPECT_EQ(Release(), version());
}

TEST(ForkLock, RealBeforeAndAfterSetRelease) {
  std::atomic<int> inside{0}, overlaps{0};
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      ForkGuard guard;
      // A previous count other than 0 means another thread is already inside the guard. The yield
      // then gives the others a chance to enter while this one still holds it.
      if (inside.fetch_add(1) != 0) ++overlaps;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0) << "round " << round;
    // The second round repeats the contention under a changed release, so the lock must hold on
    // both sides of the switch.
    SetRelease("10.0.19045");
  }
}

}  // namespace
}  // namespace ks::kernel
