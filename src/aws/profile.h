// The shared credentials and config files and the profile chosen from them.
//
// The profile is AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default". Its keys come from the
// section [name] of the credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials)
// and the section [profile name] ([default] also for the default profile) of the config file
// (AWS_CONFIG_FILE, else ~/.aws/config); a key in the credentials file wins. Key names are
// compared in lower case. Missing files are no error.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/error.h"

namespace ks::aws {

// The process environment as the client reads it: a variable's value, "" when it is not set.
using Env = std::function<std::string(const std::string&)>;
std::string ProcessEnv(const std::string& name);

struct Profile {
  std::string Name;
  bool Explicit = false;  // named by the environment rather than the default
  bool Found = false;     // some file has a section for it
  std::string CredentialsFile, ConfigFile;
  std::map<std::string, std::string> Values;

  std::string Get(const std::string& key) const {
    auto it = Values.find(key);
    return it == Values.end() ? "" : it->second;
  }
};

// The home directory: HOME, else USERPROFILE; "" when neither is set.
std::string HomeDir(const Env& env);

// Reads the profile. Fails when the environment names a profile that neither file has
// ("failed to get shared config profile, NAME") or when a file exists but cannot be read.
core::Result<Profile> LoadProfile(const Env& env);

// The sections of an INI text: section name (as written between the brackets, trimmed) to keys.
// Lines starting with '#' or ';' are comments; indented lines continue a nested value and are
// skipped.
std::map<std::string, std::map<std::string, std::string>> ParseIni(const std::string& text);

}  // namespace ks::aws
