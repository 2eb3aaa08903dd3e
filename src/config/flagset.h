// The option parser under Config (internal to this package): typed options with their values and
// set marks, the command-line syntax and its error texts.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/option.h"
#include "core/error.h"

namespace ks::config::detail {

// An option's value seen through its kind: Set converts the text and, when that fails, leaves
// the value as it was.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual core::Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // Boolean options take no argument on the command line.
  virtual bool IsBool() const { return false; }
};

// The value of the bound variable, or none when its kind is not supported or it is null.
std::unique_ptr<FlagValue> MakeFlagValue(const VarPtr& variable);

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<FlagValue> value;
  std::string defValue;  // the value text at registration
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers an option; a name already registered is a panic "<set> flag redefined: <name>".
  void Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);

  // Parses arguments (without the program name) up to the first non-option argument, a lone
  // "-" or after "--".
  core::Error Parse(const std::vector<std::string>& args);

  // Sets one option from a text and marks it set; "no such flag -<name>" for an unknown name.
  core::Error Set(const std::string& name, const std::string& text);

  const Flag* Lookup(const std::string& name) const;
  bool WasSet(const std::string& name) const { return actual_.contains(name); }

  // Every option in name order.
  const std::map<std::string, Flag>& All() const { return formal_; }
  // The names of the options whose set mark is true, in name order.
  const std::set<std::string>& Actual() const { return actual_; }

 private:
  // One argument: whether parsing continues, and the error that ends it.
  core::Result<bool> parseOne(const std::vector<std::string>& args, size_t& next);

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::set<std::string> actual_;
};

}  // namespace ks::config::detail
