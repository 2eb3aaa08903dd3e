/*
 * Sends each message of level 4 or lower to standard error, newline included, in one fwrite call.
 */
#include "tethra/log_seam.h"

#include <cstdio>

namespace ks::tethra {

core::Hook<void(int, const std::string&)> logHook([](int level, const std::string& message) {
  if (level > kLevelInfo) return;
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
});

}  // namespace ks::tethra
