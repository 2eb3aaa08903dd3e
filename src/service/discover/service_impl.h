// The discovery service's record, shared by the service's own operations (discover.cpp) and its
// registrar side with the batch registration (registrar.cpp).
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "api-client/records.h"
#include "core/chan.h"
#include "core/ts/ts.h"
#include "service/discover/discover.h"
#include "service/ts_timed.h"
#include "tethra/context.h"

namespace ks::service::discover {

class discoverService final : public DiscoverService,
                              public ks::discover::Registrar,
                              public std::enable_shared_from_this<discoverService> {
 public:
  discoverService(uint64_t hostID, std::string hostName, std::shared_ptr<const Config> cfg,
                  ks::discover::Registry& registry);

  void Discover() override;
  void Init() override;
  void Start() override { timed_->Start(); }
  void Stop() override;
  void Suspend() override;
  void Resume() override;

  // Registrar (registrar.cpp). Only inside a round, under the round lock.
  int64_t MaxAvailableSlots() override;
  uint64_t OsHostID() override { return hostID_; }
  std::string OsHostName() override { return hostName_; }
  core::Result<std::shared_ptr<ks::discover::HostHandle>> RegisterHost(const ks::discover::Host& host) override;
  // Sends the round's records in one request and takes in the answer.
  void RegisterHosts();

  // A host the API knows.
  struct hostInfo {
    uint64_t id = 0;
    std::string hType;
  };

  // The round's records, in reporting order; only appended to during a round.
  std::vector<apiclient::HostAgents> discovered_;
  const std::shared_ptr<const Config> cfg_;

 private:
  core::Chan<ts::Ts> onStart(core::Latch quit);
  void onStop();
  void loadRegisteredHosts();
  // One round with registration under the round lock; with a budget, the round is ended (its
  // probes and its reading of processes called off) once it has passed since the round began.
  void runRound(std::optional<core::Duration> budget);
  // Ends the round in progress, if any.
  void cancelRound();

  const uint64_t hostID_;
  const std::string hostName_;
  ks::discover::Registry& registry_;
  std::unique_ptr<TsTimed> timed_;
  std::optional<core::Chan<ts::Ts>> ticker_;  // timed thread only
  std::map<std::string, hostInfo> hosts_;     // the known-host map
  std::mutex discoverMux_;                    // the round lock

  std::mutex ctxMu_;
  tethra::ContextPtr roundCtx_;  // the round in progress's cancel signal (its probes'); under ctxMu_
  tethra::ContextPtr roundEnd_;  // the round in progress's end, which raises roundCtx_; under ctxMu_
  bool held_ = false;            // between Suspend and Resume; under ctxMu_
};

}  // namespace ks::service::discover
