/*
 * Escapes arguments, joins them into a command line, and packs variables into a NUL-separated
 * UTF-16 block.
 */
#include "w32/cmdline.h"

#include "w32/utf16.h"

namespace ks::w32 {

std::string EscapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool needsBackslash = false;
  bool hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(s);
  if (!needsBackslash) return "\"" + std::string(s) + "\"";
  std::string out;
  if (hasSpace) out += '"';
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The backslashes before the quote are already written, so this doubles them and adds one
      // for the quote: a\"b becomes a\\\"b.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string MakeCmdLine(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    // Even an empty first argument leaves two quotes in out, so the separator is not lost.
    if (!out.empty()) out += ' ';
    out += EscapeArg(a);
  }
  return out;
}

std::u16string MakeEnvBlock(const std::vector<std::string>& vars) {
  std::u16string out;
  for (const std::string& v : vars) {
    std::u16string w = Utf8ToUtf16(v);
    // Going through c_str() drops whatever follows an embedded NUL.
    out.append(w.c_str());
    out.push_back(u'\0');
  }
  if (out.empty()) out.push_back(u'\0');
  out.push_back(u'\0');
  return out;
}

}  // namespace ks::w32
