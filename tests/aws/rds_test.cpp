// The RDS listings: paging by Marker against moto_server, and the reading of answers.
#include "aws/rds.h"

#include <gtest/gtest.h>

#include <set>

#include "core/fmt.h"
#include "support.h"

namespace ks::aws {
namespace {

using testing::Contains;
using testing::FakeServer;
using testing::Moto;
using testing::SeenRequest;
using testing::ServerOptions;
using testing::TempDir;

TEST(Rds, InstancesAndClustersFromMotoInPages) {
  if (Moto::Shared().Url().empty()) GTEST_SKIP() << Moto::Shared().SkipReason();
  TempDir home;
  auto [cfg, err] = LoadDefaultConfig(ServerOptions(Moto::Shared().Url(), home.path()));
  ASSERT_FALSE(err) << err.message();
  RdsClient rds(cfg);
  auto create = [&](const std::string& operation, QueryParams params) {
    params.insert(params.end(), {{"MasterUsername", "admin"}, {"MasterUserPassword", "password123"}});
    auto [out, cerr] = rds.client().CallQuery(operation, "2014-10-31", params);
    ASSERT_FALSE(cerr) << cerr.message();
  };
  create("CreateDBCluster", {{"DBClusterIdentifier", "pg-cluster"}, {"Engine", "aurora-postgresql"}});
  // One more than a page of the service's default size.
  for (int i = 0; i < 101; i++) {
    QueryParams p = {{"DBInstanceIdentifier", core::Sprintf("db-%03d", i)},
                     {"Engine", i % 2 ? "mysql" : "postgres"},
                     {"DBInstanceClass", "db.t3.micro"},
                     {"AllocatedStorage", "20"}};
    if (i == 7) p.emplace_back("MultiAZ", "true");
    if (i == 9) p = {{"DBInstanceIdentifier", "db-009"}, {"Engine", "aurora-postgresql"},
                     {"DBInstanceClass", "db.r5.large"}, {"DBClusterIdentifier", "pg-cluster"}};
    create("CreateDBInstance", p);
  }

  std::set<std::string> names;
  std::vector<size_t> page_sizes;
  std::string marker;
  do {
    auto [page, derr] = rds.DescribeDBInstances(marker);
    ASSERT_FALSE(derr) << derr.message();
    page_sizes.push_back(page.DBInstances.size());
    for (const auto& d : page.DBInstances) {
      EXPECT_TRUE(names.insert(d.DBInstanceIdentifier).second) << d.DBInstanceIdentifier << " twice";
      EXPECT_EQ(d.DBInstanceStatus, "available");
      if (d.DBInstanceIdentifier == "db-007") {
        EXPECT_TRUE(d.MultiAZ);
      }
      if (d.DBInstanceIdentifier == "db-009") {
        EXPECT_EQ(d.DBClusterIdentifier, "pg-cluster");
      } else {
        EXPECT_EQ(d.DBClusterIdentifier, "");
        EXPECT_EQ(d.Engine, d.DBInstanceIdentifier.back() % 2 ? "mysql" : "postgres") << d.DBInstanceIdentifier;
        ASSERT_TRUE(d.Endpoint) << d.DBInstanceIdentifier;
        EXPECT_TRUE(Contains(d.Endpoint->Address, d.DBInstanceIdentifier)) << d.Endpoint->Address;
        EXPECT_EQ(d.Endpoint->Port, d.Engine == "mysql" ? 3306 : 5432);
      }
      EXPECT_FALSE(d.EngineVersion.empty());
    }
    marker = page.Marker;
  } while (!marker.empty());
  EXPECT_EQ(names.size(), 101u);
  EXPECT_GT(page_sizes.size(), 1u);

  auto [clusters, cerr] = rds.DescribeDBClusters();
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_EQ(clusters.DBClusters.size(), 1u);
  const DBCluster& c = clusters.DBClusters[0];
  EXPECT_EQ(c.DBClusterIdentifier, "pg-cluster");
  EXPECT_EQ(c.Engine, "aurora-postgresql");
  EXPECT_EQ(c.Status, "available");
  EXPECT_TRUE(Contains(c.Endpoint, "pg-cluster")) << c.Endpoint;
  EXPECT_EQ(c.Port, 5432);
}

// Two pages of clusters; the first record's nested elements carry names of its own fields.
const char* kClusterPage1 = R"(<DescribeDBClustersResponse xmlns="http://rds.amazonaws.com/doc/2014-10-31/">
  <DescribeDBClustersResult>
    <DBClusters>
      <DBCluster>
        <DBClusterIdentifier> c1 </DBClusterIdentifier>
        <Engine>aurora-mysql</Engine>
        <EngineVersion>8.0.mysql_aurora.3.04.0</EngineVersion>
        <DBClusterMembers><DBClusterMember><Status>in-sync</Status><Port>1</Port></DBClusterMember></DBClusterMembers>
        <VpcSecurityGroups><VpcSecurityGroupMembership><Status>active</Status></VpcSecurityGroupMembership></VpcSecurityGroups>
        <Endpoint>c1.cluster-x.us-east-1.rds.amazonaws.com</Endpoint>
        <MultiAZ>true</MultiAZ>
      </DBCluster>
    </DBClusters>
    <Marker>page-2 token/+=</Marker>
  </DescribeDBClustersResult>
</DescribeDBClustersResponse>)";

const char* kClusterPage2 = R"(<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters>
  <DBCluster><DBClusterIdentifier>c2</DBClusterIdentifier><Status>available</Status><Port>5432</Port></DBCluster>
</DBClusters></DescribeDBClustersResult></DescribeDBClustersResponse>)";

