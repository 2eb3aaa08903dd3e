// The RDS driver without AWS: the engine table, which instances and clusters are accepted, the
// paging rules against scripted pages, and whole rounds with a scripted source reporting through
// the real registry to a fake registrar.
#include "discover/drivers/awsrds/awsrds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/fmt.h"
#include "core/hash.h"
#include "supervisor/log_capture.h"

namespace ks::discover::awsrds {
namespace {

using supervisor::testing::LogCapture;

// The level tag ("DEBUG", "INFO", "WARN") of the first logged line holding `part`; "" when none.
std::string LevelOf(LogCapture& log, const std::string& part) {
  // The matched line has to begin with a bracketed tag. For "[WARN] x" start is 0 and close is 5,
  // so four characters from index 1 give "WARN". A part that itself begins with "] " matches only
  // text standing directly after a closing bracket, which callers use to pin a message to the
  // start of its line.
  const std::string text = log.text();
  size_t at = text.find(part);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t close = text.find(']', start);
  return text.substr(start + 1, close - start - 1);
}

aws::DBInstance Instance(std::string id, std::string engine, std::string address, int port,
                         std::string status = "available") {
  aws::DBInstance i;
  i.DBInstanceIdentifier = std::move(id);
  i.DBInstanceStatus = std::move(status);
  i.Engine = std::move(engine);
  // The version is the same for every engine, which is why expected texts below read "PostgreSQL
  // 8.0.35". DbInstancePort is left alone, so the port comes from the endpoint unless a test sets
  // it.
  i.EngineVersion = "8.0.35";
  i.Endpoint = aws::RdsEndpoint{std::move(address), port};
  return i;
}

aws::DBCluster Cluster(std::string id, std::string engine, std::string endpoint, int port) {
  // The fields are filled by position, so this line depends on the order in which aws::DBCluster
  // declares them.
  return aws::DBCluster{std::move(id), "available", std::move(engine), "15.4", false, std::move(endpoint), port};
}

// Engine names match exactly, with case: "mysql" is accepted and "MySQL" is not. A blank version
// adds nothing to the product text, not even a space. A version that is present is carried with a
// leading space, and that space shows up inside the quotes of the error, as in version " 8.0".
TEST(AwsRdsEngines, TableAndProductText) {
  struct Case {
    std::string engine, version, hostType, product, metricsAgent, error;
  } cases[] = {
      {"mysql", "5.7.22 MultiAZ", "mysql", "MySQL 5.7.22 MultiAZ", "ks-mysql-metrics", ""},
      {"aurora", "5.6.10a", "mysql", "Aurora MySQL 5.6.10a", "ks-mysql-metrics", ""},
      {"mariadb", "", "mysql", "MariaDB MySQL", "ks-mysql-metrics", ""},
      {"postgres", "  ", "pgsql", "PostgreSQL", "ks-pgsql-metrics", ""},
      {"aurora-postgresql", "15.4 cluster", "pgsql", "Aurora PostgreSQL 15.4 cluster", "ks-pgsql-metrics", ""},
      {"aurora-mysql", "8.0 cluster", "", "", "", R"(unsupported engine: "aurora-mysql" version " 8.0 cluster")"},
      {"oracle-ee", "", "", "", "", R"(unsupported engine: "oracle-ee" version "")"},
      {"MySQL", "8.0", "", "", "", R"(unsupported engine: "MySQL" version " 8.0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    auto [attrs, err] = hostAttrsBase(c.engine, c.version);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(attrs.hostType, c.hostType);
    EXPECT_EQ(attrs.product, c.product);
    // The agent set is computed by a function kept in the attributes, called with a binding and
    // the host's options. In poll mode it yields the metrics agent alone.
    auto [agents, aerr] = attrs.agents("h:1", {{"query-capture", "poll"}});
    ASSERT_FALSE(aerr) << aerr.message();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].Name, c.metricsAgent);
    EXPECT_EQ(agents[0].Options.at("binding"), "h:1");
  }
}

// Of fourteen instances four survive. Only the status "available" passes, so "modifying" and a
// blank status are refused too. Identifiers and addresses are trimmed before use, and whatever is
// blank after that is refused. Ports 0 and 65535 are both out of range, and an IPv6 address gets
// brackets in its binding.
TEST(AwsRdsListing, WhichInstancesAndClustersAreAccepted) {
  std::vector<aws::DBInstance> page = {
      Instance("stopped", "mysql", "a.example", 3306, "stopped"),
      Instance("creating", "mysql", "a.example", 3306, "creating"),
      Instance("modifying", "postgres", "a.example", 5432, "modifying"),
      Instance("blank-status", "mysql", "a.example", 3306, ""),
      Instance("aurora-mysql", "aurora-mysql", "a.example", 3306),
      Instance("  ", "mysql", "a.example", 3306),
      Instance("no-address", "mysql", "  ", 3306),
      Instance("max-port", "mysql", "a.example", 65535),
      Instance("no-port", "mysql", "a.example", 0),
      Instance(" db1 ", "mysql", " db1.example ", 3306),
      Instance("v6", "postgres", "2001:db8::5", 5432),
      Instance("own-port", "mariadb", "m.example", 3306),
      Instance("endpoint-port", "aurora", "au.example", 3306),
  };
  aws::DBInstance noEndpoint = Instance("no-endpoint", "mysql", "", 0);
  noEndpoint.Endpoint.reset();
  // A valid port of its own does not save this instance, since without an endpoint there is no
  // address to bind to.
  noEndpoint.DbInstancePort = 3306;
  page.push_back(noEndpoint);
  auto named = [&](const std::string& id) -> aws::DBInstance& {
    // The identifier is compared untrimmed, so " db1 " needs its blanks here. The result is
    // dereferenced without a check, so the name must be present in page.
    return *std::find_if(page.begin(), page.end(), [&](const aws::DBInstance& i) { return i.DBInstanceIdentifier == id; });
  };
  named(" db1 ").MultiAZ = true;
  named(" db1 ").EngineVersion = " 5.7.22 ";
  named("own-port").DbInstancePort = 3307;        // the instance's own port wins
  named("endpoint-port").DbInstancePort = 65535;  // out of range: the endpoint's port is used
  named("endpoint-port").DBClusterIdentifier = "au-cluster";

  awsRdsDriver d;
  LogCapture log;
  auto [hosts, inCluster] = d.discoverInstances([&](const std::string&) {
    return core::Result<aws::DescribeDBInstancesOutput>{{page, ""}, {}};
  });
  std::vector<std::string> got;
  for (const hostAttrs& h : hosts) got.push_back(h.name + " " + h.hostType + " " + h.bindings + " " + h.product);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "db1 mysql db1.example:3306 MySQL 5.7.22 MultiAZ",
                     "v6 pgsql [2001:db8::5]:5432 PostgreSQL 8.0.35",
                     "own-port mysql m.example:3307 MariaDB MySQL 8.0.35",
                     "endpoint-port mysql au.example:3306 Aurora MySQL 8.0.35",
                 }));
  // One accepted instance that names a cluster is enough to set this flag, here "endpoint-port"
  // with "au-cluster". The driver uses it to decide whether clusters are listed at all.
  EXPECT_TRUE(inCluster);
  EXPECT_EQ(LevelOf(log, R"(unsupported engine: "aurora-mysql" version " 8.0.35")"), "DEBUG") << log.text();
  for (const hostAttrs& h : hosts) EXPECT_TRUE(h.credentials.empty());

  std::vector<aws::DBCluster> clusters = {
      Cluster("pg", "aurora-postgresql", " pg.cluster.example ", 5432),
      Cluster("am", "aurora-mysql", "am.cluster.example", 3306),
      Cluster("  ", "aurora-postgresql", "x.example", 5432),
      Cluster("no-endpoint", "aurora-postgresql", "", 5432),
      Cluster("max-port", "aurora-postgresql", "x.example", 65535),
      Cluster("multi", "aurora", "multi.example", 3306),
  };
  clusters.push_back(Cluster("backing-up", "aurora", "b.example", 3306));
  clusters.back().Status = "backing-up";
  // Index 5 is "multi". The entry appended above comes after it, so the index still holds.
  clusters[5].MultiAZ = true;
  auto cl = d.discoverClusters([&](const std::string&) {
    return core::Result<aws::DescribeDBClustersOutput>{{clusters, ""}, {}};
  });
  got.clear();
  for (const hostAttrs& h : cl) got.push_back(h.name + " " + h.hostType + " " + h.bindings + " " + h.product);
  // Clusters follow the same rules for blank names, endpoints, ports and status as instances.
  // Their version text gains the word "cluster", placed after "MultiAZ" when both apply.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "pg pgsql pg.cluster.example:5432 Aurora PostgreSQL 15.4 cluster",
                     "multi mysql multi.example:3306 Aurora MySQL 15.4 MultiAZ cluster",
                 }));
  EXPECT_FALSE(d.disabled);
}

