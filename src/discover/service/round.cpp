#include "discover/service/round.h"

#include <atomic>
#include <exception>

#include "core/fmt.h"
#include "core/panic.h"
#include "core/strings.h"
#include "log/log.h"
#include "provider/sys/sys.h"
#include "sys/net/interfaces.h"

namespace ks::discover {

namespace {

std::atomic<bool> firstRound{true};

void logNetworkInfo() {
  auto [ifaces, err] = sys::net::Interfaces();
  if (err) {
    log::Warnf("cannot list network interfaces: %v", err);
  } else if (ifaces.empty()) {
    log::Warn("no network interfaces detected");
  }
  if (!firstRound.exchange(false)) return;
  std::string line = "network interfaces:";
  for (const auto& iface : ifaces) {
    line += core::Sprintf(" <Iface: %s Flags: %s Addrs: [%s]>", iface.Name, sys::net::FlagsString(iface.Flags),
                          core::Join(iface.Addrs, " "));
  }
  log::Printf("%s", line);
}

// Runs the driver; an exception escaping it is reported and contained.
void guarded(const Registry::RoundEntry& entry) {
  try {
    entry.driver->Discover();
  } catch (...) {
    const std::string text = core::PanicText(std::current_exception());
    const std::string report = core::Sprintf("panic for %s driver:\n%s\n", entry.name, text);
    provider::sys::Stderr()->Write(report.data(), report.size());
    log::Warnf("discovery failed for %s", entry.name);
  }
}

}  // namespace

void Discover(Registry& registry) {
  log::Debug("triggering host discovery round");
  struct Finished {
    ~Finished() { log::Debug("host discovery round finished"); }
  } finished;
  logNetworkInfo();
  for (const Registry::RoundEntry& entry : registry.RoundEntries()) {
    if (!entry.enabled) continue;
    std::shared_ptr<Registrar> registrar = registry.CurrentRegistrar();
    if (!registrar) core::ThrowPanic(core::Sprintf("driver %s enabled but no registrar set", entry.name));
    if (registrar->MaxAvailableSlots() == 0) {
      log::Debug("no extra slots; aborting discovery");
      return;
    }
    log::Debugf("starting discovery for %s", entry.name);
    guarded(entry);
  }
}

void Discover() { Discover(TheRegistry()); }

namespace internal {
void ResetNetworkInfoOnce() { firstRound.store(true); }
}  // namespace internal

}  // namespace ks::discover
