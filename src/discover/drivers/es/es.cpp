/*
 * Recognises Elasticsearch servers among java processes by their bootstrap class and reports the
 * one address on the REST port. The constructor gives the finder both validators, one for the
 * command line and one for the bindings. The choice rests on port numbers alone, so no connection
 * is opened here.
 */
#include "discover/drivers/es/es.h"

#include "core/strings.h"
#include "log/log.h"
#include "sys/ps/bindings.h"
#include "tethra/addr.h"

namespace ks::discover::es {

namespace {

constexpr uint16_t kRESTPort = 9200;

}  // namespace

core::Result<std::vector<Agent>> HostAgents(const std::string& bindings, const StringMap& options) {
  return drivers::HostAgents(drivers::kESAgents, bindings, options);
}

bool validatorCmdline(const std::vector<std::string>& args) {
  // The class name may stand in any argument, since the whole joined line is searched.
  return core::Join(args, " ").find("org.elasticsearch.bootstrap.Elasticsearch") != std::string::npos;
}

core::Result<std::string> validatorBindings(const std::string& bindings) {
  const sys::ps::Bindings parsed = sys::ps::ParseBindings(bindings, true);
  // The transport port (9300) is never a REST port; any other port would need a probe to tell,
  // and none is made, so only 9200 counts.
  std::vector<std::string> rest;
  for (const std::string& addr : parsed.GetRawBinds()) {
    const uint16_t port = tethra::GetIPandPortStr(addr).second;
    // Addresses on other ports are dropped silently: with 9200 and 9300 open, only the 9200
    // address is kept.
    if (port == kRESTPort) rest.push_back(addr);
  }
  // Two addresses on 9200 are refused rather than one being picked arbitrarily.
  if (rest.size() > 1) return {"", core::Error::New("multiple REST ports")};
  if (rest.size() == 1) return {sys::ps::NewBindings(rest, parsed.GetNamespace()).String(), {}};
  // From here on the result is an error either way; the namespace only selects its text.
  if (!parsed.GetNamespace().empty()) {
    log::Debug("validatorBindings: can't probe non-std port in a namespace");
    return {"", core::Error::New("non-std port in a namespace")};
  }
  return {"", core::Error::New("REST validation failed")};
}

esDriver::esDriver()
    : FinderDriver(procname::NewFinder("Elasticsearch", {"java"}, {}, validatorCmdline, validatorBindings),
                   drivers::kESAgents, [] { return std::string("sniff"); }) {}

std::shared_ptr<esDriver> RegisterES(Registry& registry) {
  auto d = std::make_shared<esDriver>();
  drivers::RegisterFinderDriver(registry, "es", d, drivers::kESAgents, {}, true);
  return d;
}

}  // namespace ks::discover::es
