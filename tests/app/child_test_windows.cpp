#include <cstdlib>

#include "child.h"

namespace ks::app::testing {
namespace {

// A path of the build tree as the command interpreter takes it: under Wine the build's Unix paths
// are reached through the drive that maps the root.
std::string NativePath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

bool CanRunBehind() { return false; }

std::string LineText(std::string written) {
  std::string out;
  out.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\r' && i + 1 < written.size() && written[i + 1] == '\n') continue;
    out += written[i];
  }
  return out;
}

int RunChild(const std::string& program, const std::vector<std::string>& args, const std::string& outPath,
             const std::string& errPath) {
  std::string cmd = Quote(NativePath(program));
  for (const auto& a : args) cmd += " " + Quote(a);
  cmd += " <NUL >" + Quote(NativePath(outPath)) + " 2>" + Quote(NativePath(errPath));
  // The interpreter drops the outermost pair of quotes of a line that begins with one.
  return std::system(Quote(cmd).c_str());
}

}  // namespace ks::app::testing
