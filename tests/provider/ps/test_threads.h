// The number of threads this test program has now (Linux, where /proc lists them).
#pragma once

#include <filesystem>

namespace ks::provider::ps::testing {

inline int ThreadsOfThisProcess() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace ks::provider::ps::testing
