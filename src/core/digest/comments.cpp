// Block comments: their name/value tags and the collected comment text.
#include <cstring>

#include "core/digest/scan.h"

namespace ks::digest::internal {
namespace {

void Collect(std::string& collector, const char* body, Pos n) {
  if (collector.empty()) collector = "/* ";
  collector.append(body, n);
  if (collector.back() != ' ') collector += ' ';
}

// Word-plus mode: the leading run of word bytes (":" and "=" count as "_"), cut before a
// trailing number or hex run; "" for a value that starts as a number, hash or identifier.
std::string WordPlus(std::string v) {
  const Pos len = static_cast<Pos>(v.size());
  Pos n = 0, firstDigit = -1, hexStart = -1;
  for (; n < len; n++) {
    unsigned char c = v[n];
    if (IsUpper(c)) c = Lower(c);
    else if (c == ':' || c == '=') c = '_';
    else if (!IsWord(c)) break;
    v[n] = static_cast<char>(c);
    // An underscore does not break a hex run: in "job_beef7" the run starts at the "b" of "job",
    // which gives "jo_".
    if (c == '_') continue;
    if (IsDigit(c) && firstDigit < 0) firstDigit = n;
    if (IsDigit(c) || (c >= 'a' && c <= 'f')) {
      if (hexStart < 0) hexStart = n;
    } else {
      hexStart = -1;
    }
  }
  // The length test uses the whole value, not just the leading run: "face" gives "", while "add"
  // is kept.
  if (n == 0 || firstDigit == 0 || (hexStart == 0 && len >= 4)) return "";
  Pos cut;
  if (firstDigit < 0) {
    // Without a digit, only a final run of four or more hex letters is cut: "userdeadbeef" gives
    // "user_", but "trade" stays whole.
    cut = (hexStart > 0 && n - hexStart >= 4) ? hexStart : n;
  } else {
    cut = (hexStart > 0 && hexStart < firstDigit) ? hexStart : firstDigit;
  }
  if (cut == len) return v;
  // The cut is at least 1 here, so the byte before it exists. An underscore already there is not
  // doubled: "app_12" gives "app_", and "host12" gives "host_".
  if (v[cut - 1] == '_') return v.substr(0, cut);
  v[cut] = '_';
  return v.substr(0, cut + 1);
}

}  // namespace

std::string DigestValue(std::string_view v, bool wordPlus) {
  if (wordPlus) return WordPlus(std::string(v));
  std::string out;
  out.reserve(v.size());
  // Leading other bytes are dropped and later runs fold to one underscore, even at the end: "Web
  // App!" gives "web_app_".
  for (unsigned char c : v) {
    if (IsLower(c) || IsDigit(c) || c == '_') out += static_cast<char>(c);
    else if (IsUpper(c)) out += static_cast<char>(Lower(c));
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  return out;
}

CommentScan SkipDashStarComment(const char* s, Pos n, std::vector<Tag>& tags, size_t maxTags, char nvSep, char tagSep,
                                SqlDigestFlags flags, std::string& collector) {
  std::string_view text(s, n);
  size_t close = n > 2 ? text.find("*/", 2) : std::string_view::npos;
  const bool collect = (flags & kCollectComments) != 0;
  if (close == std::string_view::npos) {
    if (collect && n > 2) Collect(collector, s + 2, n - 2);
    return {n, false};
  }
  const Pos bodyEnd = static_cast<Pos>(close), b = bodyEnd - 2;
  if (collect && b > 0) Collect(collector, s + 2, b);
  if (b >= 3) {
    // One trailing space is left out, or with a tag separator such as "," the last value would end
    // in "_".
    const Pos areaEnd = IsSpace(s[bodyEnd - 1]) ? bodyEnd - 1 : bodyEnd;
    Pos p = 2;
    while (p < areaEnd && tags.size() < maxTags) {
      const void* hit = std::memchr(s + p, nvSep, static_cast<size_t>(areaEnd - p));
      if (hit == nullptr) break;
      const Pos sep = static_cast<const char*>(hit) - s;
      // A separator right where the scan resumes ends the tag search, whereas one after some other
      // non-word byte is merely skipped.
      if (sep == p) break;
      Pos nameStart = sep;
      while (nameStart > p && IsWord(s[nameStart - 1])) nameStart--;
      if (nameStart == sep) {
        p = sep + 1;
        continue;
      }
      if (sep + 1 < areaEnd && s[sep + 1] == nvSep) {
        p = sep + 2;
        continue;
      }
      const Pos vStart = sep + 1;
      const void* vHit = vStart < areaEnd ? std::memchr(s + vStart, tagSep, static_cast<size_t>(areaEnd - vStart)) : nullptr;
      const Pos vEnd = vHit ? static_cast<const char*>(vHit) - s : areaEnd;
      // Without a further tag separator this lands past the area and ends the loop.
      p = vEnd + 1;
      if (vEnd == vStart) continue;
      std::string name = DigestValue(std::string_view(s + nameStart, sep - nameStart), (flags & kTagNamesWordPlus) != 0);
      // Ignored names are compared in their normalised form.
      if (name.empty() || ignoredTags.Contains(name)) continue;
      std::string value = DigestValue(std::string_view(s + vStart, vEnd - vStart), (flags & kTagValuesWordPlus) != 0);
      if (!value.empty()) tags.push_back(Tag{std::move(name), std::move(value)});
    }
  }
  Pos end = bodyEnd + 2;
  Pos ws = SkipWhitespace(s + end, n - end);
  return {end + ws, ws > 0};
}

}  // namespace ks::digest::internal
