// The RDS driver "awsrds": the MySQL-family and PostgreSQL-family instances and clusters of the
// RDS account that the host's AWS credentials reach, each available one reported as a host for
// the kind's metrics agent, which polls it over the network. Hidden: it runs only with
// "use-drv-awsrds" set to true. It has no options of its own; region, credentials and endpoint
// come from the standard AWS environment variables, the shared credentials and config files and
// the instance's role (aws/config.h).
//
// Each round makes a new AWS configuration and RDS client, lists the instances and, when one of
// the accepted instances belongs to a cluster, the clusters, and reports every accepted entry
// (instances first, in the order AWS gave them). The driver never asks for free slots: every
// entry is reported.
//
// Listing: every page that carries a Marker is followed by the next one, also after a page that
// added nothing (so stopped instances on one page never hide available ones on the next); the
// listing stops at the first page without a Marker, at a Marker it has already followed, or
// after kMaxPages pages, keeping what it has. A failed call drops the whole listing. More than
// kMaxHosts accepted entries switch the driver off for the life of the process, as does an AWS
// configuration that cannot be loaded.
//
// Each AWS call is bounded by the client's request time-out, so a silent endpoint costs one
// time-out per round. Error texts of the AWS client carry no keys, tokens or signatures; the
// credential diagnostics logged with the first failure name variables and files only.
//
// Runs only inside a discovery round, one round at a time: no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aws/config.h"
#include "aws/rds.h"
#include "core/error.h"
#include "discover/service/registry.h"

namespace ks::discover {
class Registry;
}

namespace ks::discover::awsrds {

// The agent-set function of one database kind: (bindings, host options) to the agents.
using agentsFunc = std::function<core::Result<std::vector<Agent>>(const std::string&, const StringMap&)>;

// One candidate host.
struct hostAttrs {
  std::string hostType;  // "mysql" or "pgsql"
  std::string product;   // e.g. "MySQL 8.0.35 MultiAZ"
  std::string name;      // the RDS identifier
  std::string bindings;  // address and port joined as host and port
  agentsFunc agents;
  StringMap credentials;  // never filled: RDS hosts get no credentials
};

// The engine table: the host type, product and agents of an engine, with the product text
// followed by a blank and `version` when `version` is not blank. Any other engine is the error
// "unsupported engine: %q version %q" (the version as it would be appended, blank included).
core::Result<hostAttrs> hostAttrsBase(const std::string& engine, const std::string& version);

// One page of each listing, from the page's Marker ("" for the first page).
using InstancePages = std::function<core::Result<aws::DescribeDBInstancesOutput>(const std::string& marker)>;
using ClusterPages = std::function<core::Result<aws::DescribeDBClustersOutput>(const std::string& marker)>;

// The RDS calls of one round.
struct rdsSource {
  InstancePages instances;
  ClusterPages clusters;
};

inline constexpr size_t kMaxHosts = 1000;  // accepted entries of one listing before the driver stops
inline constexpr int kMaxPages = 100;      // pages of one listing

class awsRdsDriver : public Driver {
 public:
  awsRdsDriver();
  awsRdsDriver(const awsRdsDriver&) = delete;  // connect refers to this driver
  awsRdsDriver& operator=(const awsRdsDriver&) = delete;

  void Discover() override;

  // The accepted instances, and whether one of them belongs to a cluster.
  struct instanceList {
    std::vector<hostAttrs> hosts;
    bool inCluster = false;
  };
  instanceList discoverInstances(const InstancePages& pages);
  std::vector<hostAttrs> discoverClusters(const ClusterPages& pages);
  // Reports one entry and sets up its agents.
  void addInstance(const hostAttrs& attrs);

  std::shared_ptr<DriverRegistrar> registrar;
  std::string envDiagnostics;  // computed at the first Discover and kept
  bool verboseErr = true;      // the first listing failure alone is logged in full
  bool disabled = false;       // once set, the driver does nothing more

  // Where the AWS configuration comes from (default: the process environment, the service
  // transport, instance metadata directly, the client's time-outs).
  aws::LoadOptions loadOptions;
  // Makes the round's RDS calls from loadOptions; an error means the configuration cannot be
  // loaded. Tests replace it with a source of their own.
  std::function<core::Result<rdsSource>()> connect;
};

// Registers the driver (hidden, no options, the MySQL and PostgreSQL metrics agents); returns it.
std::shared_ptr<awsRdsDriver> RegisterAwsRds(Registry& registry);

}  // namespace ks::discover::awsrds
