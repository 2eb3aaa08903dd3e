// The engine table and the two listings: which RDS instances and clusters become candidate hosts,
// and how the pages of a listing are followed.
#include <optional>
#include <set>

#include "core/fmt.h"
#include "core/strings.h"
#include "discover/drivers/awsrds/awsrds.h"
#include "discover/drivers/common/host_agents.h"
#include "log/log.h"
#include "tethra/hostport.h"

namespace ks::discover::awsrds {
namespace {

struct Engine {
  const char* engine;
  const char* hostType;
  const char* product;
  const drivers::AgentKind* kind;
};

const Engine kEngines[] = {
    {"mysql", "mysql", "MySQL", &drivers::kMySQLAgents},
    {"aurora", "mysql", "Aurora MySQL", &drivers::kMySQLAgents},
    {"mariadb", "mysql", "MariaDB MySQL", &drivers::kMySQLAgents},
    {"postgres", "pgsql", "PostgreSQL", &drivers::kPostgresAgents},
    {"aurora-postgresql", "pgsql", "Aurora PostgreSQL", &drivers::kPostgresAgents},
};

bool ValidPort(int port) { return port >= 1 && port <= 65534; }

std::string Trim(const std::string& s) { return std::string(core::TrimSpace(s)); }

// The version text of an entry: the engine version trimmed, then the entry's suffixes.
std::string VersionText(const std::string& engineVersion, bool multiAZ, const char* suffix) {
  std::string v = Trim(engineVersion);
  if (multiAZ) v += " MultiAZ";
  return v + suffix;
}

// The candidate for an entry of a known engine with an address and a valid port; nothing (after
// the debug line of an unsupported engine) otherwise.
std::optional<hostAttrs> Candidate(const std::string& engine, const std::string& version, const std::string& name,
                                   const std::string& address, int port) {
  auto [attrs, err] = hostAttrsBase(engine, version);
  if (err) {
    log::Debugln(err.message());
    return std::nullopt;
  }
  if (name.empty() || address.empty() || !ValidPort(port)) return std::nullopt;
  attrs.name = name;
  attrs.bindings = tethra::JoinHostPort(address, std::to_string(port));
  return attrs;
}

// Follows the pages of one listing ("instance" or "cluster"), handing each page to accept, which
// appends the page's candidates. An empty list after a failed call or after more than kMaxHosts
// candidates (which switches the driver off).
template <class Page, class Accept>
std::vector<hostAttrs> FollowPages(awsRdsDriver& d, const char* kind,
                                   const std::function<core::Result<Page>(const std::string&)>& pages,
                                   Accept accept) {
  std::vector<hostAttrs> hosts;
  std::set<std::string> followed;
  std::string marker;
  for (int n = 1;; ++n) {
    auto [page, err] = pages(marker);
    if (err) {
      if (d.verboseErr) {
        d.verboseErr = false;
        log::Printf("AWS RDS %s discovery failed: %v", kind, err);
        log::Printf("%s", d.envDiagnostics);  // a line of its own
      } else {
        log::Debugf("AWS RDS %s discovery failed: %v", kind, err);
      }
      return {};
    }
    accept(page, hosts);
    if (hosts.size() > kMaxHosts) {
      log::Warnf("found %d+ RDS %ss, disabling driver", kMaxHosts, kind);
      d.disabled = true;
      return {};
    }
    if (page.Marker.empty()) break;
    if (!followed.insert(page.Marker).second) {
      log::Warnf("AWS RDS %s listing ended at a page marker given twice", kind);
      break;
    }
    if (n >= kMaxPages) {
      log::Warnf("AWS RDS %s listing ended after %d pages", kind, kMaxPages);
      break;
    }
    marker = page.Marker;
  }
  return hosts;
}

}  // namespace

core::Result<hostAttrs> hostAttrsBase(const std::string& engine, const std::string& version) {
  const std::string appended = core::TrimSpace(version).empty() ? std::string() : " " + version;
  for (const Engine& e : kEngines) {
    if (engine != e.engine) continue;
    hostAttrs a;
    a.hostType = e.hostType;
    a.product = e.product + appended;
    const drivers::AgentKind* kind = e.kind;
    a.agents = [kind](const std::string& bindings, const StringMap& options) {
      return drivers::HostAgents(*kind, bindings, options);
    };
    return {std::move(a), {}};
  }
  return {{}, core::Errorf("unsupported engine: %q version %q", engine, appended)};
}

awsRdsDriver::instanceList awsRdsDriver::discoverInstances(const InstancePages& pages) {
  bool inCluster = false;
  auto hosts = FollowPages(*this, "instance", pages, [&](const aws::DescribeDBInstancesOutput& page, auto& out) {
    for (const aws::DBInstance& i : page.DBInstances) {
      if (i.DBInstanceStatus != "available") continue;
      const int port = ValidPort(i.DbInstancePort) ? i.DbInstancePort : (i.Endpoint ? i.Endpoint->Port : 0);
      auto c = Candidate(i.Engine, VersionText(i.EngineVersion, i.MultiAZ, ""), Trim(i.DBInstanceIdentifier),
                         i.Endpoint ? Trim(i.Endpoint->Address) : std::string(), port);
      if (!c) continue;
      if (!i.DBClusterIdentifier.empty()) inCluster = true;
      out.push_back(std::move(*c));
    }
  });
  if (hosts.empty()) inCluster = false;  // a failed listing drops what earlier pages gave
  return {std::move(hosts), inCluster};
}

std::vector<hostAttrs> awsRdsDriver::discoverClusters(const ClusterPages& pages) {
  return FollowPages(*this, "cluster", pages, [&](const aws::DescribeDBClustersOutput& page, auto& out) {
    for (const aws::DBCluster& c : page.DBClusters) {
      if (c.Status != "available") continue;
      auto h = Candidate(c.Engine, VersionText(c.EngineVersion, c.MultiAZ, " cluster"), Trim(c.DBClusterIdentifier),
                         Trim(c.Endpoint), c.Port);
      if (h) out.push_back(std::move(*h));
    }
  });
}

}  // namespace ks::discover::awsrds
