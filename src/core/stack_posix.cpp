/*
 * Renders the calling thread's stack as text, one indented line a frame, for at most 64 frames.
 * Each line is the C library's symbol text, with a C++ name in it replaced by its demangled form
 * where that succeeds.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/panic.h"

namespace ks::core {

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The array and its strings are one malloc block, so one free releases both.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x12) [0x...]": demangle the name between '(' and '+'.
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      std::string mangled = line.substr(open + 1, plus - open - 1);
      std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && name) line = line.substr(0, open + 1) + name.get() + line.substr(plus);
    }
    out += "    " + line + "\n";
  }
  return out;
}

}  // namespace ks::core
