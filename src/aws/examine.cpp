// The credential diagnostics line.
#include "aws/examine.h"

#include <filesystem>

#include "core/fmt.h"

namespace ks::aws {
namespace {

// Only a status that says the file does not exist counts as missing.
bool Missing(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return st.type() == std::filesystem::file_type::not_found;
}

std::string Join(const std::string& dir) { return (std::filesystem::path(dir) / ".aws" / "credentials").string(); }

}  // namespace

// Builds the line in two parts: first the state of the key variables, then the credentials file
// that would be used, joined with "; ". An empty variable counts as unset throughout.
std::string ExamineEnvVars(const Env& env) {
  std::string keys;
  // Either spelling of each name will do, and the spellings may be mixed: AWS_ACCESS_KEY_ID with
  // AWS_SECRET_KEY still reads "AWS_*_KEY set".
  if (env("AWS_ACCESS_KEY_ID").empty() && env("AWS_ACCESS_KEY").empty()) {
    keys = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (!env("AWS_SECRET_ACCESS_KEY").empty() || !env("AWS_SECRET_KEY").empty()) {
    keys = "AWS_*_KEY set";
  } else {
    keys = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  }
  if (std::string file = env("AWS_SHARED_CREDENTIALS_FILE"); !file.empty()) {
    if (Missing(file)) return core::Sprintf("%s; AWS_SHARED_CREDENTIALS_FILE %s does not exist", keys, file);
    return core::Sprintf("%s; using AWS_SHARED_CREDENTIALS_FILE = %s", keys, file);
  }
  // The first of the two that is set decides the answer, even when its file does not exist: with
  // both set, USERPROFILE is not looked at.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    std::string dir = env(var);
    if (dir.empty()) continue;
    std::string path = Join(dir);
    if (Missing(path)) return core::Sprintf("%s; %s is %s but %s does not exist", keys, var, dir, path);
    return core::Sprintf("%s; using %s for %s", keys, var, path);
  }
  return keys + "; creds file not found";
}

}  // namespace ks::aws
