/*
 * Keeps the discovery drivers by name, with their switches, options and permitted agents, and
 * stands between each driver and the discovery service. A driver gets its own registrar at
 * registration; SetRegistrar later connects all of them to the real one, and using one before that
 * panics. Hosts registered through it come back as wrapped handles that refuse agents the driver
 * did not declare. AddConfig binds settings straight to the stored entries, so it must run after
 * the drivers are registered. The free functions work on one process-wide registry.
 */
#include "discover/service/registry.h"

#include "config/config.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "log/log.h"

namespace ks::discover {

const core::Error ErrAlreadyRegistered = core::Error::Sentinel("already registered");
const core::Error ErrAgentNotDefined = core::Error::Sentinel("agent not defined");
const core::Error ErrTypeMismatch = core::Error::Sentinel("type mismatch");

// Wraps ErrTypeMismatch, so the error carries the kind of failure as well as the text with host
// and types.
core::Error TypeMismatch::Err() const {
  return core::Error::Wrap(
      core::Sprintf("type mismatch for host %s; known as %s, referenced as %s", UUID, KnownType, NewType),
      ErrTypeMismatch);
}

void DriverOpts::Add(const DriverOpts& other) {
  for (const auto& [key, spec] : other) {
    // emplace never overwrites, so a key already present is caught here instead of silently losing
    // one of the two specs. Keys added before the clash remain.
    if (!emplace(key, spec).second) core::ThrowPanic(core::Sprintf("duplicate driver option: %s", key));
  }
}

namespace {

class DrvRegistrar;

// A handle whose SetupAgent admits only the driver's own agents.
class DrvHostHandle : public HostHandle {
 public:
  // Holds the entry by reference, so a handle must not be used after its registry is gone.
  DrvHostHandle(std::shared_ptr<HostHandle> inner, const Registry::Entry& entry) : inner_(std::move(inner)), entry_(entry) {}

  uint64_t ID() const override { return inner_->ID(); }
  core::Result<StringMap> Options() const override { return inner_->Options(); }
  core::Error SetCredentials(const StringMap& credentials) override { return inner_->SetCredentials(credentials); }
  core::Error SetupAgent(const Agent& agent) override;
  std::string String() const override { return inner_->String(); }

 private:
  std::shared_ptr<HostHandle> inner_;
  const Registry::Entry& entry_;
};

}  // namespace

// Lives behind a unique_ptr and so keeps its address, on which the registrar, the handles and the
// bound configuration variables depend.
struct Registry::Entry {
  std::shared_ptr<Driver> d;
  std::string name;
  bool enabled = false;  // bound to "use-drv-<name>"
  bool hidden = false;
  DriverOpts options;
  std::set<std::string> agents;
  std::shared_ptr<DrvRegistrar> registrar;
};

namespace {

// The registrar given to one driver. It forwards to the service's registrar, which may be set
// later, and adds the driver's name and the agent check.
class DrvRegistrar : public DriverRegistrar {
 public:
  explicit DrvRegistrar(const Registry::Entry& entry) : entry_(entry) {}

  void Set(std::shared_ptr<Registrar> registrar) { registrar_ = std::move(registrar); }

  // Answered from the entry, so it works even before a registrar is set.
  std::string DriverName() const override { return entry_.name; }
  int64_t MaxAvailableSlots() override { return current().MaxAvailableSlots(); }
  uint64_t OsHostID() override { return current().OsHostID(); }
  std::string OsHostName() override { return current().OsHostName(); }

  core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host& host) override {
    auto [handle, err] = current().RegisterHost(host);
    // Without a handle there is nothing to wrap; with one, any accompanying error is passed on
    // beside it.
    if (!handle) return {nullptr, err};
    return {std::make_shared<DrvHostHandle>(std::move(handle), entry_), err};
  }

 private:
  // Rounds run only after the discovery service set itself as the registrar.
  Registrar& current() const {
    if (!registrar_) core::ThrowPanic(core::Sprintf("driver %s used before a registrar was set", entry_.name));
    return *registrar_;
  }

  const Registry::Entry& entry_;
  std::shared_ptr<Registrar> registrar_;
};

core::Error DrvHostHandle::SetupAgent(const Agent& agent) {
  // The name must match a declared agent exactly; otherwise the inner handle is never called.
  if (!entry_.agents.contains(agent.Name)) {
    log::Debugf("driver %s tried to register undefined agent %s", entry_.name, agent.Name);
    return ErrAgentNotDefined;
  }
  return inner_->SetupAgent(agent);
}

// A shown driver counts even when switched off, a hidden one only once it is switched on.
bool Used(const Registry::Entry& e) { return !e.hidden || e.enabled; }
bool All(const Registry::Entry&) { return true; }

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

// Builds the entry completely before adding it to the map. The returned registrar is shared with
// the entry, so SetRegistrar also reaches the copy the driver holds.
std::shared_ptr<DriverRegistrar> Registry::RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver,
                                                          const std::vector<std::string>& agents,
                                                          DriverOpts options, bool hidden) {
  if (entries_.contains(name)) core::ThrowPanic(core::Sprintf("duplicate driver definition for %s", name));
  auto entry = std::make_unique<Entry>();
  entry->d = std::move(driver);
  entry->name = name;
  // Shown drivers start switched on and hidden ones off; configuration can change either.
  entry->enabled = !hidden;
  entry->hidden = hidden;
  entry->options = std::move(options);
  entry->agents = std::set<std::string>(agents.begin(), agents.end());
  entry->registrar = std::make_shared<DrvRegistrar>(*entry);
  // Null until SetRegistrar has run; a driver registered after that gets the working registrar
  // here.
  entry->registrar->Set(registrar_);
  auto registrar = entry->registrar;
  entries_.emplace(name, std::move(entry));
  return registrar;
}

