/*
 * Turns the supervisor's configuration into what an agent is launched with: agentArgs rewrites the
 * configured file list for the agent and filters it by what is on disk, and agentEnv overlays
 * directories on the inherited environment.
 */
#include "supervisor/instance/launch_args.h"

#include <filesystem>
#include <system_error>

#include "core/strings.h"

namespace ks::supervisor::instance {

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // An empty pattern matches at every position without moving forward, so the loop below would
  // never end.
  if (from.empty()) return s;
  std::string out;
  size_t at = 0;
  // The search resumes after the match in s, not in out, so inserted text is never matched again:
  // "a" to "aa" turns "aba" into "aabaa".
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out += to;
  }
  out.append(s, at, std::string::npos);
  return out;
}

bool exists(const std::string& path) {
  // With the error code a failed query does not throw; a path that cannot be queried counts as
  // absent, while a directory counts as present.
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

std::vector<std::string> agentArgs(const Config& cfg, const std::string& defaultFiles, const std::string& agent,
                                   uint64_t host) {
  std::vector<std::string> args{"--host-id=" + std::to_string(host)};
  const std::string files = cfg.ConfigFiles();
  if (files == defaultFiles) return args;
  std::vector<std::string> kept;
  // Replacement runs on the whole text before the split, so directory names change too: with
  // AppName "sup" and agent "web", "/etc/sup/sup.yaml" becomes "/etc/web/web.yaml".
  for (const std::string& f : core::Split(replaceAll(files, cfg.AppName(), agent), ",")) {
    if (exists(f)) kept.push_back(f);
  }
  if (!kept.empty()) args.push_back("--config-file=" + core::Join(kept, ","));
  return args;
}

std::shared_ptr<env::Environ> agentEnv(const Config& cfg) {
  std::shared_ptr<env::Environ> e = env::ReadOsEnv();
  // Set after the read, so that the configured directories win over inherited values.
  e->Set("KS_LOCK_DIR", cfg.LockDir());
  e->Set("KS_LOG_DIR", cfg.LogDir());
  return e;
}

}  // namespace ks::supervisor::instance
