/*
 * Builds environments from "key=value" texts as a map whose ordering decides which spellings are
 * one variable. readOs goes through the ReadEnv hook instead of calling read, so a replaced
 * ReadEnv also serves ReadOsEnv.
 */
#include "sys/env/env.h"

#include "core/strings.h"

namespace ks::env {

namespace {

struct KeyLess {
  bool operator()(const std::string& a, const std::string& b) const {
    if (!platform::kKeysFoldCase) return a < b;
    return core::ToLower(a) < core::ToLower(b);
  }
};

// The one implementation (environ: a macro on Windows).
class MapEnviron final : public Environ {
 public:
  std::vector<std::string> Strings() const override {
    std::vector<std::string> out;
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.push_back(k + "=" + v);
    return out;
  }

  std::string Get(const std::string& key) const override {
    auto it = m.find(key);
    return it == m.end() ? "" : it->second;
  }

  // A key that matches an existing one only in letter case (Windows) keeps the existing spelling.
  void Set(const std::string& key, const std::string& value) override { m[key] = value; }

  // Where keys fold, vars can still hold both PATH and Path; PATH sorts first, so the value of
  // Path stays.
  void SetMultiple(const std::map<std::string, std::string>& vars) override {
    for (const auto& [k, v] : vars) Set(k, v);
  }

  std::map<std::string, std::string, KeyLess> m;
};

std::shared_ptr<Environ> read(const std::vector<std::string>& texts) {
  auto e = std::make_shared<MapEnviron>();
  for (const std::string& t : texts) {
    size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // "A=b=c" gives A the value "b=c"; "A=" stores an empty value, which Get reports like an
    // absent key.
    e->Set(t.substr(0, eq), t.substr(eq + 1));
  }
  return e;
}

std::shared_ptr<Environ> readOs() { return ReadEnv(platform::OsEnviron()); }

}  // namespace

core::Hook<std::shared_ptr<Environ>(const std::vector<std::string>&)> ReadEnv(read);
core::Hook<std::shared_ptr<Environ>()> ReadOsEnv(readOs);

}  // namespace ks::env
