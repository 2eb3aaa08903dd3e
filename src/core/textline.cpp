/*
 * Text is escaped straight into the caller's buffer and, if it does not fit, escaped again into
 * less room so that a mark with the count of lost bytes can follow. The string versions build on
 * this, one call per line.
 */
#include "core/textline.h"

#include <algorithm>
#include <charconv>

#include "core/strconv.h"

namespace ks::core {
namespace {

constexpr std::string_view kCutHead = "... [", kCutTail = " bytes cut]";
// The longest mark: its head, 20 digits and its tail.
constexpr size_t kMaxMark = kCutHead.size() + 20 + kCutTail.size();
static_assert(kMaxMark + 1 <= kMinLineRoom);

}  // namespace

size_t PutLine(char* out, size_t room, std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t body = room - 1;  // the line end's byte kept
  Escaped e = EscapeUnprintable(out, body, text);
  if (e.taken < text.size()) {
    // With room 64, body is 63 and the mark may take 36, so 27 bytes remain: 100 plain letters end
    // in "... [73 bytes cut]".
    e = EscapeUnprintable(out, body - kMaxMark, text);
    char* at = out + e.written;
    at = std::copy(kCutHead.begin(), kCutHead.end(), at);
    at = std::to_chars(at, at + 20, text.size() - e.taken).ptr;
    at = std::copy(kCutTail.begin(), kCutTail.end(), at);
    e.written = static_cast<size_t>(at - out);
  }
  out[e.written] = '\n';
  return e.written + 1;
}

void AppendLine(std::string& out, std::string_view text, size_t bound) {
  const size_t at = out.size();
  // Grown to the full bound first so that PutLine writes in place, then shrunk to what it wrote.
  out.resize(at + bound);
  out.resize(at + PutLine(out.data() + at, bound, text));
}

void AppendLines(std::string& out, std::string_view text, size_t bound) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    AppendLine(out, text.substr(0, end), bound);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

}  // namespace ks::core
