#include "discover/drivers/cstar/jar_match.h"

#include <cstddef>

namespace ks::discover::cstar {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Whether text at `at` starts: digits, then groups of "." digits [a-z] (at least minGroups), then
// `tail`. The scan is deterministic: a group's digits can only end at a non-digit, and its letter
// can never be followed by anything but "." or the tail's first byte, so no choice needs undoing.
bool VersionThenTail(std::string_view text, size_t at, int minGroups, std::string_view tail) {
  size_t i = at;
  const size_t start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  if (i == start) return false;
  for (int groups = 0;; ++groups) {
    if (groups >= minGroups && text.substr(i, tail.size()) == tail) return true;
    if (i + 1 >= text.size() || text[i] != '.' || !IsDigit(text[i + 1])) return false;
    i += 1;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i < text.size() && IsLower(text[i])) ++i;
  }
}

// Each occurrence of the prefix is a candidate; a candidate's scan stays within digits, dots and
// letters, so it never crosses the next occurrence (which starts with "/"): linear in the text.
bool Find(std::string_view text, std::string_view prefix, int minGroups, std::string_view tail) {
  for (size_t pos = text.find(prefix); pos != std::string_view::npos; pos = text.find(prefix, pos + 1)) {
    if (VersionThenTail(text, pos + prefix.size(), minGroups, tail)) return true;
  }
  return false;
}

}  // namespace

bool HasCassandraJar(std::string_view text) { return Find(text, "/apache-cassandra-", 0, ".jar"); }

bool HasJolokiaJar(std::string_view text) { return Find(text, "/jolokia-jvm-", 1, "-agent.jar"); }

}  // namespace ks::discover::cstar