// Pages by marker: the page for "" and each marker, each with its instances and next marker.
struct Script {
  std::map<std::string, std::pair<std::vector<aws::DBInstance>, std::string>> pages;
  std::vector<std::string> asked;  // the marker of every call; "fail" fails
  InstancePages Source() {
    // The function keeps a pointer to this Script, so the Script must stay where it is for as long
    // as the source is in use. Every marker is recorded before anything else, which means failed
    // calls are counted in asked as well.
    return [this](const std::string& marker) -> core::Result<aws::DescribeDBInstancesOutput> {
      asked.push_back(marker);
      if (marker == "fail") return {{}, core::Error::New("operation error RDS: DescribeDBInstances, boom")};
      auto it = pages.find(marker);
      if (it == pages.end()) return {{{}, "m" + std::to_string(asked.size())}, {}};  // endless distinct markers
      return {{it->second.first, it->second.second}, {}};
    };
  }
};

TEST(AwsRdsListing, PagingFollowsEveryMarkerUntilEmptyRepeatedOrCapped) {
  auto available = [](const std::string& id) { return Instance(id, "mysql", id + ".example", 3306); };
  auto stopped = [](const std::string& id) { return Instance(id, "mysql", id + ".example", 3306, "stopped"); };
  // The third case needs a memory of all markers, not just the latest: p3 points back to p2, which
  // differs from p3 but was already followed. Hosts gathered before a listing ends this way are
  // kept, so a1 and a3 make two.
  struct Case {
    std::string name;
    Script script;
    std::vector<std::string> asked;  // empty: kMaxPages pages of distinct markers
    size_t hosts;
    std::string warning;
  } cases[] = {
      {"a page without accepted instances does not end the listing",
       {{{"", {{stopped("s1"), stopped("s2")}, "p2"}}, {"p2", {{}, "p3"}}, {"p3", {{available("a1")}, ""}}}},
       {"", "p2", "p3"},
       1,
       ""},
      {"a marker given twice ends it",
       {{{"", {{available("a1")}, "p2"}}, {"p2", {{available("a2")}, "p2"}}}},
       {"", "p2"},
       2,
       "AWS RDS instance listing ended at a page marker given twice"},
      {"an older marker given again ends it",
       {{{"", {{available("a1")}, "p2"}}, {"p2", {{}, "p3"}}, {"p3", {{available("a3")}, "p2"}}}},
       {"", "p2", "p3"},
       2,
       "AWS RDS instance listing ended at a page marker given twice"},
      {"the page cap ends it", {{{"", {{available("a1")}, "p2"}}}}, {}, 1,
       core::Sprintf("AWS RDS instance listing ended after %d pages", kMaxPages)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    awsRdsDriver d;
    LogCapture log;
    auto [hosts, inCluster] = d.discoverInstances(c.script.Source());
    EXPECT_EQ(hosts.size(), c.hosts);
    if (c.asked.empty()) {
      EXPECT_EQ(c.script.asked.size(), static_cast<size_t>(kMaxPages));
      // The first call asks for "" and is given "p2". The second asks for "p2", which has no
      // scripted page, and gets "m2" because two calls are on record. The third call therefore
      // asks for "m2".
      EXPECT_EQ(c.script.asked[2], "m2");
    } else {
      EXPECT_EQ(c.script.asked, c.asked);
    }
    if (!c.warning.empty()) {
      EXPECT_EQ(LevelOf(log, c.warning), "WARN") << log.text();
    }
    EXPECT_FALSE(d.disabled);
    // Ending at a repeated marker or at the cap is not a failure, so the one detailed error report
    // is still unspent afterwards.
    EXPECT_TRUE(d.verboseErr);
  }
}

TEST(AwsRdsListing, FailuresDropTheListingAndOnlyTheFirstIsLoggedInFull) {
  awsRdsDriver d;
  d.envDiagnostics = "AWS_*_KEY set; creds file not found";
  // The first page succeeds with one acceptable instance and then points to the marker that fails,
  // so the error arrives when there is already something to lose.
  Script s{{{"", {{Instance("a1", "mysql", "a.example", 3306)}, "fail"}}}};
  s.pages[""].first[0].DBClusterIdentifier = "c";
  LogCapture log;
  auto first = d.discoverInstances(s.Source());
  EXPECT_TRUE(first.hosts.empty());
  EXPECT_FALSE(first.inCluster);  // what the first page gave is dropped
  EXPECT_FALSE(d.verboseErr);
  EXPECT_TRUE(log.Has("AWS RDS instance discovery failed: operation error RDS: DescribeDBInstances, boom\n")) << log.text();
  EXPECT_EQ(LevelOf(log, "AWS RDS instance discovery failed"), "INFO");
  // The leading "] " requires the diagnostics to be a log line of their own, directly behind the
  // level tag, and not a tail of the failure message.
  EXPECT_EQ(LevelOf(log, "] AWS_*_KEY set; creds file not found\n"), "INFO") << log.text();

  // The flag is shared: a later failure of either listing is a debug line without diagnostics.
  LogCapture later;
  auto clusters = d.discoverClusters([](const std::string&) -> core::Result<aws::DescribeDBClustersOutput> {
    return {{}, core::Error::New("operation error RDS: DescribeDBClusters, boom")};
  });
  EXPECT_TRUE(clusters.empty());
  EXPECT_EQ(LevelOf(later, "AWS RDS cluster discovery failed: operation error RDS: DescribeDBClusters, boom\n"),
            "DEBUG")
      << later.text();
  EXPECT_FALSE(later.Has("creds file"));
  // Failed listings leave the driver running, so a later round can try again.
  EXPECT_FALSE(d.disabled);
}

TEST(AwsRdsListing, MoreThanTheLimitDisablesTheDriver) {
  // 600 accepted per page: the second page passes the limit.
  std::vector<aws::DBInstance> many;
  for (int i = 0; i < 600; ++i) many.push_back(Instance(core::Sprintf("db%d", i), "postgres", "h.example", 5432));
  Script s{{{"", {many, "p2"}}, {"p2", {many, "p3"}}}};
  awsRdsDriver d;
  LogCapture log;
  // After page one 600 hosts are held, which is allowed. Page two brings the total to 1200, past
  // 1000, so p3 is never requested and the hosts already held are dropped as well.
  auto got = d.discoverInstances(s.Source());
  EXPECT_TRUE(got.hosts.empty());
  EXPECT_TRUE(d.disabled);
  EXPECT_EQ(s.asked, (std::vector<std::string>{"", "p2"}));
  EXPECT_EQ(LevelOf(log, "found 1000+ RDS instances, disabling driver"), "WARN") << log.text();
}

// A registrar that records every report; uuids may be known (id, stored options) or refused.
class FakeRegistrar : public Registrar {
 public:
  struct Report {
    Host host;
    std::vector<std::string> agents;
  };
  std::vector<Report> reports;
  // The key is the host's uuid. The value pairs the stored id with the stored options, which the
  // handle returns in place of the reported ones.
  std::map<std::string, std::pair<uint64_t, StringMap>> known;
  std::set<std::string> refused;

  int64_t MaxAvailableSlots() override { return 0; }
  uint64_t OsHostID() override { return 4242; }
  std::string OsHostName() override { return "box"; }
  core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host& host) override {
    // Refusal comes before the report is recorded, so reports holds accepted hosts only and tests
    // can count them.
    if (refused.count(host.UUID)) return {nullptr, TypeMismatch{host.UUID, "mongo", host.Type}.Err()};
    reports.push_back({host, {}});
    auto k = known.find(host.UUID);
    // A host not seen before gets id 0 and its own reported options. The report was pushed just
    // above, so its index is size minus one.
    if (k == known.end()) return {std::make_shared<Handle>(this, reports.size() - 1, 0, host.Options), {}};
    // Here the handle and an error come back together. ErrAlreadyRegistered does not mean failure:
    // the caller has to go on with the handle to set up agents.
    return {std::make_shared<Handle>(this, reports.size() - 1, k->second.first, k->second.second),
            ErrAlreadyRegistered};
  }

 private:
  struct Handle : HostHandle {
    Handle(FakeRegistrar* r, size_t i, uint64_t id, StringMap o) : r(r), i(i), id(id), options(std::move(o)) {}
    uint64_t ID() const override { return id; }
    core::Result<StringMap> Options() const override { return {options, {}}; }
    core::Error SetCredentials(const StringMap&) override { return core::Error::New("no credentials expected"); }
    core::Error SetupAgent(const Agent& a) override {
      // The report is reached through its index, because a pointer into the vector would dangle
      // once another host is pushed. Clearing reports makes older handles unusable, so tests do it
      // only between rounds.
      r->reports[i].agents.push_back(a.Name + " " + a.Options.at("binding"));
      return {};
    }
    // Id 0 stands for a new host, which is named by its uuid. Log lines therefore end in a uuid
    // for new hosts and in a number such as 77 for known ones.
    std::string String() const override { return id ? std::to_string(id) : r->reports[i].host.UUID; }
    FakeRegistrar* r;
    size_t i;
    uint64_t id;
    StringMap options;
  };
};

