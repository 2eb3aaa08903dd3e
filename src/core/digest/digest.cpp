// The digester's entry points.
#include "core/digest/digest.h"

#include "core/digest/normaliser.h"

namespace ks::digest {

DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters, size_t maxTags) {
  using internal::Normaliser;
  using internal::Outcome;
  using internal::Pos;
  const std::string_view delims = delimiters.size() == 2 ? delimiters : std::string_view(defaultDelimiters);
  const char nv = delims.size() > 0 ? delims[0] : '=', ts = delims.size() > 1 ? delims[1] : ' ';
  char* const base = query.data();
  internal::Call call(base, static_cast<Pos>(query.size()));
  call.maxTags = maxTags;
  Normaliser first(base, static_cast<Pos>(query.size()), flags, false, 0, nv, ts, call);
  // The statements after the first of a ";"-chain: the first's digest ends in ";..." when one of
  // them has a digest of its own (a statement that itself ends in ";..." always has). Each is
  // scanned and finished before the next one starts: it writes only behind where it read, which is
  // before the next one's text, and no more than one of them is alive at a time.
  bool restNonEmpty = false;
  if (first.Scan()) {
    char* at = base + first.ChainRest();
    Pos n = first.cutLength() - first.ChainRest();
    SqlDigestFlags f = first.flags();
    for (;;) {
      if (Pos rest, cut; Normaliser::EmptyLink(at, n, f, call, rest, cut)) {
        at += rest;
        n = cut - rest;
        continue;
      }
      Normaliser next(at, n, f, false, 0, nv, ts, call);
      const bool more = next.Scan();
      if (next.Finish(false).len > 0) restNonEmpty = true;
      if (!more) break;
      // The texts asked about later lie before this statement or after it.
      if (call.Remembers()) call.Forget(at - base, at - base + next.ChainRest());
      at += next.ChainRest();
      n = next.cutLength() - next.ChainRest();
      f = next.flags();
    }
    // An empty cut marker empties every digest, the ";..." included.
    for (const std::string& m : digestCutMarkers)
      if (m.empty()) restNonEmpty = false;
  }
  Outcome out = first.Finish(restNonEmpty);
  DigestResult res;
  res.tags = std::move(call.tags);
  res.comments = std::move(call.comments);
  if (!res.comments.empty()) res.comments += "*/";
  Pos len = out.len;
  res.truncated = out.truncated;
  if (maxDigestLen > 0 && len > maxDigestLen && !(flags & kNoLengthLimits)) {
    len = maxDigestLen;
    res.truncated = true;
  }
  res.digest = std::string_view(base, static_cast<size_t>(len));
  res.verb = std::move(out.verb);
  return res;
}

namespace cstar {
DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters, size_t maxTags) {
  return Digest(query, flags | kCstar, delimiters, maxTags);
}
}  // namespace cstar

}  // namespace ks::digest
