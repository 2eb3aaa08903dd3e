// The profilers against their own output (natively and under Wine): a CPU profile of a busy loop
// names the loop's function at the top (also under `go tool pprof -top` where go is installed),
// and a heap profile attributes to a function about the bytes it allocated, in use and after they
// are freed, exactly so when every allocation is sampled: tens of thousands live at once, and
// from threads that allocate and free at once.
#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "prof/pprof_reader.h"
#include "prof/prof.h"

// Known functions at the top of the profiles: external, not inlined.

// Spins until *stop; sets *reached once the thread has used `seconds` of CPU. The profile is
// stopped while the loop still spins, so the sampler's last look finds the thread in it.
__attribute__((noinline)) double ProfTestBusyLoop(double seconds, std::atomic<bool>* reached,
                                                  const std::atomic<bool>* stop) {
  timespec start{}, now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  volatile double x = 1;
  while (!stop->load()) {
    // The clock is read seldom: under Wine a read of the thread's CPU time costs a system call.
    for (int i = 0; i < 20000000; i++) x = x * 1.0000001 + 0.5;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    if (static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 >= seconds) {
      reached->store(true);
    }
  }
  return x;
}

__attribute__((noinline)) void ProfTestBusyCaller(double seconds, std::atomic<bool>* reached,
                                                  const std::atomic<bool>* stop) {
  volatile double kept = ProfTestBusyLoop(seconds, reached, stop);  // used after the call: no tail call
  (void)kept;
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

constexpr int kMany = 30000;
char* many[kMany];

__attribute__((noinline)) void ProfTestHoldMany() {
  for (char*& b : many) b = new char[64];
}

// Each round holds `live` blocks, then frees them (the addresses come round again).
__attribute__((noinline)) void ProfTestChurn(int rounds, int live) {
  char* held[256];
  for (int r = 0; r < rounds; r++) {
    for (int i = 0; i < live; i++) held[i] = new char[48 + (i % 5) * 16];
    for (int i = 0; i < live; i++) delete[] held[i];
  }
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
  std::atomic<bool> reached{false}, stop{false};
  std::thread spinner(ProfTestBusyCaller, 0.6, &reached, &stop);
  while (!reached.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  StopCPUProfile();
  StopCPUProfile();  // a second stop does nothing
  stop.store(true);
  spinner.join();

  auto p = Read(out);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.sampleTypes, (std::vector<std::string>{"samples", "cpu"}));
  EXPECT_EQ(p.periodType, "cpu");
  EXPECT_EQ(p.period, 10000000);
  // 0.6 s of CPU, nearly all in the loop itself. The weights are the CPU time each stack used:
  // a sampler that a busy machine wakes late takes fewer samples, each weighing more.
  const int64_t all = p.Sum("cpu", "");
  const int64_t busyCpu = p.Sum("cpu", "ProfTestBusyLoop", true);
  EXPECT_GE(all, 300000000);
  EXPECT_GE(busyCpu * 10, all * 8) << busyCpu << " of " << all;
  const int64_t busy = p.Sum("samples", "ProfTestBusyLoop", true);
  EXPECT_GT(busy, 0);
  // Callers are named too: the loop's caller is on its stack.
  EXPECT_GE(p.Sum("samples", "ProfTestBusyCaller"), busy);
  EXPECT_FALSE(p.mappingFiles.empty());

  // A new profile starts empty.
  std::string again;
  ASSERT_FALSE(StartCPUProfile(&again));
  StopCPUProfile();
  EXPECT_EQ(Read(again).Sum("samples", "ProfTestBusyLoop"), 0);

  if (std::system("go version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "go is not installed for this platform (under Wine: no Windows go): go tool pprof not run";
  }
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

// At rate 1 every allocation is sampled and stands for one object: the counts are exact.
TEST(HeapProfile, FollowsEveryLiveSampleAndItsFree) {
  const int64_t saved = HeapSampleRate();
  SetHeapSampleRate(1);
  ProfTestHoldMany();
  std::string held;
  WriteHeapProfile(&held);
  for (char* b : many) delete[] b;
  std::string freed;
  WriteHeapProfile(&freed);
  SetHeapSampleRate(saved);

  auto p = Read(held);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.Sum("inuse_objects", "ProfTestHoldMany", true), kMany);
  EXPECT_EQ(p.Sum("inuse_space", "ProfTestHoldMany", true), kMany * 64);
  auto q = Read(freed);
  ASSERT_TRUE(q.ok);
  EXPECT_EQ(q.Sum("inuse_objects", "ProfTestHoldMany", true), 0);
  EXPECT_EQ(q.Sum("alloc_objects", "ProfTestHoldMany", true), kMany);
}

TEST(HeapProfile, CountsThreadsThatAllocateAndFreeAtOnce) {
  const int64_t saved = HeapSampleRate();
  std::string before;
  WriteHeapProfile(&before);
  SetHeapSampleRate(1);
  constexpr int kThreads = 4, kRounds = 300, kLive = 200;
  std::string during;
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) threads.emplace_back([] { ProfTestChurn(kRounds, kLive); });
    WriteHeapProfile(&during);  // while they run
    for (auto& t : threads) t.join();
  }
  std::string after;
  WriteHeapProfile(&after);
  SetHeapSampleRate(saved);

  ASSERT_TRUE(Read(during).ok);
  auto p = Read(after);
  ASSERT_TRUE(p.ok);
  const int64_t earlier = Read(before).Sum("alloc_objects", "ProfTestChurn", true);
  EXPECT_EQ(p.Sum("alloc_objects", "ProfTestChurn", true) - earlier, int64_t{kThreads} * kRounds * kLive);
  EXPECT_EQ(p.Sum("inuse_objects", "ProfTestChurn", true), 0);
  EXPECT_EQ(p.Sum("inuse_space", "ProfTestChurn", true), 0);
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
