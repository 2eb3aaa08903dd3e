// The digester's entry points.
#include "core/digest/digest.h"

#include <memory>
#include <vector>

#include "core/digest/normaliser.h"

namespace ks::digest {

DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters) {
  using internal::Normaliser;
  using internal::Outcome;
  using internal::Pos;
  const std::string_view delims = delimiters.size() == 2 ? delimiters : std::string_view(defaultDelimiters);
  const char nv = delims.size() > 0 ? delims[0] : '=', ts = delims.size() > 1 ? delims[1] : ' ';
  DigestResult res;
  char* const base = query.data();
  // The statements of a ";"-chain: each one waits for the digest of the text after it.
  Normaliser first(base, static_cast<Pos>(query.size()), flags, false, 0, nv, ts, res.comments);
  std::vector<std::unique_ptr<Normaliser>> rest;
  Normaliser* last = &first;
  char* lastBase = base;
  while (last->Scan()) {
    char* restBase = lastBase + last->ChainRest();
    rest.push_back(std::make_unique<Normaliser>(restBase, last->cutLength() - last->ChainRest(), last->flags(), false,
                                                0, nv, ts, res.comments));
    last = rest.back().get();
    lastBase = restBase;
  }
  Outcome out;
  for (size_t k = rest.size(); k-- > 0;) out = rest[k]->Finish(k + 1 < rest.size() && out.len > 0);
  out = first.Finish(!rest.empty() && out.len > 0);
  res.tags = std::move(first.tags());
  for (auto& norm : rest) {
    std::vector<Tag>& t = norm->tags();
    res.tags.insert(res.tags.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
  }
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
DigestResult CustomDigest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters) {
  return Digest(query, flags | kCstar, delimiters);
}
}  // namespace cstar

}  // namespace ks::digest
