#include "discover/util/procname/finder.h"

#include <map>
#include <mutex>

#include "core/fmt.h"
#include "core/hash.h"
#include "core/panic.h"
#include "core/strings.h"
#include "log/log.h"
#include "discover/service/round.h"
#include "provider/ps/process.h"
#include "sys/ps/bindings.h"

namespace ks::discover::procname {

namespace ps = provider::ps;

core::Error List::Set(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.empty()) return core::Error::New("empty list");
  names_ = std::move(pieces);
  return {};
}

std::string List::String() const { return core::Join(names_, ","); }

std::string HostUUID(uint64_t osHostID, const std::string& bindings) {
  return core::Md5Hex(std::to_string(osHostID) + "/" + bindings);
}

namespace {

std::string errText(const core::Error& err) { return err ? err.message() : "<nil>"; }

// What the finders of one round share, each read once per round: the process listing by name and
// the host's listening sockets. A search outside a round reads its own. Both watch the round's end
// (a stop, the first round's budget): once it is raised, no further process is read.
struct Readings {
  explicit Readings(tethra::ContextPtr end) : sockets(end), round_(std::move(end)) {}
  // The listing, taken when first needed; absent with the error when it could not be taken.
  core::Result<std::shared_ptr<ps::ProcessNames>> names() {
    if (!namesTaken_) {
      names_ = ps::ProcessNames::Take(round_);
      namesTaken_ = true;
    }
    return names_;
  }
  bool calledOff() const { return round_ && round_->Done(); }
  sys::ps::ListeningSockets sockets;

 private:
  const tethra::ContextPtr round_;
  bool namesTaken_ = false;
  core::Result<std::shared_ptr<ps::ProcessNames>> names_;
};

// The readings of the round in progress, or none outside a round.
std::shared_ptr<Readings> roundReadings() {
  static std::mutex mu;
  static std::weak_ptr<tethra::Context> owner;  // the round the kept readings belong to
  static std::shared_ptr<Readings> kept;
  const tethra::ContextPtr round = RoundContext();
  if (!round) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (owner.lock() != round) {
    kept = std::make_shared<Readings>(RoundEnd());
    owner = round;
  }
  return kept;
}

class finder final : public Finder {
 public:
  finder(std::string product, std::vector<std::string> names, PpnameValidator ppname, CmdlineValidator cmdline,
         BindingsValidator bindings)
      : product_(std::move(product)),
        procNames_(std::move(names)),
        validatorPpname_(std::move(ppname)),
        validatorCmdline_(std::move(cmdline)),
        validatorBindings_(std::move(bindings)) {}

  void SetRegistrar(std::shared_ptr<DriverRegistrar> registrar) override { registrar_ = std::move(registrar); }

  DriverOpts Options() override {
    DriverOpts opts;
    opts["daemon"] = {"Comma-separated list of daemons to recognize as " + product_, &procNames_, true, false};
    opts["use-ipv4"] = {"Search for " + product_ + " instances bound to IPv4 addresses", &useIPv4_, true, false};
    opts["use-ipv6"] = {"Search for " + product_ + " instances bound to IPv6 addresses", &useIPv6_, true, false};
    return opts;
  }

  void Discover(const AgentSet& agentSet, const StringMap& options) override;

 private:
  bool parentKept(ps::ListedProcess& p, std::map<int, bool>& verdicts);
  void report(ps::ListedProcess& p, Readings& readings, const AgentSet& agentSet, const StringMap& options);

