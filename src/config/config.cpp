#include "config/config.h"

#include <algorithm>
#include <cstdio>

#include "config/flagset.h"
#include "config/process.h"
#include "core/exit.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "core/strings.h"

namespace ks::config {

core::Hook<std::vector<std::string>()> environFunc(detail::ProcessEnviron);
core::Hook<std::vector<std::string>()> argsFunc(detail::ProcessArgs);

Config::Config() = default;
Config::~Config() = default;

void Config::ensureSet() {
  if (set_) return;
  set_ = std::make_unique<detail::FlagSet>(Name);
  Add(&ConfigFile, "config-file", "Read configuration from this array of files");
  Add(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
  Add(&version_, "version", "Show version and exit");
  Add(&help_, "help", "Show this usage message");
  Add(&help_, "h", "Show this usage message");
  Hide({"h"});
  Add(&helpJSON_, "help-json", "Show this usage message as JSON");
}

void Config::Init() {
  ensureSet();
  sources_.clear();
}

void Config::Add(VarPtr variable, const std::string& name, const std::string& usage) {
  ensureSet();
  auto value = detail::MakeFlagValue(variable);
  if (!value) core::ThrowPanic(core::Sprintf("variable type not supported for option %s", name));
  set_->Var(std::move(value), name, usage);
}

void Config::AddMultiple(const Options& options) {
  for (const auto& [name, option] : options) {
    Add(option.VarPtr, name, option.Usage);
    if (option.Hidden) Hide({name});
    if (option.Sensitive) Sensitive({name});
  }
}

void Config::Hide(const std::vector<std::string>& names) { hidden_.insert(hidden_.end(), names.begin(), names.end()); }

void Config::Sensitive(const std::vector<std::string>& names) { sensitive_.insert(names.begin(), names.end()); }

bool Config::hidden(const std::string& name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

bool Config::flagWasSet(const std::string& name) const { return set_ && set_->WasSet(name); }

void Config::SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values) {
  ensureSet();
  for (const auto& [name, flag] : set_->All()) {
    auto it = values.find(name);
    if (it == values.end() || set_->WasSet(name)) continue;
    if (set_->Set(name, it->second)) continue;
    sources_[name] = source;
  }
}

void Config::SetMultiple(const std::map<std::string, std::string>& values) { SetMultipleWithSource("", values); }

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!set_) return out;
  for (const auto& [name, flag] : set_->All()) {
    auto src = sources_.find(name);
    out[name] = CurrentOption{flag.value->String(), src == sources_.end() ? "" : src->second, sensitive_.contains(name)};
  }
  return out;
}

std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& entries) const {
  const std::string prefix = EnvPrefix + "_";
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    if (!core::HasPrefix(entry, prefix)) continue;
    auto eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    std::replace(name.begin(), name.end(), '_', '-');
    out[core::ToLower(name)] = entry.substr(eq + 1);
  }
  return out;
}

core::Error Config::Parse() {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return core::Error::New("invalid character in environment prefix: '='");
  }

  std::vector<std::string> args = argsFunc();
  if (!args.empty()) args.erase(args.begin());
  if (auto err = set_->Parse(args)) return err;
  for (const auto& name : set_->Actual()) {
    if (!set_->Lookup(name)->value->String().empty()) sources_[name] = kSourceCmdline;
  }

  SetMultipleWithSource(kSourceEnviron, Normalize(environFunc()));

  // The list is split once: a file that sets config-file does not add files to this reading.
  for (const auto& path : core::Split(ConfigFile, ",")) {
    if (auto err = readFile(path)) return err;
  }

  if (version_) {
    std::string line = core::Sprintf("%s version %v\n", Name, Version);
    std::fwrite(line.data(), 1, line.size(), stdout);
    core::Exit(0);
  }

  if (!ParameterStorePrefix.empty()) {
    if (!parameterStore_) parameterStore_ = NewParameterStore();
    if (!parameterStore_) return core::Error::New("Failed to create ssm client");
    auto [pairs, err] = readParameterStore(ParameterStorePrefix);
    if (err) return err;
    SetMultipleWithSource(kSourceParameterStore, pairs);
  }

  if (helpJSON_) {
    UsageJSON(false, false);
    core::Exit(0);
  }
  if (help_) {
    Usage(false);
    core::Exit(0);
  }
  return {};
}

}  // namespace ks::config
