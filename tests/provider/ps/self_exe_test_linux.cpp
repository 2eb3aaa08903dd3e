/*
 * Resolves the running test program's own path through /proc.
 */
#include <unistd.h>

#include "child.h"

namespace ks::provider::ps::testing {

std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no terminating zero, so n sets the length; failure gives an empty string.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace ks::provider::ps::testing
