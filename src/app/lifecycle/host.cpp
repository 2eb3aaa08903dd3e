// Finding, correcting and registering the operating-system host and putting its default agents.
#include "app/lifecycle/host.h"

#include "api-client/json.h"
#include "core/clock.h"
#include "core/fmt.h"
#include "log/log.h"
#include "provider/api/api.h"

namespace ks::app {

namespace api = provider::api;
using apiclient::Host;

const core::Error errUnauthorized = core::Error::Sentinel("unauthorized");
const std::vector<std::string> osAgents = {"ks-steward", "ks-aggregator", "ks-os-metrics"};
core::Hook<void(core::Duration)> Sleep([](core::Duration d) { core::Sleep(d); });

std::string hostOS() { return sys::platform::kOS; }
std::string hostArch() { return sys::platform::Architecture(); }

namespace {

// The body of the property correction: members left out when empty ("uuid" is never filled).
struct hostProperties {
  // An empty string stands for "leave this member alone", so a caller fills just what has to
  // change.
  std::string UUID, Os, Arch;
};

// The writer's error is returned beside the text, so the string counts only when that error is
// empty.
core::Result<std::string> encode(const hostProperties& p) {
  apiclient::JsonWriter w;
  w.BeginObject();
  if (!p.UUID.empty()) w.Key("uuid").String(p.UUID);
  if (!p.Os.empty()) w.Key("os").String(p.Os);
  if (!p.Arch.empty()) w.Key("arch").String(p.Arch);
  w.EndObject();
  return {w.str(), w.err()};
}

// A host record without an id (0, or the member missing) names no host: the id is what every
// later request of the run is made for.
const char* const kNoHostID = "invalid API response: host without an id";

}  // namespace

// The loop ends in three ways: an unauthorized answer, an empty list, or exactly one record with
// an id. Anything else is logged and asked again after the lookup interval. Two records for one
// uuid are such a case, since nothing here tells which of them is this machine.
core::Result<std::optional<Host>> lookup(const config::AppOptions& opts, const std::string& uuid) {
  if (uuid.empty()) return {};
  log::Printf("looking for host with uuid %s", uuid);
  Host found;
  for (;;) {
    auto [hosts, resp, err] = api::HostsAPI->List({api::Filters{{"uuid", uuid}}});
    // Checked before err: an unauthorized answer that also carries an error would otherwise be
    // retried without end.
    if (api::IsUnauthorized(resp)) return {std::nullopt, errUnauthorized};
    if (err) {
      log::Warnf("can't get host by uuid: %s", err);
    } else if (hosts.size() > 1) {
      log::Warnf("host lookup by uuid found %d hosts", hosts.size());
    } else if (hosts.empty()) {
      // An empty list is a valid answer and not a failure, so it returns at once without a retry.
      return {};
    } else if (hosts[0].ID == 0) {
      log::Warnf("can't get host by uuid: %s", kNoHostID);
    } else {
      found = hosts[0];
      break;
    }
    Sleep(opts.LookupRetryInterval());
  }
  log::Printf("found host with id %d", found.ID);
  return {found, {}};
}

// Lookup failures are retried inside lookup, but the correction is sent once and its error goes
// back to the caller.
core::Result<std::optional<Host>> lookupOsHost(const config::AppOptions& opts, const sys::OsHostInfo& hostInfo) {
  auto [host, err] = lookup(opts, hostInfo.GetUUID());
  if (err || !host) return {std::nullopt, err};
  const std::string os = hostOS(), arch = hostArch();
  if (host->Os == os && host->Arch == arch) return {host, {}};
  // Only the differing members are set. A record with os "linux" and another arch, on a linux
  // machine, sends a body with "arch" alone.
  hostProperties props;
  if (host->Os != os) {
    log::Printf("updating OS from %s to %s", core::Shown(host->Os), os);
    props.Os = os;
  }
  if (host->Arch != arch) {
    log::Printf("updating arch from %s to %s", core::Shown(host->Arch), arch);
    props.Arch = arch;
  }
  // The lambda holds its own copy of props, so encoding the body does not depend on this
  // function's locals.
  auto reply = api::HostsAPI->ModifyProperties(host->ID, apiclient::Body::Encoded([props] { return encode(props); }));
  if (api::IsUnauthorized(reply.resp)) return {std::nullopt, errUnauthorized};
  if (reply.err) {
    return {std::nullopt, core::Errorf("error updating properties for host %d: %s", host->ID, reply.err)};
  }
  return {host, {}};
}

core::Result<Host> registerOsHost(config::AppOptions& opts, const sys::OsHostInfo& hostInfo) {
  log::Printf("OS host not found; will register");
  Host h;
  h.UUID = hostInfo.GetUUID();
  h.Name = hostInfo.Hostname;
  h.Type = "os";
  h.Description = "Server " + hostInfo.Hostname + " version " + hostInfo.Version;
  h.Os = hostOS();
  h.Arch = hostArch();
  // An install id of 0 means none: the record then carries no "install-id" option and no hold is
  // started below.
  const int64_t installID = opts.InstallID();
  if (installID != 0) h.Options = {{"install-id", std::to_string(installID)}};
  const core::Duration interval = opts.RegisterRetryInterval();
  Host created;
  for (;;) {
    auto [answer, resp, err] = api::HostsAPI->Create(&h);
    // Both conditions are needed, because an answer without an error may still lack an id, and the
    // agents are later put under that id.
    if (!err && answer.ID != 0) {
      created = answer;
      break;
    }
    if (api::IsUnauthorized(resp)) return {{}, errUnauthorized};
    // Without an error, this point is reached only when the answer's id was 0, hence the fallback
    // text.
    std::string reason = err ? err.message() : kNoHostID;
    // A 403 changes only the logged reason; the request is still repeated after the interval.
    if (resp && resp->StatusCode == 403) reason = "the API refused the registration (403 Forbidden)";
    log::Warnf("unable to register OS (retrying in %s): %s", interval, reason);
    Sleep(interval);
  }
  if (installID != 0) opts.EnforceRegistrationHold();
  log::Printf("registered OS host with id %d", created.ID);
  return {created, {}};
}

// The list is built once and sent whole on every attempt, so a retry repeats the same request.
// Each agent carries this program's version.
core::Error registerOsAgents(const config::AppOptions& opts, uint64_t hostID) {
  std::vector<apiclient::Agent> agents;
  for (const std::string& name : osAgents) {
    apiclient::Agent a;
    a.Agent = name;
    a.TargetHost = hostID;
    a.Version = opts.Version();
    agents.push_back(a);
  }
  const core::Duration interval = opts.RegisterRetryInterval();
  for (;;) {
    auto [answer, resp, err] = api::AgentsAPI->Put(hostID, agents);
    if (!err) break;
    if (api::IsUnauthorized(resp)) return errUnauthorized;
    log::Warnf("couldn't add default agents for OS host %d (retrying in %s): %s", hostID, interval, err);
    Sleep(interval);
  }
  log::Printf("added default agents for OS host %d (version %s)", hostID, opts.Version());
  return {};
}

}  // namespace ks::app
