/*
 * Runs one discovery round: connect supplies the two paged calls, the listings turn their pages
 * into candidates, and addInstance registers each candidate and sets up its agents. Nothing is
 * registered until the listings are done. The disabled flag, which the listings can also set, ends
 * this round and turns later ones into no-ops.
 */
#include "discover/drivers/awsrds/awsrds.h"

#include "aws/examine.h"
#include "core/fmt.h"
#include "core/hash.h"
#include "core/strconv.h"
#include "discover/drivers/common/host_agents.h"
#include "log/log.h"

namespace ks::discover::awsrds {

awsRdsDriver::awsRdsDriver() {
  // Reads loadOptions when called, so changes made after construction still count.
  connect = [this]() -> core::Result<rdsSource> {
    auto [cfg, err] = aws::LoadDefaultConfig(loadOptions);
    if (err) return {{}, err};
    // Both page functions share ownership of the client, which therefore lives as long as either
    // of them.
    auto client = std::make_shared<const aws::RdsClient>(cfg);
    rdsSource s;
    s.instances = [client](const std::string& marker) { return client->DescribeDBInstances(marker); };
    s.clusters = [client](const std::string& marker) { return client->DescribeDBClusters(marker); };
    return {std::move(s), {}};
  };
}

void awsRdsDriver::Discover() {
  if (disabled) return;
  // Must precede connect and the listings, since their failure messages print this text.
  if (envDiagnostics.empty()) envDiagnostics = aws::ExamineEnvVars(loadOptions.env ? loadOptions.env : aws::ProcessEnv);
  auto [source, err] = connect();
  if (err) {
    log::Warnf("AWS RDS setup failed: %v", err);
    log::Warnf("%s", envDiagnostics);  // a line of its own
    disabled = true;
    return;
  }
  auto [hosts, inCluster] = discoverInstances(source.instances);
  if (inCluster && !disabled) {
    auto clusters = discoverClusters(source.clusters);
    hosts.insert(hosts.end(), std::make_move_iterator(clusters.begin()), std::make_move_iterator(clusters.end()));
  }
  // Checked again because the cluster listing may have disabled the driver; the instances already
  // found are then dropped too.
  if (disabled) return;
  for (const hostAttrs& h : hosts) addInstance(h);
}

void awsRdsDriver::addInstance(const hostAttrs& attrs) {
  log::Debugf("AWS RDS %s bound to %s", attrs.product, attrs.bindings);
  // Derived from the OS host id and the bindings alone, so the same endpoint gets the same uuid in
  // every round, even if its product text changes.
  const std::string uuid = core::Md5Hex(core::FormatUint(registrar->OsHostID()) + "/" + attrs.bindings);
  Host h;
  h.UUID = uuid;
  h.Name = attrs.name;
  h.Type = attrs.hostType;
  h.Description = core::Sprintf("%s on %s listening on %s", attrs.product, attrs.name, attrs.bindings);
  h.Options = {{"query-capture", "poll"}};
  auto reg = registrar->RegisterHost(h);
  // An already registered host still comes with a usable handle, so its agents are set up again
  // below.
  if (reg.err && !reg.err.Is(ErrAlreadyRegistered)) {
    log::Warnf("unable to register uuid %s (%s %s): %s", uuid, attrs.product, attrs.bindings, reg.err);
    return;
  }
  HostHandle& handle = *reg.value;
  if (reg.err)
    log::Debugf("uuid %s is already known with id %d", uuid, handle.ID());
  else
    log::Printf("%s scheduled for registration as '%s' with uuid %s", attrs.product, attrs.name, uuid);

  SetupHostAgents(handle, attrs.product, [&](const StringMap& options) { return attrs.agents(attrs.bindings, options); });
}

std::shared_ptr<awsRdsDriver> RegisterAwsRds(Registry& registry) {
  auto d = std::make_shared<awsRdsDriver>();
  d->registrar = registry.RegisterDriver(
      "awsrds", d, {drivers::kMySQLAgents.metricsAgent, drivers::kPostgresAgents.metricsAgent}, {}, true);
  return d;
}

}  // namespace ks::discover::awsrds
