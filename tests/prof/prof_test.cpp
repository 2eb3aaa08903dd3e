// The profilers against their own output (natively and under Wine): a CPU profile of a busy loop
// names the loop's function at the top (also under `go tool pprof -top` where go is installed),
// and a heap profile attributes to a function about the bytes it allocated, in use and after they
// are freed.
#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "prof/pprof_reader.h"
#include "prof/prof.h"

// Known functions at the top of the profiles: external, not inlined.
__attribute__((noinline)) double ProfTestBusyLoop(double seconds) {
  timespec start{}, now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  volatile double x = 1;
  for (;;) {
    // The clock is read seldom: under Wine a read of the thread's CPU time costs a system call.
    for (int i = 0; i < 20000000; i++) x = x * 1.0000001 + 0.5;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    if (static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 >= seconds) return x;
  }
}

constexpr int kBlocks = 256;
constexpr size_t kBlockSize = 40000;
char* volatile blocks[kBlocks];

__attribute__((noinline)) void ProfTestAllocate() {
  for (char* volatile& b : blocks) {
    b = new char[kBlockSize];
    b[0] = 1;
  }
}

__attribute__((noinline)) void ProfTestFree() {
  for (char* volatile& b : blocks) delete[] b;
}

namespace ks::prof {
namespace {

using testing::Read;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(CPUProfile, NamesTheBusyFunctionAtTheTop) {
  std::string out;
  ASSERT_FALSE(StartCPUProfile(&out));
  EXPECT_EQ(StartCPUProfile(&out).message(), "cpu profiling already in use");
  ProfTestBusyLoop(0.6);
  StopCPUProfile();
  StopCPUProfile();  // a second stop does nothing

  auto p = Read(out);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.sampleTypes, (std::vector<std::string>{"samples", "cpu"}));
  EXPECT_EQ(p.periodType, "cpu");
  EXPECT_EQ(p.period, 10000000);
  const int64_t all = p.Sum("samples", "");
  const int64_t busy = p.Sum("samples", "ProfTestBusyLoop", true);
  // 0.6 s of CPU at 100 Hz: about 60 samples, nearly all in the loop itself.
  EXPECT_GE(all, 30);
  EXPECT_GE(busy * 10, all * 8) << busy << " of " << all;
  // Callers are named too: the test body is on the loop's stack.
  EXPECT_GE(p.Sum("samples", "NamesTheBusyFunctionAtTheTop"), busy);
  EXPECT_FALSE(p.mappingFiles.empty());

  // A new profile starts empty.
  std::string again;
  ASSERT_FALSE(StartCPUProfile(&again));
  StopCPUProfile();
  EXPECT_EQ(Read(again).Sum("samples", "ProfTestBusyLoop"), 0);

  if (std::system("go version >/dev/null 2>&1") != 0) GTEST_SKIP() << "go is not installed: go tool pprof not run";
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/cpu.pb.gz";
  std::ofstream(file, std::ios::binary) << out;
  const std::string top = Shell("HOME=" + dir + " GOCACHE=" + dir + "/gocache PPROF_TMPDIR=" + dir +
                              " go tool pprof -top " + file + " 2>&1");
  const size_t header = top.find("flat%");
  ASSERT_NE(header, std::string::npos) << top;
  const size_t first = top.find('\n', header) + 1;
  const std::string line = top.substr(first, top.find('\n', first) - first);
  EXPECT_NE(line.find("ProfTestBusyLoop"), std::string::npos) << top;
}

TEST(HeapProfile, AttributesTheAllocatedBytesToTheirFunction) {
  const int64_t saved = HeapSampleRate();
  EXPECT_EQ(saved, 524288);
  SetHeapSampleRate(4096);
  ProfTestAllocate();
  std::string out;
  WriteHeapProfile(&out);
  ProfTestFree();
  std::string after;
  WriteHeapProfile(&after);
  SetHeapSampleRate(saved);

  auto p = Read(out);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.sampleTypes, (std::vector<std::string>{"alloc_objects", "alloc_space", "inuse_objects", "inuse_space"}));
  EXPECT_EQ(p.periodType, "space");
  EXPECT_EQ(p.period, 4096);
  const double total = kBlocks * kBlockSize;
  // The allocating function is the stack's leaf (the allocator's own frames are left out).
  const double inuse = static_cast<double>(p.Sum("inuse_space", "ProfTestAllocate", true));
  EXPECT_GT(inuse, total / 2);
  EXPECT_LT(inuse, total * 2);
  EXPECT_NEAR(static_cast<double>(p.Sum("inuse_objects", "ProfTestAllocate")), kBlocks, kBlocks / 2.0);

  // Freed: no longer in use, still allocated.
  auto q = Read(after);
  ASSERT_TRUE(q.ok);
  EXPECT_LT(static_cast<double>(q.Sum("inuse_space", "ProfTestAllocate")), total / 20);
  EXPECT_GE(static_cast<double>(q.Sum("alloc_space", "ProfTestAllocate")), inuse);
}

TEST(HeapProfile, NoSamplesAtRateZero) {
  const int64_t saved = HeapSampleRate();
  std::string before;
  WriteHeapProfile(&before);
  SetHeapSampleRate(0);
  ProfTestAllocate();
  ProfTestFree();
  SetHeapSampleRate(saved);
  std::string out;
  WriteHeapProfile(&out);
  EXPECT_EQ(Read(out).Sum("alloc_objects", "ProfTestAllocate"), Read(before).Sum("alloc_objects", "ProfTestAllocate"));
}

}  // namespace
}  // namespace ks::prof
