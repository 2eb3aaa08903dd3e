// Open-file limits on Linux: RLIMIT_NOFILE, bounded by the kernel's fs.nr_open.
#include <sys/resource.h>

#include <fstream>

#include "sys/limits.h"

namespace ks::sys {

namespace {

OpenFileLimit current() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return {};
  return {static_cast<uint64_t>(r.rlim_cur), static_cast<uint64_t>(r.rlim_max)};
}

}  // namespace

core::Hook<OpenFileLimit()> GetOpenFileLimit(current);

OpenFileLimit RaiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return {};
  rlim_t want = r.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses a soft limit above fs.nr_open.
    uint64_t most = 0;
    std::ifstream in("/proc/sys/fs/nr_open");
    if (!(in >> most) || most == 0) return current();
    want = static_cast<rlim_t>(most);
  }
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  return current();
}

}  // namespace ks::sys