// The number must equal what FakeRegistrar::OsHostID returns, since the uuid is the MD5 of host
// id, slash and bindings.
std::string UUID(const std::string& bindings) { return core::Md5Hex("4242/" + bindings); }

struct Round {
  // Wires a driver to the fake registrar and replaces its two outside inputs, the environment and
  // the connection, before any Discover. The functions capture this, so a Round must not be copied
  // or moved. They read the lists and errors at call time, which lets a test change them between
  // rounds.
  Round() {
    driver = RegisterAwsRds(registry);
    registry.SetRegistrar(fake);
    driver->loadOptions.env = [](const std::string&) { return std::string(); };  // nothing set
    driver->connect = [this]() -> core::Result<rdsSource> {
      // Counted before the setup error is looked at, so a failed attempt shows up too.
      ++connects;
      if (setupErr) return {{}, setupErr};
      rdsSource s;
      s.instances = [this](const std::string&) {
        ++instanceCalls;
        return core::Result<aws::DescribeDBInstancesOutput>{{instances, ""}, {}};
      };
      s.clusters = [this](const std::string&) -> core::Result<aws::DescribeDBClustersOutput> {
        ++clusterCalls;
        if (clusterErr) return {{}, clusterErr};
        return {{clusters, ""}, {}};
      };
      return {s, {}};
    };
  }
  Registry registry;
  std::shared_ptr<FakeRegistrar> fake = std::make_shared<FakeRegistrar>();
  std::shared_ptr<awsRdsDriver> driver;
  std::vector<aws::DBInstance> instances;
  std::vector<aws::DBCluster> clusters;
  core::Error setupErr, clusterErr;
  int connects = 0, instanceCalls = 0, clusterCalls = 0;
};

