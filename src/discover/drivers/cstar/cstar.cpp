/*
 * Recognises Cassandra and Scylla servers among java processes and reduces each one's listening
 * addresses to the single one to report. The driver's constructor hands the finder two callbacks:
 * validatorCmdline judges the arguments, validatorBindings the addresses. Port numbers decide
 * first, so a probe goes out only when no address is on 9042 and the bindings have no namespace.
 * Nothing is remembered between calls.
 */
#include "discover/drivers/cstar/cstar.h"

#include "core/strings.h"
#include "discover/drivers/common/host_agents.h"
#include "discover/drivers/cstar/jar_match.h"
#include "discover/drivers/cstar/probe.h"
#include "log/log.h"
#include "sys/ps/bindings.h"
#include "tethra/addr.h"

namespace ks::discover::cstar {

namespace {

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

enum class PortClass { kCql, kIgnored, kOther };

// Ignored ports are dropped before any probing, so they use up none of the probe budget.
PortClass ClassOf(uint16_t port) {
  switch (port) {
    case 9042:
      return PortClass::kCql;
    case 7000:
    case 7001:
    case 7199:
    case 8080:
    case 8778:
    case 8888:
    case 9160:
      return PortClass::kIgnored;
    default:
      return PortClass::kOther;
  }
}

std::string Kept(const std::string& address, const std::string& ns) {
  return sys::ps::NewBindings({address}, ns).String();
}

}  // namespace

bool validatorCmdline(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (EndsWith(args.front(), "scylla")) return true;
  const std::string cmdline = core::Join(args, " ");
  const bool cassandra = HasCassandraJar(cmdline);
  // A missing Jolokia jar is only logged; the process is accepted all the same.
  if (cassandra && !HasJolokiaJar(cmdline)) log::Println("found Cassandra without Jolokia jar");
  return cassandra;
}

core::Result<std::string> validatorBindings(const std::string& bindings) {
  const sys::ps::Bindings parsed = sys::ps::ParseBindings(bindings, true);
  const std::string& ns = parsed.GetNamespace();
  std::vector<std::string> cql, others;
  for (const std::string& address : parsed.GetRawBinds()) {
    switch (ClassOf(tethra::GetIPandPortStr(address).second)) {
      case PortClass::kCql:
        cql.push_back(address);
        break;
      case PortClass::kIgnored:
        break;
      case PortClass::kOther:
        others.push_back(address);
        break;
    }
  }
  // An address on 9042 settles the choice before the others are looked at: with ports 7000, 9042
  // and 9100 open, 9042 is returned and 9100 is never probed.
  if (cql.size() > 1) return {"", core::Error::New("multiple CQL ports")};
  if (cql.size() == 1) return {Kept(cql.front(), ns), {}};
  if (!ns.empty()) {
    log::Debugln("validatorBindings: can't probe non-std port in a namespace");
    return {"", core::Error::New("non-std port in a namespace")};
  }
  // One budget is shared by the whole loop, so many open ports do not multiply the waiting; once
  // it is spent, the remaining addresses fail.
  const common::ProbeBudget budget(cqlProbeBudget);
  for (const std::string& address : others) {
    if (validCqlBind(address, budget)) return {Kept(address, ns), {}};
  }
  return {"", core::Error::New("CQL validation failed")};
}

cstarDriver::cstarDriver()
    : FinderDriver(procname::NewFinder("Cassandra", {"java"}, {}, validatorCmdline, validatorBindings), drivers::kCstarAgents,
                   [] { return std::string("sniff"); }) {}

std::shared_ptr<cstarDriver> RegisterCstar(Registry& registry) {
  auto d = std::make_shared<cstarDriver>();
  drivers::RegisterFinderDriver(registry, "cstar", d, drivers::kCstarAgents, {}, false);
  return d;
}

}  // namespace ks::discover::cstar
