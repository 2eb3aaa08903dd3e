// The digester's fuzz target. The first four bytes of an input choose the call: bits 0 to 18 are
// the flags, bit 29 the ":," delimiters, bit 30 short length limits (maxQueryLen from bits 20
// to 27, maxDigestLen from the fifth byte) and bit 31 the package settings (strip expressions,
// identifier prefixes, cut markers and contains patterns), with bit 28 an insert expression
// without a bound on its reach that sees nothing after its match. The rest is the statement.
//
// Besides the sanitizers' checks, the digester is built with its write-behind-read check and with
// each strip expression's answer checked against matching its text in full (every answer, for a
// call on up to 64 KiB: the searches' budget has room for them all), and each digest must lie at
// the front of the buffer, be no longer than the statement and have a verb made of a-z and "_".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/digest/digest.h"

namespace {

using namespace ks::digest;

struct Settings {
  std::shared_ptr<const Regexp> a = Regexp::Compile("(?i)from\\s+t").value;
  std::shared_ptr<const Regexp> b = Regexp::Compile("^(select|update|insert)").value;
  std::shared_ptr<const Regexp> c = Regexp::Compile("where|into t\\b").value;
  std::shared_ptr<const Regexp> d = Regexp::Compile("=\\?; [dsu]|\\bin \\(\\?\\)").value;
  std::shared_ptr<const Regexp> e = Regexp::Compile("(?s)into.*\\?").value;
};

void Install(bool on, bool unboundedInsert) {
  static const Settings s;
  stripSelectRegexp = on ? s.a : nullptr;
  stripTablesRegexp = on ? s.b : nullptr;
  stripWhereCondRegexp = on ? s.d : nullptr;
  stripUpdateRegexp = on ? s.b : nullptr;
  stripInsertRegexp = on ? (unboundedInsert ? s.e : s.c) : nullptr;
  identifierPrefixes = on ? std::vector<std::string>{"tmp_", "x"} : std::vector<std::string>{};
  digestCutMarkers = on ? std::vector<std::string>{" limit ", "in (?"} : std::vector<std::string>{};
  containsPatterns = on ? std::vector<std::string>{"/*s*/"} : std::vector<std::string>{};
  containsFlags = on ? kStripSelectColumns | kStripWhereConditionsAlways : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t word;
  std::memcpy(&word, data, 4);
  Install((word & 0x80000000u) != 0, (word & 0x10000000u) != 0);
  if (word & 0x40000000u) {
    maxQueryLen = (word >> 20) & 0xff;
    maxDigestLen = data[4] % 64 == 0 ? -1 : data[4];
  } else {
    maxQueryLen = 2147483583;
    maxDigestLen = -1;
  }
  std::vector<char> buf(data + 4, data + size);
  const size_t n = buf.size();
  DigestResult r = Digest(std::span<char>(buf), word & 0x7ffff, (word & 0x20000000u) ? ":," : "");
  if (r.digest.size() > n || (n > 0 && r.digest.data() != buf.data())) std::abort();
  for (char c : r.verb)
    if (!((c >= 'a' && c <= 'z') || c == '_')) std::abort();
  return 0;
}