TEST(AwsRdsDriver, RegisteredHiddenWithTheMetricsAgentsOnly) {
  Registry registry;
  RegisterAwsRds(registry);
  // Registration alone neither enables the driver nor lists it, yet its agents are known to the
  // registry. Only the two metrics agents are declared, which is why a query agent is turned down
  // in a later test.
  EXPECT_FALSE(registry.Enabled("awsrds"));
  EXPECT_TRUE(registry.Drivers().empty());
  auto agents = registry.AllAgents();
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<std::string>{"ks-mysql-metrics", "ks-pgsql-metrics"}));
}

TEST(AwsRdsDriver, ReportsInstancesThenClustersWithTheirMetricsAgents) {
  Round r;
  r.instances = {Instance("db1", "mysql", "db1.example", 3306), Instance("pg1", "postgres", "pg1.example", 5432)};
  r.instances[0].MultiAZ = true;
  r.instances[0].EngineVersion = "5.7.22";
  LogCapture log;
  r.driver->Discover();
  EXPECT_EQ(r.clusterCalls, 0);  // no instance names a cluster
  ASSERT_EQ(r.fake->reports.size(), 2u);
  const Host& h = r.fake->reports[0].host;
  EXPECT_EQ(h.UUID, UUID("db1.example:3306"));
  EXPECT_EQ(h.Name, "db1");
  EXPECT_EQ(h.Type, "mysql");
  EXPECT_EQ(h.Description, "MySQL 5.7.22 MultiAZ on db1 listening on db1.example:3306");
  // The driver reports poll mode for each new host, and that mode asks for no query agent.
  EXPECT_EQ(h.Options, (StringMap{{"query-capture", "poll"}}));
  EXPECT_FALSE(h.Orphan);
  EXPECT_EQ(r.fake->reports[0].agents, (std::vector<std::string>{"ks-mysql-metrics db1.example:3306"}));
  EXPECT_EQ(r.fake->reports[1].agents, (std::vector<std::string>{"ks-pgsql-metrics pg1.example:5432"}));
  EXPECT_EQ(LevelOf(log, "AWS RDS MySQL 5.7.22 MultiAZ bound to db1.example:3306"), "DEBUG");
  EXPECT_EQ(LevelOf(log, "MySQL 5.7.22 MultiAZ scheduled for registration as 'db1' with uuid " +
                             UUID("db1.example:3306")),
            "INFO");
  EXPECT_TRUE(log.Has("1 agent(s) registered for PostgreSQL 8.0.35 host " + UUID("pg1.example:5432") + "\n"));

  // A member of a cluster brings the clusters, reported after the instances; the endpoint that
  // an instance and a cluster share gives the same uuid twice.
  r.fake->reports.clear();
  r.instances[1].DBClusterIdentifier = "pgc";
  r.clusters = {Cluster("pgc", "aurora-postgresql", "pg1.example", 5432)};
  r.driver->Discover();
  // The counters run on across rounds. This is the first cluster call in two rounds, while
  // connects reaches 2.
  EXPECT_EQ(r.clusterCalls, 1);
  ASSERT_EQ(r.fake->reports.size(), 3u);
  EXPECT_EQ(r.fake->reports[2].host.Description, "Aurora PostgreSQL 15.4 cluster on pgc listening on pg1.example:5432");
  EXPECT_EQ(r.fake->reports[2].host.UUID, r.fake->reports[1].host.UUID);
  EXPECT_EQ(r.connects, 2);  // a new configuration each round
}