const char* kInstancePage = R"(<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>
  <DBInstance><DBInstanceIdentifier>creating</DBInstanceIdentifier><DBInstanceStatus>creating</DBInstanceStatus>
    <ReadReplicaSourceDBInstanceIdentifier>x</ReadReplicaSourceDBInstanceIdentifier>
    <DBSubnetGroup><DBSubnetGroupName>g</DBSubnetGroupName><Subnets><Subnet><SubnetStatus>Active</SubnetStatus></Subnet></Subnets></DBSubnetGroup>
  </DBInstance>
  <DBInstance><DBInstanceIdentifier>db</DBInstanceIdentifier><DBInstanceStatus>available</DBInstanceStatus>
    <Endpoint><Address>db.x.rds.amazonaws.com</Address><Port>3306</Port><HostedZoneId>Z</HostedZoneId></Endpoint>
    <DbInstancePort>0</DbInstancePort><MultiAZ>false</MultiAZ></DBInstance>
</DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>)";

TEST(Rds, AnswersReadByDirectChildrenAndMarkersSent) {
  FakeServer fake([](const SeenRequest& r) -> HttpResponse {
    if (Contains(r.Body, "Action=DescribeDBInstances")) return {200, {}, kInstancePage};
    if (Contains(r.Body, "Marker=")) return {200, {}, kClusterPage2};
    return {200, {}, kClusterPage1};
  });
  TempDir home;
  auto [cfg, err] = LoadDefaultConfig(ServerOptions(fake.Url(), home.path()));
  RdsClient rds(cfg);

  auto [p1, err1] = rds.DescribeDBClusters();
  ASSERT_FALSE(err1) << err1.message();
  ASSERT_EQ(p1.DBClusters.size(), 1u);
  EXPECT_EQ(p1.DBClusters[0].DBClusterIdentifier, " c1 ");  // as sent: the driver trims
  EXPECT_EQ(p1.DBClusters[0].Status, "");                   // not the member's or the group's
  EXPECT_EQ(p1.DBClusters[0].Port, 0);
  EXPECT_TRUE(p1.DBClusters[0].MultiAZ);
  EXPECT_EQ(p1.Marker, "page-2 token/+=");
  auto [p2, err2] = rds.DescribeDBClusters(p1.Marker);
  ASSERT_FALSE(err2) << err2.message();
  ASSERT_EQ(p2.DBClusters.size(), 1u);
  EXPECT_EQ(p2.DBClusters[0].Status, "available");
  EXPECT_EQ(p2.DBClusters[0].Port, 5432);
  EXPECT_EQ(p2.DBClusters[0].Endpoint, "");
  EXPECT_EQ(p2.Marker, "");

  auto [inst, ierr] = rds.DescribeDBInstances();
  ASSERT_FALSE(ierr) << ierr.message();
  ASSERT_EQ(inst.DBInstances.size(), 2u);
  EXPECT_FALSE(inst.DBInstances[0].Endpoint);
  EXPECT_EQ(inst.DBInstances[0].DBClusterIdentifier, "");
  ASSERT_TRUE(inst.DBInstances[1].Endpoint);
  EXPECT_EQ(inst.DBInstances[1].Endpoint->Port, 3306);
  EXPECT_EQ(inst.DBInstances[1].DbInstancePort, 0);

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Body, "Action=DescribeDBClusters&Version=2014-10-31");
  EXPECT_EQ(seen[1].Body, "Action=DescribeDBClusters&Version=2014-10-31&Marker=page-2%20token%2F%2B%3D");
  EXPECT_EQ(HeaderValue(seen[0].Headers, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_TRUE(Contains(HeaderValue(seen[0].Headers, "Authorization"), "/us-east-1/rds/aws4_request"));
}

TEST(Rds, ErrorAnswers) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {403,
       "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code>"
       "<Message>The security token included in the request is invalid.</Message></Error>"
       "<RequestId>r</RequestId></ErrorResponse>",
       "operation error RDS: DescribeDBInstances, StatusCode: 403, api error InvalidClientTokenId: \"The security token "
       "included in the request is invalid.\""},
      {503, "busy", "operation error RDS: DescribeDBInstances, StatusCode: 503, api error UnknownError: "},
      {200, "<Other/>", "operation error RDS: DescribeDBInstances, unexpected answer <Other>"},
      {200, "<DescribeDBInstancesResponse>", "operation error RDS: DescribeDBInstances, XML syntax error"},
  };
  TempDir home;
  for (const auto& c : cases) {
    FakeServer fake([&](const SeenRequest&) { return HttpResponse{c.status, {}, c.body}; });
    auto [cfg, err] = LoadDefaultConfig(ServerOptions(fake.Url(), home.path()));
    auto [out, derr] = RdsClient(cfg).DescribeDBInstances();
    ASSERT_TRUE(derr) << c.body;
    EXPECT_TRUE(derr.message().starts_with(c.want)) << derr.message();
  }
}

