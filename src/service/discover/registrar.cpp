// The registrar side of the discovery service: slots, host reports and their handles, and the
// batch registration at the end of a round.
#include <algorithm>

#include "app/event/event.h"
#include "core/fmt.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "provider/sys/sys.h"
#include "provider/sysapi/sysapi.h"
#include "service/discover/service_impl.h"
#include "sys/os.h"

namespace ks::service::discover {

namespace {

// A map's default text form: map[key:value key:value] in key order.
std::string mapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  for (const auto& [k, v] : m) out += (out.size() > 4 ? " " : "") + k + ":" + v;
  return out + "]";
}

using ks::discover::Agent;
using ks::discover::Host;
using ks::discover::HostHandle;
using ks::discover::StringMap;

// Adds the entries of `from` whose keys `to` lacks.
void addMissing(StringMap& to, const StringMap& from) {
  for (const auto& [k, v] : from) to.emplace(k, v);
}

// A host reported in the current round: its record by position in the round's list (records are
// only appended during a round, so the position stays valid until the round ends). The handle of
// a later report of the same host (merged) adds to that record only what it lacks: credentials
// and agent options by key, agents by name.
class hostHandle final : public HostHandle {
 public:
  hostHandle(discoverService* svc, size_t index, uint64_t id, std::string str, bool merged = false)
      : svc_(svc), index_(index), id_(id), str_(std::move(str)), merged_(merged) {}

  uint64_t ID() const override { return id_; }
  core::Result<StringMap> Options() const override { return {record().Host.Options, {}}; }
  core::Error SetCredentials(const StringMap& credentials) override {
    if (merged_) {
      addMissing(record().Host.Credentials, credentials);
    } else {
      record().Host.Credentials = credentials;
    }
    return {};
  }
  core::Error SetupAgent(const Agent& agent) override;
  std::string String() const override { return str_; }

 private:
  apiclient::HostAgents& record() const { return svc_->discovered_.at(index_); }

  discoverService* svc_;
  size_t index_;
  uint64_t id_;
  std::string str_;
  bool merged_;
};

core::Error hostHandle::SetupAgent(const Agent& agent) {
  log::Printf("setting up %s for host %s", agent.Name, str_);
  apiclient::Agent a;
  a.Agent = agent.Name;
  a.Version = svc_->cfg_->Version();
  if (!agent.Options.empty()) {
    a.Config = agent.Options;
    log::Debugf("options for %s at host %s: %s", agent.Name, str_, mapText(agent.Options));
  } else {
    log::Debugf("no options set for %s at %s", agent.Name, str_);
  }
  apiclient::HostAgents& r = record();
  if (!r.Agents) r.Agents.emplace();
  if (merged_) {
    for (apiclient::Agent& have : *r.Agents) {
      if (have.Agent != a.Agent) continue;
      addMissing(have.Config, a.Config);
      return {};
    }
  }
  r.Agents->push_back(std::move(a));
  return {};
}

}  // namespace

int64_t discoverService::MaxAvailableSlots() {
  const int64_t limit = cfg_->HostDiscoveryLimit();
  if (limit < 0) return -1;
  return std::max<int64_t>(0, limit - static_cast<int64_t>(discovered_.size()));
}

