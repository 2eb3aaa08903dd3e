// Reading the shared credentials and config files.
#include "aws/profile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fmt.h"
#include "core/strings.h"

namespace ks::aws {
namespace {

// The file's text; "" and no error when it does not exist.
core::Result<std::string> ReadIfExists(const std::string& path) {
  // Under gives an empty path when there is no home directory, which then counts as a missing
  // file.
  if (path.empty()) return {"", {}};
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {"", {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", core::Errorf("open %s: cannot be read", path)};
  std::ostringstream ss;
  // An empty file sets the fail bit on ss and not on in, so it still comes back as "" without an
  // error.
  ss << in.rdbuf();
  if (in.bad()) return {"", core::Errorf("read %s: failed", path)};
  return {ss.str(), {}};
}

// Without a home directory the result must stay empty, or the path would become ".aws/..."
// relative to the working directory.
std::string Under(const std::string& home, const char* name) {
  if (home.empty()) return "";
  return (std::filesystem::path(home) / ".aws" / name).string();
}

}  // namespace

// getenv gives null for an unset variable, which a std::string cannot be built from. Unset and
// empty look the same to callers.
std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string HomeDir(const Env& env) {
  std::string home = env("HOME");
  return home.empty() ? env("USERPROFILE") : home;
}

std::map<std::string, std::map<std::string, std::string>> ParseIni(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  // Points into out; map nodes stay in place as sections are added. It is null until the first
  // header, and keys met while it is null are dropped.
  std::map<std::string, std::string>* section = nullptr;
  for (auto& raw : core::Split(text, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Must be noted before the trim, which removes the evidence.
    bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    line = core::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        // After a header without "]", the keys below it are skipped until the next good header, so
        // they don't land in the previous section.
        section = nullptr;
        continue;
      }
      // A section that appears twice is merged into one, and the later value of a repeated key
      // wins.
      section = &out[std::string(core::TrimSpace(line.substr(1, close - 1)))];
      continue;
    }
    if (indented || !section) continue;
    // Splits at the first "=", so a value may contain more of them: "key = ab=c" gives "ab=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = core::ToLower(core::TrimSpace(line.substr(0, eq)));
    (*section)[key] = std::string(core::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

core::Result<Profile> LoadProfile(const Env& env) {
  Profile p;
  p.Name = env("AWS_PROFILE");
  if (p.Name.empty()) p.Name = env("AWS_DEFAULT_PROFILE");
  p.Explicit = !p.Name.empty();
  if (p.Name.empty()) p.Name = "default";
  std::string home = HomeDir(env);
  p.CredentialsFile = env("AWS_SHARED_CREDENTIALS_FILE");
  if (p.CredentialsFile.empty()) p.CredentialsFile = Under(home, "credentials");
  p.ConfigFile = env("AWS_CONFIG_FILE");
  if (p.ConfigFile.empty()) p.ConfigFile = Under(home, "config");

  auto [creds_text, cerr] = ReadIfExists(p.CredentialsFile);
  if (cerr) return {{}, cerr};
  auto [config_text, ferr] = ReadIfExists(p.ConfigFile);
  if (ferr) return {{}, ferr};

  auto creds = ParseIni(creds_text);
  if (auto it = creds.find(p.Name); it != creds.end()) {
    p.Found = true;
    p.Values = it->second;
  }
  auto config = ParseIni(config_text);
  // For "dev" this looks up "profile dev" and skips the empty second name. For "default" it tries
  // "profile default" and then "default"; as emplace keeps existing keys, the first of these wins
  // where both have a key.
  for (const std::string& name : {"profile " + p.Name, p.Name == "default" ? std::string("default") : std::string()}) {
    if (name.empty()) continue;
    auto it = config.find(name);
    if (it == config.end()) continue;
    p.Found = true;
    for (const auto& [k, v] : it->second) p.Values.emplace(k, v);  // the credentials file wins
  }
  // A missing default profile is no error: it is returned with Found false and no values.
  if (p.Explicit && !p.Found) return {{}, core::Errorf("failed to get shared config profile, %s", p.Name)};
  return {p, {}};
}

}  // namespace ks::aws