TEST(AwsRdsDriver, KnownRefusedAndDisallowedAgents) {
  Round r;
  r.instances = {Instance("known", "mysql", "k.example", 3306), Instance("refused", "mysql", "r.example", 3306),
                 Instance("bad-mode", "postgres", "b.example", 5432)};
  // Stored options win over the poll mode the driver reports. With "sniff" the agent set has two
  // members and one is turned down, hence "1 agent(s) registered" and "(1 failed)". With "tail" no
  // set can be built at all, but the host itself is still reported.
  r.fake->known[UUID("k.example:3306")] = {77, {{"query-capture", "sniff"}}};
  r.fake->known[UUID("b.example:5432")] = {78, {{"query-capture", "tail"}}};
  r.fake->refused.insert(UUID("r.example:3306"));
  LogCapture log;
  r.driver->Discover();
  // The refused host is absent, and its failure does not stop the one listed after it.
  ASSERT_EQ(r.fake->reports.size(), 2u);
  // The stored mode asks for the query agent too, which this driver may not set up.
  EXPECT_EQ(r.fake->reports[0].agents, (std::vector<std::string>{"ks-mysql-metrics k.example:3306"}));
  EXPECT_EQ(LevelOf(log, "uuid " + UUID("k.example:3306") + " is already known with id 77"), "DEBUG");
  EXPECT_EQ(LevelOf(log, "driver awsrds tried to register undefined agent ks-mysql-query"), "DEBUG");
  EXPECT_EQ(LevelOf(log, "agent not defined"), "WARN");
  EXPECT_TRUE(log.Has("1 agent(s) registered for MySQL 8.0.35 host 77 (1 failed)\n")) << log.text();
  EXPECT_EQ(LevelOf(log, "unable to register uuid " + UUID("r.example:3306") +
                             " (MySQL 8.0.35 r.example:3306): type mismatch for host " + UUID("r.example:3306")),
            "WARN");
  EXPECT_EQ(LevelOf(log, "unable to get agent set: bad query capture 'tail'"), "WARN");
}

