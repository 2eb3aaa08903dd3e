// Child environments: a mutable copy of an environment that the supervisor fills in and hands to
// a process start.
//
// Keys compare as the platform compares them: exactly on Linux (Path and PATH are two variables),
// without regard to ASCII letter case on Windows, where the system treats Path and PATH as one
// variable and a child given both would see either.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/hook.h"

namespace ks::env {

class Environ {
 public:
  virtual ~Environ() = default;
  // One "key=value" text per variable, in no fixed order. (The interface's Environ operation: a
  // member cannot share its class's name.)
  virtual std::vector<std::string> Strings() const = 0;
  // The value, "" when the key is absent.
  virtual std::string Get(const std::string& key) const = 0;
  // Adds the variable or replaces its value.
  virtual void Set(const std::string& key, const std::string& value) = 0;
  virtual void SetMultiple(const std::map<std::string, std::string>& vars) = 0;
};

// A new Environ from "key=value" texts: split at the first "="; a later key replaces an earlier
// one; a text without "=" or starting with "=" is skipped.
extern core::Hook<std::shared_ptr<Environ>(const std::vector<std::string>&)> ReadEnv;
// This process's environment, through ReadEnv.
extern core::Hook<std::shared_ptr<Environ>()> ReadOsEnv;

// The platform's half (env_posix.cpp, env_windows.cpp).
namespace platform {
// Whether keys compare without regard to letter case.
extern const bool kKeysFoldCase;
// This process's environment, one "key=value" text each.
std::vector<std::string> OsEnviron();
}  // namespace platform

}  // namespace ks::env