core::Result<std::shared_ptr<HostHandle>> discoverService::RegisterHost(const Host& host) {
  // One record per uuid and round: a second report of the same host (a hand-listed host that a
  // process driver found first, two configured entries with one address) is merged into the
  // first, which keeps what it has and gains what it lacks (credentials, for one).
  for (size_t i = 0; i < discovered_.size(); ++i) {
    apiclient::HostAgents& r = discovered_[i];
    if (r.Host.UUID != host.UUID) continue;
    if (r.Host.Type != host.Type) {
      return {nullptr, ks::discover::TypeMismatch{host.UUID, r.Host.Type, host.Type}.Err()};
    }
    auto known = hosts_.find(host.UUID);
    const uint64_t id = known != hosts_.end() ? known->second.id : 0;
    // A known host's record carries the options the API stores, a new one's what was reported.
    if (id == 0) addMissing(r.Host.Options, host.Options);
    log::Debugf("host %s reported again in this round (%s); merged into the first report", host.UUID,
                host.Description);
    return {std::make_shared<hostHandle>(this, i, id, id != 0 ? std::to_string(id) : host.UUID, true),
            ks::discover::ErrAlreadyRegistered};
  }

  auto known = hosts_.find(host.UUID);
  if (known == hosts_.end()) {
    auto answer = provider::api::HostsAPI->List({{{"uuid", host.UUID}}});
    if (answer.err) {
      log::Debugf("error retrieving host list: %s", answer.err);
    } else if (answer.value.size() == 1) {
      const apiclient::Host& h = answer.value.front();
      if (h.UUID == host.UUID) {
        known = hosts_.insert_or_assign(host.UUID, hostInfo{h.ID, h.Type}).first;
      } else {
        log::Warnf("unexpected result from API: asked for host %s, got %s", host.UUID, h.UUID);
      }
    }
  }

  StringMap options = host.Options;
  uint64_t id = 0;
  if (known != hosts_.end()) {
    if (known->second.hType != host.Type) {
      return {nullptr, ks::discover::TypeMismatch{host.UUID, known->second.hType, host.Type}.Err()};
    }
    id = known->second.id;
    log::Debugln("rediscovered host", id);
    auto stored = provider::api::HostsAPI->GetConfig(id);
    if (stored.err) {
      log::Warnf("error reading options for host %d: %s", id, stored.err);
    } else {
      options = std::move(stored.value);
    }
  } else {
    log::Debugf("registering %s with uuid %s", host.Type, host.UUID);
  }

  apiclient::HostAgents record;
  apiclient::Host& h = record.Host;
  h.UUID = host.UUID;
  h.Parent = host.Orphan ? 0 : hostID_;
  h.Name = host.Name;
  h.Type = host.Type;
  h.Description = host.Description;
  h.Status = host.Orphan ? 2 : 0;
  h.Os = sys::platform::kOS;
  h.Arch = sys::platform::Architecture();
  h.Options = std::move(options);
  h.Discovered = provider::sys::TsNow();
  record.Agents.emplace();
  discovered_.push_back(std::move(record));

  const size_t index = discovered_.size() - 1;
  if (id != 0) {
    return {std::make_shared<hostHandle>(this, index, id, std::to_string(id)), ks::discover::ErrAlreadyRegistered};
  }
  return {std::make_shared<hostHandle>(this, index, 0, host.UUID), {}};
}

void discoverService::RegisterHosts() {
  const size_t sent = discovered_.size();
  log::Printf("registering %d discovered host(s)", sent);
  apiclient::HostAgentsRequest request;
  request.Data = discovered_;
  auto answer = provider::api::HostsAPI->RegisterMultiple(&request);
  if (answer.err) {
    log::Warnf("error in host registration: %s", answer.err);
    const bool serverSide = answer.resp && answer.resp->StatusCode >= 500 && answer.resp->StatusCode <= 599;
    if (answer.err.message().find("timeout") != std::string::npos || serverSide) {
      provider::sys::UpdateCheckin("RegisterHosts", "Failed", "");
    } else {
      const std::string event = app::event::Send(hostID_, "Host Registration", "warn", answer.err.message());
      provider::sys::UpdateCheckin("RegisterHosts", "Failed", event);
    }
    return;
  }

  const std::vector<apiclient::HostAgents> data = answer.value.Data.value_or(std::vector<apiclient::HostAgents>{});
  const std::vector<apiclient::Result> results = answer.value.Results.value_or(std::vector<apiclient::Result>{});
  size_t n = sent;
  if (data.size() != n || results.size() != n) {
    log::Warnf("registration of %d host(s) returned %d data and %d result item(s)", n, data.size(), results.size());
    n = std::min({n, data.size(), results.size()});
  }
  size_t registered = 0;
  for (size_t i = 0; i < n; ++i) {
    const apiclient::Host& mine = discovered_[i].Host;
    const apiclient::Host& theirs = data[i].Host;
    if (results[i].StatusCode != 200) {
      const std::string text = results[i].Description.empty()
                                   ? core::Sprintf("HTTP Status Code: %d", results[i].StatusCode)
                                   : results[i].Description;
      log::Warnf("error registering host %s: %s", mine.UUID, text);
      continue;
    }
    if (theirs.UUID != mine.UUID || theirs.Type != mine.Type) {
      log::Warnf("attempt to register %s host %s returned %s host %s (index %d)", mine.Type, mine.UUID, theirs.Type,
                 theirs.UUID, i);
      continue;
    }
    ++registered;
    if (hosts_.contains(mine.UUID)) {
      log::Printf("host %s already known with id %d", mine.UUID, theirs.ID);
    } else {
      hosts_[mine.UUID] = hostInfo{theirs.ID, mine.Type};
      log::Printf("host %s registered successfully with id %d", mine.UUID, theirs.ID);
    }
  }
  if (registered < sent) {
    const std::string text = core::Sprintf("registration failed for %d out of %d host(s)", sent - registered, sent);
    log::Warnf("%s", text);
    const std::string event = app::event::Send(hostID_, "Host Registration", "warn", text);
    provider::sys::UpdateCheckin("RegisterHosts", "Failed", event);
  } else {
    log::Printf("registration successful for %d host(s)", sent);
    provider::sys::UpdateCheckin("RegisterHosts", "OK", "");
  }
}

}  // namespace ks::service::discover
