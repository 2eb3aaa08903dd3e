// The registry of discovery drivers and the contract between a driver and the discovery service.
//
// A driver finds one kind of database service and reports each host it finds through the
// DriverRegistrar it got back from RegisterDriver. The discovery service is the Registrar: it
// decides how many hosts may still be reported and turns each report into an API record. The
// registry's life:
//
//   1. start: RegisterAllDrivers (builtin.h), one explicit call in main, registers every driver;
//   2. options: AddConfig gives every driver its "use-drv-<name>" switch and "drv-<name>-<key>"
//      options;
//   3. the discovery service's Init calls SetRegistrar with itself;
//   4. each round runs every enabled driver once.
//
// Not thread-safe: registration, AddConfig and SetRegistrar run during single-threaded start-up;
// rounds run one at a time under the discovery service's own lock, and the lists only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "config/option.h"
#include "core/error.h"

namespace ks::config {
class Config;
}

namespace ks::discover {

using StringMap = std::map<std::string, std::string>;

// A host as a driver reports it.
struct Host {
  // Identity across rounds and restarts: lower-case hex MD5 of the OS host id in decimal, "/" and
  // the host's bindings text.
  std::string UUID;
  std::string Name;
  std::string Type;
  // "%s on %s listening on %s": product, host name, bindings text.
  std::string Description;
  StringMap Options;
  // Register the host without a parent.
  bool Orphan = false;
};

// An agent program that should monitor a host.
struct Agent {
  std::string Name;
  StringMap Options;
};

// One host reported in the current round; valid until the round ends.
class HostHandle {
 public:
  virtual ~HostHandle() = default;
  // The host's API id; 0 for a host the API does not know yet.
  virtual uint64_t ID() const = 0;
  // The host's option map as it will be sent to the API.
  virtual core::Result<StringMap> Options() const = 0;
  virtual core::Error SetCredentials(const StringMap& credentials) = 0;
  virtual core::Error SetupAgent(const Agent& agent) = 0;
  // The decimal API id for a known host, else the uuid.
  virtual std::string String() const = 0;
};

// The last steps of reporting a host, the same for every driver: reads the host's options from
// handle, asks agents(options) for its agent set and sets each agent up, logging a failure to read
// the options or to make the set (which end it), each agent that fails, and at info level
// "<n> agent(s) registered for <product> host <handle>" (with " (<m> failed)" when some failed).
void SetupHostAgents(HostHandle& handle, const std::string& product,
                     const std::function<core::Result<std::vector<Agent>>(const StringMap&)>& agents);

// What the discovery service offers the drivers during a round.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // How many more hosts may be reported this round: negative means no limit, 0 none.
  virtual int64_t MaxAvailableSlots() = 0;
  virtual uint64_t OsHostID() = 0;
  virtual std::string OsHostName() = 0;
  // Reports one host. ErrAlreadyRegistered comes with a valid handle: the API knows the host, or
  // the host was reported before in this round and this report is merged into that one (the
  // handle then adds only what the first report lacks). Any other error comes without a handle.
  virtual core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host& host) = 0;
};

// What a driver holds: the Registrar's operations, seen through the driver's entry.
class DriverRegistrar : public Registrar {
 public:
  virtual std::string DriverName() const = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // One search; reports every host found through the driver's DriverRegistrar.
  virtual void Discover() = 0;
};

// One driver option. The variable's value when AddConfig runs is the option's default; it must
// outlive the option set.
struct DriverOptSpec {
  std::string Usage;
  config::VarPtr VarPtr;
  bool Hidden = false;
  bool Sensitive = false;
};

// Driver options by key (without the "drv-<name>-" prefix).
class DriverOpts : public std::map<std::string, DriverOptSpec> {
 public:
  using std::map<std::string, DriverOptSpec>::map;
  // Copies the other map's entries in; a key present in both is the panic
  // "duplicate driver option: <key>".
  void Add(const DriverOpts& other);
};

// A registrar's report that a host is already known under another type.
struct TypeMismatch {
  std::string UUID;
  std::string KnownType;
  std::string NewType;
  // "type mismatch for host %s; known as %s, referenced as %s", recognised by
  // Is(ErrTypeMismatch).
  core::Error Err() const;
};

extern const core::Error ErrAlreadyRegistered;  // "already registered"
extern const core::Error ErrAgentNotDefined;    // "agent not defined"
extern const core::Error ErrTypeMismatch;       // the identity behind TypeMismatch::Err

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Enters a driver, switched on unless hidden. The agent names are the only ones its hosts may
  // be given (SetupAgent refuses others). A name already registered is the panic
  // "duplicate driver definition for <name>". The returned registrar may be used only while the
  // registry exists; before SetRegistrar its Registrar operations are a panic.
  std::shared_ptr<DriverRegistrar> RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver,
                                                  const std::vector<std::string>& agents, DriverOpts options,
                                                  bool hidden);

  // Makes every driver's registrar forward to `registrar`. A second call while drivers are
  // registered is the panic "registrar already set"; an absent one "nil registrar provided".
  void SetRegistrar(std::shared_ptr<Registrar> registrar);

  // Adds the drivers' options to the option set: "use-drv-<name>" bound to the driver's switch
  // (hidden for a hidden driver), and "drv-<name>-<key>" per option (hidden when the driver or
  // the option is, sensitive when the option is). A name already registered, or a variable the
  // option set refuses, is the option set's panic.
  void AddConfig(config::Config& config);

  // The drivers in use: every driver that is not hidden (even when switched off), and each
  // hidden driver while it is switched on. Each list is new and in no particular order.
  std::vector<std::string> Drivers() const;
  std::vector<std::string> AllDrivers() const;
  // The agent names that the drivers in use (all drivers) allow, each once.
  std::vector<std::string> Agents() const;
  std::vector<std::string> AllAgents() const;

  // Whether a round runs the driver: its switch. False for a name not registered.
  bool Enabled(const std::string& name) const;

  // What a round (round.h) reads: every entry's name, driver and switch at the time of the call,
  // and the registrar that SetRegistrar set (absent before).
  struct RoundEntry {
    std::string name;
    std::shared_ptr<Driver> driver;
    bool enabled = false;
  };
  std::vector<RoundEntry> RoundEntries() const;
  std::shared_ptr<Registrar> CurrentRegistrar() const { return registrar_; }

  struct Entry;

 private:
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  std::shared_ptr<Registrar> registrar_;
  bool registrarSet_ = false;
};

// The process's registry, which the functions below use.
Registry& TheRegistry();

std::shared_ptr<DriverRegistrar> RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver,
                                                const std::vector<std::string>& agents, DriverOpts options,
                                                bool hidden);
void SetRegistrar(std::shared_ptr<Registrar> registrar);
void AddConfig(config::Config& config);
std::vector<std::string> Drivers();
std::vector<std::string> AllDrivers();
std::vector<std::string> Agents();
std::vector<std::string> AllAgents();

}  // namespace ks::discover