  const std::string product_;
  std::shared_ptr<DriverRegistrar> registrar_;
  List procNames_;
  const PpnameValidator validatorPpname_;
  const CmdlineValidator validatorCmdline_;
  const BindingsValidator validatorBindings_;
  bool useIPv4_ = true;
  bool useIPv6_ = true;
};

// A process whose parent is refused by the validator is left out; the verdict for each parent is
// remembered in verdicts.
bool finder::parentKept(ps::ListedProcess& p, std::map<int, bool>& verdicts) {
  if (!validatorPpname_) return true;
  const int ppid = p.PPid();
  if (ppid == 0) return true;
  auto it = verdicts.find(ppid);
  if (it == verdicts.end()) {
    bool keep = true;
    auto [parent, err] = ps::FindProcess(ppid);
    if (!err && parent) keep = validatorPpname_(parent->BaseName());
    it = verdicts.emplace(ppid, keep).first;
  }
  return it->second;
}

// The processes are held one at a time, in the listing's order; each is judged by its parent
// before the slots are asked for. The walk ends where the round is called off: between two
// processes, or inside the reading of one process's descriptors (that process is not reported).
void finder::Discover(const AgentSet& agentSet, const StringMap& options) {
  log::Debugf("looking for new %s servers", product_);
  std::shared_ptr<Readings> readings = roundReadings();
  if (!readings) readings = std::make_shared<Readings>(nullptr);
  const auto calledOff = [&] {
    if (!readings->calledOff()) return false;
    log::Debugf("looking for %s servers called off", product_);
    return true;
  };
  if (calledOff()) return;
  auto [listing, err] = readings->names();
  if (err) {
    log::Debugln("FindProcsByName failed:", err);
    return;
  }
  // Each parent is looked up once per call, however many processes share it.
  std::map<int, bool> verdicts;
  listing->Visit(1, procNames_.names(), [&](ps::ListedProcess& p) {
    if (!parentKept(p, verdicts)) return true;
    if (registrar_->MaxAvailableSlots() == 0) {
      log::Printf("no slots available; aborting %s discovery", product_);
      return false;
    }
    report(p, *readings, agentSet, options);
    return true;
  });
  calledOff();
}

void finder::report(ps::ListedProcess& p, Readings& readings, const AgentSet& agentSet, const StringMap& options) {
  const int pid = p.Pid();
  const std::string name = p.BaseName();
  if (validatorCmdline_ && !validatorCmdline_(p.Args())) {
    log::Debugf("cmdline rejected for %s [%s], pid %d", name, product_, pid);
    return;
  }
  const int netMode = (useIPv4_ ? 1 : 0) | (useIPv6_ ? 2 : 0);
  std::string bindings = p.TCPBindings(readings.sockets, netMode);
  // A reading cut short by the round's end tells nothing of the process.
  if (readings.calledOff()) return;
  if (bindings.empty()) {
    log::Debugf("no bindings found for %s, pid %d", name, pid);
    return;
  }
  if (validatorBindings_) {
    auto [checked, verr] = validatorBindings_(bindings);
    if (checked.empty()) {
      log::Debugf("found %s, pid %d bound to %s < rejected: %s", name, pid, bindings, errText(verr));
      return;
    }
    if (checked == bindings) {
      log::Debugf("found %s, pid %d bound to %s: %s", name, pid, bindings, errText(verr));
    } else {
      log::Debugf("found %s, pid %d bound to %s -> %s: %s", name, pid, bindings, checked, errText(verr));
      bindings = checked;
    }
  } else {
    log::Debugf("found %s, pid %d bound to %s", name, pid, bindings);
  }

  Host host;
  host.UUID = HostUUID(registrar_->OsHostID(), bindings);
  host.Name = registrar_->OsHostName();
  host.Type = registrar_->DriverName();
  host.Description = core::Sprintf("%s on %s listening on %s", product_, host.Name, bindings);
  host.Options = options;
  auto [handle, rerr] = registrar_->RegisterHost(host);
  if (rerr && rerr.Is(ErrAlreadyRegistered) && handle) {
    log::Debugf("uuid %s (%s %d) is already known with id %d", host.UUID, name, pid, handle->ID());
  } else if (rerr || !handle) {
    log::Warnf("unable to register uuid %s (%s %d): %s", host.UUID, name, pid, errText(rerr));
    return;
  } else {
    log::Printf("%s [%s], pid %d scheduled for registration with uuid %s", name, product_, pid, host.UUID);
  }

  SetupHostAgents(*handle, product_, [&](const StringMap& options) { return agentSet(pid, bindings, options); });
}

}  // namespace

std::shared_ptr<Finder> NewFinder(const std::string& product, std::vector<std::string> names,
                                  PpnameValidator ppname, CmdlineValidator cmdline, BindingsValidator bindings) {
  if (names.empty()) core::ThrowPanic("missing default process names");
  return std::make_shared<finder>(product, std::move(names), std::move(ppname), std::move(cmdline),
                                  std::move(bindings));
}

}  // namespace ks::discover::procname
