#include <sys/wait.h>

#include <cstdlib>

#include "child.h"

namespace ks::app::testing {
namespace {

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

bool CanRunBehind() { return true; }

std::string LineText(std::string written) { return written; }

int RunChild(const std::string& program, const std::vector<std::string>& args, const std::string& outPath,
             const std::string& errPath) {
  std::string cmd = ShellQuote(program);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " </dev/null >" + ShellQuote(outPath) + " 2>" + ShellQuote(errPath);
  int status = std::system(cmd.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace ks::app::testing
