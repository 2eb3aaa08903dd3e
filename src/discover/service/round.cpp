/*
 * Runs one pass over the drivers and publishes the pass's two cancel signals for code that it
 * calls indirectly. Discover fills in absent signals, lets RoundScope store them in the shared
 * variables, logs the interfaces, then walks a snapshot of the registry's entries. RoundContext
 * and RoundEnd hand out copies of the stored pointers under the same mutex, so a holder keeps its
 * signal after the scope has cleared them.
 */
#include "discover/service/round.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "core/fmt.h"
#include "core/panic.h"
#include "core/strings.h"
#include "core/textline.h"
#include "log/log.h"
#include "provider/sys/sys.h"
#include "sys/net/interfaces.h"

namespace ks::discover {

namespace {

std::atomic<bool> firstRound{true};

std::mutex roundCtxMu;
tethra::ContextPtr roundCtx;  // under roundCtxMu
tethra::ContextPtr roundEnd;  // under roundCtxMu

// Makes ctx the round's signal and end its end for the life of the scope.
struct RoundScope {
  RoundScope(tethra::ContextPtr ctx, tethra::ContextPtr end) {
    std::lock_guard<std::mutex> lock(roundCtxMu);
    roundCtx = std::move(ctx);
    roundEnd = std::move(end);
  }
  ~RoundScope() {
    std::lock_guard<std::mutex> lock(roundCtxMu);
    roundCtx.reset();
    roundEnd.reset();
  }
};

void logNetworkInfo() {
  auto [ifaces, err] = sys::net::Interfaces();
  if (err) {
    log::Warnf("cannot list network interfaces: %v", err);
  } else if (ifaces.empty()) {
    log::Warn("no network interfaces detected");
  }
  // exchange returns the old value, so one caller gets past this line until the flag is reset. The
  // warnings above come before it and can repeat each round. A failed first listing also uses up
  // the flag.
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
    std::string report;
    core::AppendLine(report, core::Sprintf("panic for %s driver:", entry.name));
    core::AppendLine(report, text);  // whatever the value holds: one line, escaped and cut
    provider::sys::Stderr()->Write(report.data(), report.size());
    log::Warnf("discovery failed for %s", entry.name);
  }
}

}  // namespace

void Discover(Registry& registry, tethra::ContextPtr ctx, tethra::ContextPtr end) {
  // The order matters: end falls back to ctx after ctx has been filled in, so two null arguments
  // give one shared signal.
  if (!ctx) ctx = tethra::Context::New();
  if (!end) end = ctx;
  RoundScope scope(std::move(ctx), std::move(end));
  log::Debug("triggering host discovery round");
  // Declared after scope, so it is destroyed first: the closing line is logged while the round's
  // signals are still set, on the early return too.
  struct Finished {
    ~Finished() { log::Debug("host discovery round finished"); }
  } finished;
  logNetworkInfo();
  for (const Registry::RoundEntry& entry : registry.RoundEntries()) {
    if (!entry.enabled) continue;
    std::shared_ptr<Registrar> registrar = registry.CurrentRegistrar();
    // Thrown outside guarded, so this panic ends the whole round. With every driver switched off,
    // no registrar is needed.
    if (!registrar) core::ThrowPanic(core::Sprintf("driver %s enabled but no registrar set", entry.name));
    // Asked again before each enabled driver, because earlier ones may have used up slots. A
    // negative count means no limit and must not stop the loop.
    if (registrar->MaxAvailableSlots() == 0) {
      log::Debug("no extra slots; aborting discovery");
      return;
    }
    log::Debugf("starting discovery for %s", entry.name);
    guarded(entry);
  }
}

void Discover() { Discover(TheRegistry()); }

tethra::ContextPtr RoundContext() {
  std::lock_guard<std::mutex> lock(roundCtxMu);
  return roundCtx;
}

tethra::ContextPtr RoundEnd() {
  std::lock_guard<std::mutex> lock(roundCtxMu);
  return roundEnd;
}

namespace internal {
void ResetNetworkInfoOnce() { firstRound.store(true); }
}  // namespace internal

}  // namespace ks::discover
