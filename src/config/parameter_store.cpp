/*
 * Collects the parameters under a comma-separated list of paths into one map, keyed by each name
 * relative to its path, fetching page after page through parameterStore_; an error on any page
 * discards everything gathered so far.
 */
#include "config/parameter_store.h"

#include "config/config.h"
#include "core/strings.h"

namespace ks::config {

core::Hook<std::shared_ptr<ParameterStore>()> NewParameterStore([] { return std::shared_ptr<ParameterStore>(); });

core::Result<std::map<std::string, std::string>> Config::readParameterStore(const std::string& prefixes) {
  std::map<std::string, std::string> out;
  if (prefixes.empty()) return {out, {}};
  for (auto path : core::Split(prefixes, ",")) {
    // With the slash part of the prefix, /app and /app/ both turn /app/db into the key db.
    if (!core::HasSuffix(path, "/")) path += "/";
    ParametersByPathRequest request{path, true, false, ""};
    for (;;) {
      auto [page, err] = parameterStore_->GetParametersByPath(request);
      if (err) return {{}, err};
      for (const auto& p : page.Parameters) {
        std::string key = core::HasPrefix(p.Name, path) ? p.Name.substr(path.size()) : p.Name;
        out.try_emplace(std::move(key), p.Value);  // the first value seen wins
      }
      if (page.NextToken.empty()) break;
      request.NextToken = page.NextToken;
    }
  }
  return {out, {}};
}

}  // namespace ks::config
