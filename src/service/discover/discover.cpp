/*
 * Searches for hosts in rounds, once during Init and then on a timer, and registers what each
 * round found. Init loads the known hosts first, then runs a round with a time budget; later ticks
 * call Discover, which has none. discoverMux_ lets one round run at a time, while ctxMu_ guards
 * the hold flag and the contexts through which Suspend and Stop reach a running round. Suspend
 * calls off only the probes, Stop the whole round.
 */
#include "service/discover/discover.h"

#include <atomic>
#include <chrono>
#include <exception>

#include "core/clock.h"
#include "core/duration.h"
#include "core/panic.h"
#include "discover/service/round.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "provider/sys/sys.h"
#include "provider/sysapi/sysapi.h"
#include "service/discover/service_impl.h"

namespace ks::service::discover {

using namespace std::chrono_literals;

discoverService::discoverService(uint64_t hostID, std::string hostName, std::shared_ptr<const Config> cfg,
                                 ks::discover::Registry& registry)
    : cfg_(std::move(cfg)), hostID_(hostID), hostName_(std::move(hostName)), registry_(registry) {
  // The callbacks hold a plain this, so they must not run after the service is gone.
  TsTimedOptions opts;
  opts.OnStart = [this](core::Latch quit) { return onStart(quit); };
  opts.OnStop = [this] { onStop(); };
  opts.OnTick = [this](ts::Ts) { Discover(); };
  timed_ = NewTsTimed(std::move(opts));
}

void discoverService::Init() {
  log::Debug("initializing host discovery service");
  // shared_from_this needs an owning shared_ptr, which does not exist yet in the constructor;
  // hence this is done here.
  registry_.SetRegistrar(shared_from_this());
  log::Printf("running host discovery with interval=%s", core::FormatDuration(cfg_->HostDiscoveryInterval()));
  loadRegisteredHosts();
  log::Printf("%d host(s) already registered", hosts_.size());
  runRound(internal::startupRoundBudget);
}

void discoverService::loadRegisteredHosts() {
  log::Debug("loading registered hosts from API");
  std::map<std::string, hostInfo> loaded;
  auto answer = provider::api::HostsAPI->List({{{"parent", hostID_}}});
  if (answer.err) {
    log::Warnln("error getting child hosts:", answer.err);
  } else if (answer.resp && answer.resp->StatusCode != 200) {
    log::Warnf("error getting child hosts: HTTP Status Code %d", answer.resp->StatusCode);
  } else {
    for (const auto& h : answer.value) loaded[h.UUID] = hostInfo{h.ID, h.Type};
  }
  // Replaces the whole map: after a failed request loaded is empty, and so is hosts_.
  hosts_ = std::move(loaded);
}

core::Chan<ts::Ts> discoverService::onStart(core::Latch quit) {
  log::Debug("starting host discovery service");
  provider::sys::UpdateCheckin("HostDiscovery", "Started", "");
  // A restarted service goes on with the ticker it has and does not wait for a boundary again.
  if (ticker_) return *ticker_;
  const core::Duration d = cfg_->HostDiscoveryInterval();
  core::Chan<core::Time> boundary = provider::sys::TimeToBoundary(d);
  // Index 1 is the quit signal. ticker_ stays unset, so a later start waits for the boundary anew.
  if (core::Select(core::RecvCase(boundary), core::RecvCase(quit)) == 1) return core::Chan<ts::Ts>::Nil();
  // The interval is passed in whole seconds, one minute as 60, and the host id is narrowed to its
  // low 32 bits.
  ticker_ = provider::sys::RandomTick(static_cast<ts::Ts>(d / 1s), {static_cast<uint32_t>(hostID_)});
  return *ticker_;
}

void discoverService::onStop() {
  provider::sys::UpdateCheckin("HostDiscovery", "Exited", "");
  log::Debug("host discovery service stopped");
}

void discoverService::cancelRound() {
  std::lock_guard<std::mutex> lock(ctxMu_);
  // Between rounds roundEnd_ is empty and there is nothing to cancel.
  if (roundEnd_) roundEnd_->Cancel();
}

void discoverService::Suspend() {
  {
    std::lock_guard<std::mutex> lock(ctxMu_);
    // The flag stops the probes of a round that begins later; the cancel below stops those of a
    // round already running.
    held_ = true;
    if (roundCtx_) roundCtx_->Cancel();
  }
  // ctxMu_ is released before this wait, because a round needs it to clean up and could not finish
  // while it was held.
  if (!timed_->SuspendWithin(kHoldWait)) {
    log::Debugf("host discovery round still running after %s; not waiting for it", core::FormatDuration(kHoldWait));
  }
}

void discoverService::Resume() {
  {
    std::lock_guard<std::mutex> lock(ctxMu_);
    // A cancelled context is not revived: a round caught by Suspend goes on without probes, and
    // the next one gets a fresh context.
    held_ = false;
  }
  timed_->ResumeWithin(kHoldWait);
}

void discoverService::Stop() {
  // Comes first, so that a running round is already told to end when the timed runner is stopped.
  cancelRound();
  timed_->Stop();
}

void discoverService::Discover() { runRound(std::nullopt); }

void discoverService::runRound(std::optional<core::Duration> budget) {
  std::lock_guard<std::mutex> lock(discoverMux_);
  // The round ends with the caller's cancel signal (the supervisor's stop during start-up), Stop
  // and the budget; its probes end with it, and also while the round is held (Suspend), which
  // leaves the drivers' reading of processes going on.
  const tethra::ContextPtr end = tethra::CancelScope::Bind(tethra::Context::New());
  const tethra::ContextPtr ctx = tethra::Context::New();
  // The link goes one way: cancelling end also cancels ctx, while cancelling ctx leaves end alive.
  end->OnCancel([ctx] { ctx->Cancel(); });
  auto overBudget = std::make_shared<std::atomic<bool>>(false);
  std::optional<uint64_t> budgetTimer;
  if (budget) {
    // The weak pointer keeps the timer from prolonging the context's life. A round that has
    // already ended or been cancelled is not marked as over budget.
    budgetTimer = core::SystemClock().Schedule(*budget, [weak = std::weak_ptr<tethra::Context>(end), overBudget] {
      std::shared_ptr<tethra::Context> c = weak.lock();
      if (!c || c->Done()) return;
      overBudget->store(true);
      c->Cancel();
    });
  }
  {
    std::lock_guard<std::mutex> held(ctxMu_);
    // Read under the same lock that publishes ctx: a Suspend before this point is seen through
    // held_, a later one finds roundCtx_.
    if (held_) ctx->Cancel();
    roundCtx_ = ctx;
    roundEnd_ = end;
  }
  // The round's records, signal and budget never outlive it, whichever way it ends.
  struct Clear {
    discoverService& s;
    const std::optional<uint64_t>& budgetTimer;
    // clear is declared after the lock on discoverMux_ and so destroyed before it, which keeps
    // discovered_ covered while it is emptied.
    ~Clear() {
      if (budgetTimer) core::SystemClock().Cancel(*budgetTimer);
      s.discovered_.clear();
      std::lock_guard<std::mutex> held(s.ctxMu_);
      s.roundCtx_.reset();
      s.roundEnd_.reset();
    }
  } clear{*this, budgetTimer};
  discovered_.clear();
  try {
    ks::discover::Discover(registry_, ctx, end);
    if (overBudget->load()) {
      log::Printf("host discovery probes called off after %s; registering what was found",
                  core::FormatDuration(*budget));
    }
    // Reached after a cancelled round too, as long as Discover returns without throwing, so
    // partial finds are still handed on.
    RegisterHosts();
  } catch (...) {
    // Without this the timed runner (which has no restart policy) would end the process.
    log::Warnf("host discovery round failed: %s", core::PanicText(std::current_exception()));
  }
}

core::Hook<std::shared_ptr<DiscoverService>(uint64_t, const std::string&, std::shared_ptr<const Config>)> NewDiscover(
    [](uint64_t hostID, const std::string& hostName,
       std::shared_ptr<const Config> cfg) -> std::shared_ptr<DiscoverService> {
      return internal::NewDiscoverWith(hostID, hostName, std::move(cfg), ks::discover::TheRegistry());
    });

namespace internal {
// Limits only the round in Init, which runs on the caller's thread and would otherwise hold up
// start-up for as long as the probes take.
core::Duration startupRoundBudget = std::chrono::seconds(30);

std::shared_ptr<DiscoverService> NewDiscoverWith(uint64_t hostID, const std::string& hostName,
                                                 std::shared_ptr<const Config> cfg,
                                                 ks::discover::Registry& registry) {
  return std::make_shared<discoverService>(hostID, hostName, std::move(cfg), registry);
}
}  // namespace internal

}  // namespace ks::service::discover
