/*
 * Turns the user's listed URIs into registered hosts with credentials and agents. Discover parses
 * the list once and then hands each parsed host to addInstance in every round. The registrar and
 * the option variables are members that RegisterManual connects to the registry, and this must
 * happen before the first round because addInstance uses the registrar unchecked.
 */
#include "discover/drivers/manual/manual.h"

#include "core/fmt.h"
#include "core/hash.h"
#include "core/strconv.h"
#include "discover/drivers/common/host_agents.h"
#include "log/log.h"

namespace ks::discover::manual {

manualDriver::manualDriver()
    : queryCapture(config::NewStringChoose("poll", {"sniff", "slow-log"})),
      logSource(config::NewStringChoose("local", {"aws"})) {}

void manualDriver::Discover() {
  // The flag keeps later rounds from appending the same hosts and errors again. It also means that
  // a change to hostURIs after the first round has no effect.
  if (!urisParsed) {
    for (const std::string& text : hostURIs) {
      auto plain = parseURI(text);
      if (!plain.err) {
        hosts.push_back(plain.value);
        continue;
      }
      auto named = parseNameURI(text);
      if (!named.err) {
        hosts.push_back(named.value);
        continue;
      }
      // The error of the plain form is kept because parseNameURI reports every failure as
      // ErrNoName, which would not tell the user what is wrong.
      uriParseErrors.push_back(plain.err);
    }
    urisParsed = true;
  }
  for (const auto& h : hosts) addInstance(*h);
  for (const core::Error& err : uriParseErrors) log::Warnln(err.message());
}

void manualDriver::addInstance(const hostAttrs& host) {
  log::Debugf("manual request for %s bound to %s", host.product, host.bindings);
  // The uuid depends only on the machine's id and the bindings, so it stays the same from round to
  // round and when the display name changes. Two URIs with the same host and port share one uuid.
  const std::string uuid = core::Md5Hex(core::FormatUint(registrar->OsHostID()) + "/" + host.bindings);
  const std::string name = host.name.empty() ? registrar->OsHostName() : host.name;
  StringMap options{{"query-capture", queryCapture.String()}};
  if (queryCapture.String() == "slow-log") options["log-source"] = logSource.String();
  Host h;
  h.UUID = uuid;
  h.Name = name;
  h.Type = host.hostType;
  h.Description = core::Sprintf("%s on %s listening on %s", host.product, name, host.bindings);
  h.Options = std::move(options);
  auto reg = registrar->RegisterHost(h);
  // From the second round on, an already registered host is the expected case; its handle is still
  // used below to refresh credentials and agents.
  if (reg.err && !reg.err.Is(ErrAlreadyRegistered)) {
    log::Warnf("unable to register uuid %s (%s %s): %s", uuid, host.product, host.bindings, reg.err);
    return;
  }
  HostHandle& handle = *reg.value;
  if (reg.err)
    log::Debugf("uuid %s is already known with id %d", uuid, handle.ID());
  else
    log::Printf("%s scheduled for registration as '%s' with uuid %s", host.product, name, uuid);

  // A failure here is only a warning, and the agents are still set up.
  if (core::Error err = handle.SetCredentials(host.credentials))
    log::Warnf("error setting credentials for host %s: %s", handle.String(), err);
  else
    log::Printf("credentials set for host %s", handle.String());

  SetupHostAgents(handle, host.product, [&](const StringMap& options) { return host.agents(host.bindings, options); });
}

std::shared_ptr<manualDriver> RegisterManual(Registry& registry) {
  auto d = std::make_shared<manualDriver>();
  DriverOpts opts{
      {"host-uri",
       {"Host URIs: [<hname>=]<schema>://[<user>[:<password>]@]<host>:<port>[/<db>][?key1=value1&...]", &d->hostURIs,
        false, true}},
      {"query-capture",
       {"Default to 'sniff', 'poll' or 'slow-log' (when available) to capture queries", &d->queryCapture, true, false}},
      {"log-source",
       {"Slow log source can be 'local' or 'aws'. Ignored if query-capture is not 'slow-log'", &d->logSource, true,
        false}},
  };
  d->registrar = registry.RegisterDriver("manual", d, drivers::AllKindAgents(), std::move(opts), false);
  return d;
}

}  // namespace ks::discover::manual