void Registry::SetRegistrar(std::shared_ptr<Registrar> registrar) {
  // A second call is accepted only while no driver is registered, so drivers are never moved to
  // another registrar. Both checks come before any change, so a refused call leaves the registry
  // as it was.
  if (registrarSet_ && !entries_.empty()) core::ThrowPanic("registrar already set");
  if (!registrar) core::ThrowPanic("nil registrar provided");
  for (auto& [name, entry] : entries_) entry->registrar->Set(registrar);
  registrar_ = std::move(registrar);
  registrarSet_ = true;
}

// For the driver "mysql" with the key "query-capture" this adds "use-drv-mysql" and
// "drv-mysql-query-capture". Values are written through pointers into the entry and to the
// option's variable, so these must outlive the configuration's use of them.
void Registry::AddConfig(config::Config& config) {
  for (auto& [name, entry] : entries_) {
    const std::string use = "use-drv-" + name;
    config.Add(&entry->enabled, use, core::Sprintf("Enable %s driver for automatic discovery", name));
    if (entry->hidden) config.Hide({use});
    for (const auto& [key, spec] : entry->options) {
      const std::string option = "drv-" + name + "-" + key;
      config.Add(spec.VarPtr, option, spec.Usage);
      // Hiding a driver hides its options too, whatever their own flag says; sensitivity is set
      // per option.
      if (entry->hidden || spec.Hidden) config.Hide({option});
      if (spec.Sensitive) config.Sensitive({option});
    }
  }
}

namespace {

template <class Pred>
std::vector<std::string> DriverNames(const std::map<std::string, std::unique_ptr<Registry::Entry>>& entries,
                                     Pred accept) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries) {
    if (accept(*entry)) out.push_back(name);
  }
  return out;
}

template <class Pred>
std::vector<std::string> AgentNames(const std::map<std::string, std::unique_ptr<Registry::Entry>>& entries,
                                    Pred accept) {
  // The set merges agents declared by several drivers and returns them sorted, each once.
  std::set<std::string> names;
  for (const auto& [name, entry] : entries) {
    if (accept(*entry)) names.insert(entry->agents.begin(), entry->agents.end());
  }
  return {names.begin(), names.end()};
}

}  // namespace

// Includes drivers that are switched off, in name order; the flag is passed along for the caller
// to act on.
std::vector<Registry::RoundEntry> Registry::RoundEntries() const {
  std::vector<RoundEntry> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back({name, entry->d, entry->enabled});
  return out;
}

std::vector<std::string> Registry::Drivers() const { return DriverNames(entries_, Used); }
std::vector<std::string> Registry::AllDrivers() const { return DriverNames(entries_, All); }
std::vector<std::string> Registry::Agents() const { return AgentNames(entries_, Used); }
std::vector<std::string> Registry::AllAgents() const { return AgentNames(entries_, All); }

// An unknown name gives false, just like a driver that is switched off.
bool Registry::Enabled(const std::string& name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second->enabled;
}

// Created on first use, so callers do not depend on the order of static initialisation.
Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: drivers' registrars point into it
  return *registry;
}

std::shared_ptr<DriverRegistrar> RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver,
                                                const std::vector<std::string>& agents, DriverOpts options,
                                                bool hidden) {
  return TheRegistry().RegisterDriver(name, std::move(driver), agents, std::move(options), hidden);
}
void SetRegistrar(std::shared_ptr<Registrar> registrar) { TheRegistry().SetRegistrar(std::move(registrar)); }
void AddConfig(config::Config& config) { TheRegistry().AddConfig(config); }
std::vector<std::string> Drivers() { return TheRegistry().Drivers(); }
std::vector<std::string> AllDrivers() { return TheRegistry().AllDrivers(); }
std::vector<std::string> Agents() { return TheRegistry().Agents(); }
std::vector<std::string> AllAgents() { return TheRegistry().AllAgents(); }

// Reads the host's stored options, derives the agent set from them through the callback and sets
// up each agent. Failures are only logged, so the caller gets no sign of them.
void SetupHostAgents(HostHandle& handle, const std::string& product,
                     const std::function<core::Result<std::vector<Agent>>(const StringMap&)>& agents) {
  auto stored = handle.Options();
  if (stored.err) {
    log::Warnf("error reading options for host %s: %s", handle.String(), stored.err);
    return;
  }
  auto set = agents(stored.value);
  if (set.err) {
    log::Warnln("unable to get agent set:", set.err);
    return;
  }
  int ok = 0, failed = 0;
  // One refused agent does not stop the others: with three agents and one failure, the summary
  // counts 2 registered and adds " (1 failed)".
  for (const Agent& a : set.value) {
    if (core::Error err = handle.SetupAgent(a)) {
      ++failed;
      log::Warnln(err.message());
    } else {
      ++ok;
    }
  }
  log::Printf("%d agent(s) registered for %s host %s%s", ok, product, handle.String(),
              failed ? core::Sprintf(" (%d failed)", failed) : std::string());
}

}  // namespace ks::discover
