// RDS: DescribeDBInstances and DescribeDBClusters over the Query protocol, one page per call,
// without filters or page size; the next page is asked for with the previous page's Marker.
// Fields the answer leaves out are empty, false or 0; each record's fields are read from its
// direct children only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"

namespace ks::aws {

struct RdsEndpoint {
  std::string Address;
  int Port = 0;
};

struct DBInstance {
  std::string DBInstanceIdentifier;
  std::string DBInstanceStatus;
  std::string Engine;
  std::string EngineVersion;
  bool MultiAZ = false;
  std::optional<RdsEndpoint> Endpoint;  // absent while the instance has none
  int DbInstancePort = 0;
  std::string DBClusterIdentifier;
};

struct DBCluster {
  std::string DBClusterIdentifier;
  std::string Status;
  std::string Engine;
  std::string EngineVersion;
  bool MultiAZ = false;
  std::string Endpoint;
  int Port = 0;
};

struct DescribeDBInstancesOutput {
  std::vector<DBInstance> DBInstances;
  std::string Marker;  // "" on the last page
};

struct DescribeDBClustersOutput {
  std::vector<DBCluster> DBClusters;
  std::string Marker;
};

class RdsClient {
 public:
  explicit RdsClient(Config config) : client_(std::move(config), Service{"RDS", "rds", "rds"}) {}

  core::Result<DescribeDBInstancesOutput> DescribeDBInstances(const std::string& marker = "") const;
  core::Result<DescribeDBClustersOutput> DescribeDBClusters(const std::string& marker = "") const;

  const Client& client() const { return client_; }

 private:
  Client client_;
};

}  // namespace ks::aws
