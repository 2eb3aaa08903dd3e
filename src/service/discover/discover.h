// The discovery service: a timed background service that runs one discovery round at Init and
// then one per host-discovery interval, and registers the hosts each round finds with the API in
// one batch. It is the Registrar of the driver registry: the drivers report through it, and it
// decides how many hosts a round may still report (the host-discovery limit).
//
// A round holds the service's round lock from the first driver to the end of the registration.
// An exception of any kind that escapes a round (the registry's round contains each driver's own)
// is logged and ends only that round; the service goes on with the next tick.
//
// Suspend and Resume hold and release the delivery of ticks around the supervisor's agent-list
// request. Suspend ends the probes of a round in progress at once (the round's cancel signal,
// discover/service/round.h), and a round that starts before Resume runs with its probes ended
// from the start; each of the two waits for a round in progress at most kHoldWait, so the
// supervisor's poll never waits long on discovery (a round still registering then overlaps the
// request). Stop ends the probes of a round in progress the same way and waits for its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/config/views.h"
#include "core/duration.h"
#include "core/hook.h"
#include "discover/service/registry.h"
#include "service/service.h"

namespace ks::service::discover {

// HostDiscoveryInterval, HostDiscoveryLimit, SturdilyRunOpts (not read), Version.
using Config = app::config::DiscoverConfig;

// The longest that Suspend and Resume wait for a round in progress.
inline constexpr core::Duration kHoldWait = std::chrono::seconds(3);

class DiscoverService : public Service {
 public:
  // One round with registration, on the calling thread.
  virtual void Discover() = 0;
  // Sets itself as the registry's registrar, loads the hosts the API knows as children of the
  // operating-system host, and runs the first round on the calling thread. That round's probes
  // share one budget (internal::startupRoundBudget): once it has passed, the probes still to
  // come fail at once and the round registers what it found. The calling thread's cancel scope
  // (tethra::CancelScope) ends the API requests and the probes at once, so that a stop during
  // start-up does not wait for the round.
  void Init() override = 0;
  // After Start: nothing until the next multiple of the interval since the Unix epoch, then one
  // round in every window of the interval's whole seconds, at the second the host and the window
  // decide. A start after a stop goes on with the same tick source.
  void Start() override = 0;
  void Stop() override = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
};

// newDiscover(OS host id, OS host name, options) over the process's registry.
extern core::Hook<std::shared_ptr<DiscoverService>(uint64_t hostID, const std::string& hostName,
                                                   std::shared_ptr<const Config> cfg)>
    NewDiscover;

namespace internal {
// The budget of the probes of Init's round (30 s); tests shorten it.
extern core::Duration startupRoundBudget;

// The service over another registry (the tests' own).
std::shared_ptr<DiscoverService> NewDiscoverWith(uint64_t hostID, const std::string& hostName,
                                                 std::shared_ptr<const Config> cfg,
                                                 ks::discover::Registry& registry);
}  // namespace internal

}  // namespace ks::service::discover
