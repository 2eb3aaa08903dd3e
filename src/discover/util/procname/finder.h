// The process-name finder of the process-based drivers: it looks for running processes by
// executable base name (or the name they were started as, so a server run through a symbolic
// link is found under the link's name), filters them by their parent's name and their command
// line, reads the TCP addresses each listens on, lets the driver check or rewrite those
// addresses, and reports each process as a host through the driver's DriverRegistrar with the
// agents the driver names for it.
//
// The host's uuid is the lower-case hex MD5 of "<OS host id>/<bindings>", so the same server
// found in two rounds (or after a restart of this program) is the same host.
//
// The processes are read one at a time, each through a hold of its own (ListedProcess), so what
// is read of one is that process's even when its pid passes to another. A process that ends
// between the listing and the reading of its details is skipped; nothing in the finder stops a
// round.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/value.h"
#include "discover/service/registry.h"

namespace ks::discover::procname {

// (pid, bindings, host options) -> the agents that should monitor the host.
using AgentSet = std::function<core::Result<std::vector<Agent>>(int pid, const std::string& bindings,
                                                                const StringMap& options)>;
// The parent's base name -> keep the process.
using PpnameValidator = std::function<bool(const std::string&)>;
// The argument list -> keep the process.
using CmdlineValidator = std::function<bool(const std::vector<std::string>&)>;
// The bindings -> the bindings to use (the same, rewritten, or "" to reject); the error is only
// logged.
using BindingsValidator = std::function<core::Result<std::string>(const std::string&)>;

// A list of names as an option value: Set splits at "," and drops empty pieces (blanks stay);
// no piece left is the error "empty list". String joins with ",".
class List : public config::Value {
 public:
  List() = default;
  explicit List(std::vector<std::string> names) : names_(std::move(names)) {}
  core::Error Set(const std::string& text) override;
  std::string String() const override;
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

class Finder {
 public:
  virtual ~Finder() = default;
  // One search; reports every kept process as a host while slots remain. The options are the
  // hosts' options (one map shared by all hosts of the call).
  virtual void Discover(const AgentSet& agents, const StringMap& options) = 0;
  // "daemon", "use-ipv4" and "use-ipv6", hidden, bound to this finder (which must outlive the
  // option set).
  virtual DriverOpts Options() = 0;
  virtual void SetRegistrar(std::shared_ptr<DriverRegistrar> registrar) = 0;
};

// The product names log lines, descriptions and option help ("MySQL"). An empty name list is the
// panic "missing default process names". Validators may be empty.
std::shared_ptr<Finder> NewFinder(const std::string& product, std::vector<std::string> names,
                                  PpnameValidator ppname = {}, CmdlineValidator cmdline = {},
                                  BindingsValidator bindings = {});

// "<OS host id>/<bindings>" as lower-case hex MD5.
std::string HostUUID(uint64_t osHostID, const std::string& bindings);

}  // namespace ks::discover::procname