TEST(AwsRdsDriver, SetupFailureAndTooManyClustersDisableForGood) {
  {
    Round r;
    r.setupErr = core::Error::New("failed to get shared config profile, nosuch");
    LogCapture log;
    r.driver->Discover();
    r.driver->Discover();
    // The second Discover has to return before connecting, so one attempt is all that is made.
    EXPECT_EQ(r.connects, 1);
    EXPECT_TRUE(r.driver->disabled);
    EXPECT_EQ(LevelOf(log, "AWS RDS setup failed: failed to get shared config profile, nosuch\n"), "WARN") << log.text();
    // The stubbed environment answers every variable with an empty string, which makes this text
    // independent of the machine running the test.
    EXPECT_EQ(LevelOf(log, "] AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found\n"), "WARN");
  }
  {
    Round r;
    r.instances = {Instance("db1", "aurora-postgresql", "db1.example", 5432)};
    r.instances[0].DBClusterIdentifier = "c";
    // One more than the limit of 1000. The instance above names a cluster, without which the
    // clusters would not be listed and the limit not reached.
    for (int i = 0; i < 1001; ++i) r.clusters.push_back(Cluster(core::Sprintf("c%d", i), "aurora-postgresql", "c", 5432));
    LogCapture log;
    r.driver->Discover();
    // Instances are listed first but reported only after the cluster listing is done, so disabling
    // at that point leaves nothing registered.
    EXPECT_TRUE(r.fake->reports.empty());  // not even the instances
    EXPECT_TRUE(r.driver->disabled);
    EXPECT_EQ(LevelOf(log, "found 1000+ RDS clusters, disabling driver"), "WARN");
    r.driver->Discover();
    EXPECT_EQ(r.connects, 1);
  }
  {
    Round r;  // a failed cluster listing keeps the instances
    r.instances = {Instance("db1", "aurora-postgresql", "db1.example", 5432)};
    r.instances[0].DBClusterIdentifier = "c";
    r.clusterErr = core::Error::New("operation error RDS: DescribeDBClusters, boom");
    LogCapture log;
    r.driver->Discover();
    EXPECT_EQ(r.fake->reports.size(), 1u);
    EXPECT_FALSE(r.driver->disabled);
    // As the first listing failure of this driver it is logged at INFO with diagnostics, whereas a
    // setup failure is a WARN and disables the driver.
    EXPECT_EQ(LevelOf(log, "AWS RDS cluster discovery failed: operation error RDS: DescribeDBClusters, boom\n"), "INFO")
        << log.text();
    EXPECT_EQ(LevelOf(log, "] AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found\n"), "INFO");
  }
}

}  // namespace
}  // namespace ks::discover::awsrds
