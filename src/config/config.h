// The configuration library's option set: named, typed options bound to the program's variables,
// filled by Parse from the command line, the environment, JSON configuration files and the
// parameter store, the first source that sets an option winning; later, values pushed by the
// program itself. Each option remembers the source that set it.
//
//   config::Config c;
//   c.Name = "ks-steward"; c.Version = "1.0.0"; c.EnvPrefix = "KS"; c.ConfigFile = "a.json,b.json";
//   c.Init();
//   c.Add(level, "log-level", "Log level");
//   if (auto err = c.Parse()) ...;
//
// Not thread-safe: build, parse and change the set on one thread before others start; afterwards
// only read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/option.h"
#include "config/parameter_store.h"
#include "config/value.h"
#include "core/error.h"
#include "core/hook.h"

namespace ks::config {

namespace detail {
class FlagSet;
}

// Source names, as recorded and reported. An option no source set has the empty source.
inline constexpr const char* kSourceCmdline = "cmdline";
inline constexpr const char* kSourceEnviron = "environ";
inline constexpr const char* kSourceCfgfile = "cfgfile";
inline constexpr const char* kSourceParameterStore = "awsps";
inline constexpr const char* kSourceAPI = "api";

struct CurrentOption {
  std::string Value;   // the current value text, real even for a sensitive option
  std::string Source;  // empty when no source set it
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// What the error of a configuration file that is there but not to be trusted Is() (see
// Config::FileContents): Parse returns it for a default file as well.
extern const core::Error ErrUntrustedFile;

// The process environment as NAME=value texts.
extern core::Hook<std::vector<std::string>()> environFunc;
// The process's command-line arguments, the program name first.
extern core::Hook<std::vector<std::string>()> argsFunc;

class Config {
 public:
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated list of configuration files
  std::string EnvPrefix;             // prefix of the environment variables, without the "_"
  std::string ParameterStorePrefix;  // comma-separated list of parameter-store paths
  // Told of what a source holds that Parse passes over: a configuration file's member that names
  // no option (a file may hold options of another version). Null: nothing is told.
  std::function<void(const std::string&)> Warn;
  // Reads a configuration file whole, given its name as the list has it. A program that must take
  // no file another user could have written judges the file here before it reads it, and refuses
  // it with an error that Is(ErrUntrustedFile); any other error is a file that is missing or
  // cannot be read, which Parse passes over in the default list. Null: the file is read as it is.
  std::function<core::Result<std::string>(const std::string&)> FileContents;

  Config();
  ~Config();
  // Options are bound to this object's own fields: it stays where it was made.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Creates the option set with its built-in options on the first call (config-file,
  // parameter-store-prefix, version, help, h, help-json), and empties the source records on
  // every call.
  void Init();

  // Reads every source in precedence order. Ends the process with status 0 for version (after
  // the command line, environment and files), help, h and help-json (after the parameter store).
  core::Error Parse();

  // Registers an option bound to the variable; its current value becomes the default. An
  // unsupported variable type or a name already registered is a panic.
  void Add(VarPtr variable, const std::string& name, const std::string& usage);
  // Add for each entry, then Hide and Sensitive as the entry asks.
  void AddMultiple(const Options& options);
  void Hide(const std::vector<std::string>& names);
  void Sensitive(const std::vector<std::string>& names);

  // Sets each registered option named in `values` whose set mark is still false; on success its
  // source becomes `source`. Unknown names and rejected values are ignored.
  void SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values);
  void SetMultiple(const std::map<std::string, std::string>& values);

  // Every registered option, hidden ones included, with its value, source and sensitive mark.
  CurrentOptions CurrentConfig() const;

  // NAME=value environment entries to option values: entries under EnvPrefix + "_", the rest of
  // the name with "_" as "-" in lower case; a later entry for the same name wins.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& entries) const;

  // The usage text and the JSON usage, written to standard output.
  void Usage(bool showAll);
  void UsageJSON(bool showAll, bool indent);
  // The same texts, returned.
  std::string UsageText(bool showAll);
  std::string UsageJSONText(bool showAll, bool indent);
  // The JSON usage with every option and its scope, without a line end.
  std::string MarshalJSON();

 private:
  // Creates the option set and the built-ins when there is none; leaves the sources alone.
  void ensureSet();
  // One configuration file; an error about its contents begins with its path ("%s: %s").
  core::Error readFile(const std::string& path);
  // path names the file in warnings.
  core::Error readJsonBuffer(const std::string& contents, const std::string& path = "");
  core::Result<std::map<std::string, std::string>> readParameterStore(const std::string& prefixes);
  bool flagWasSet(const std::string& name) const;
  bool hidden(const std::string& name) const;

  std::unique_ptr<detail::FlagSet> set_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::string> sources_;
  std::shared_ptr<ParameterStore> parameterStore_;
  bool version_ = false;
  bool help_ = false;
  bool helpJSON_ = false;
};

}  // namespace ks::config