// Credentials from the container endpoint longer than a header field may be end the request with
// an error that gives their lengths (not their bytes), before anything reaches the service; at
// the longest a field holds they are sent.
TEST(Rds, CredentialsTooLongForAFieldFailTheRequestUnsent) {
  struct Case {
    size_t id, token;
    const char* want;  // "" when sent
  } cases[] = {
      {70'000, 100'000,
       "operation error RDS: DescribeDBInstances, credentials too long: the X-Amz-Security-Token field would be "
       "100000 bytes, at most 65533 (from container credentials: access key id of 70000 bytes, session token of "
       "100000)"},
      {70'000, 10, "operation error RDS: DescribeDBInstances, credentials too long: the Authorization field would be "},
      {20, 65'534, "credentials too long: the X-Amz-Security-Token field would be 65534 bytes, at most 65533"},
      {20, 65'533, ""},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Sprintf("id %d, token %d", c.id, c.token));
    const std::string id(c.id, 'I'), token(c.token, 'T');
    FakeServer creds([&](const SeenRequest&) {
      return HttpResponse{200, {},
                          R"({"AccessKeyId":")" + id + R"(","SecretAccessKey":"sk","Token":")" + token + R"("})"};
    });
    FakeServer fake([](const SeenRequest&) { return HttpResponse{200, {}, kInstancePage}; });
    auto [cfg, err] = LoadDefaultConfig(ServerOptions(
        fake.Url(), home.path(),
        {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", creds.Url()}}));
    ASSERT_FALSE(err) << err.message();
    RdsClient rds(cfg);
    for (int round = 0; round < 2; ++round) {  // each round alike: an error, never an exception
      auto [out, derr] = rds.DescribeDBInstances();
      if (!*c.want) {
        ASSERT_FALSE(derr) << derr.message();
        continue;
      }
      ASSERT_TRUE(derr);
      EXPECT_TRUE(Contains(derr.message(), c.want)) << derr.message();
      EXPECT_FALSE(Contains(derr.message(), "IIIIIIII") || Contains(derr.message(), "TTTTTTTT")) << derr.message();
    }
    EXPECT_EQ(fake.Requests().size(), *c.want ? 0u : 2u);
    ASSERT_FALSE(creds.Requests().empty());
  }
}

}  // namespace
}  // namespace ks::aws
