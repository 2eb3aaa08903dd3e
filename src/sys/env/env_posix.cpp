// This process's environment on POSIX systems; keys compare exactly.
#include <unistd.h>

#include "sys/env/env.h"

extern char** environ;

namespace ks::env::platform {

const bool kKeysFoldCase = false;

std::vector<std::string> OsEnviron() {
  std::vector<std::string> out;
  for (char** p = ::environ; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

}  // namespace ks::env::platform
