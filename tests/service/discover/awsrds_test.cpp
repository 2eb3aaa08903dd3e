// The RDS driver in the discovery service's rounds: the account's instances and clusters as
// moto_server lists them (engines in and outside the table, stopped instances, more than one
// page) registered with the simulated API; missing, expired and unusable credentials; an RDS
// endpoint that never answers. Each test keeps to its own region, since moto's state lasts for
// the test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <nlohmann/json.hpp>

#include "../../api-client/sim_api.h"
#include "aws/support.h"
#include "config/config.h"
#include "core/fmt.h"
#include "core/hash.h"
#include "discover/drivers/awsrds/awsrds.h"
#include "provider/api/api.h"
#include "provider/sys/sys.h"
#include "provider/sysapi/sysapi.h"
#include "service/discover/discover.h"
#include "sturdily/sturdily.h"
#include "supervisor/log_capture.h"
#include "sys/net/interfaces.h"

namespace ks::service::discover {
namespace {

using namespace std::chrono_literals;
using apiclient::testing::Recorded;
using apiclient::testing::SimAPI;
using aws::testing::Moto;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// The value needs more than 32 bits (4294967338 in decimal), so a parent id cut to 32 bits on its
// way into the batch would come out as 42 and fail the comparison.
constexpr uint64_t kOsHost = 0x1'0000'002A;

// The tests drive rounds by calling Init and Discover themselves and never start the service, so
// the 600 s interval plays no part in them. The limit of -1 holds back none of the hosts they
// expect.
class Opts final : public Config {
 public:
  core::Duration HostDiscoveryInterval() const override { return 600s; }
  int64_t HostDiscoveryLimit() const override { return -1; }
  const sturdily::RunOptions& SturdilyRunOpts() const override { return run_; }
  std::string Version() const override { return "2.4.1"; }

 private:
  // Kept as a member because SturdilyRunOpts hands out a reference, which has to stay valid as
  // long as the service holds this object.
  sturdily::RunOptions run_;
};

// Puts the RDS driver alone in a registry, switches it on through a parsed command line and builds
// a service over it that reports to the simulated API. Tests change the driver's loadOptions
// before running a round.
class RdsRounds : public ::testing::Test {
 protected:
  RdsRounds() {
    provider::api::InitClient(sim_.base(), "test-token");
    // The order of these steps matters: the driver joins the registry first, AddConfig then ties
    // the registry to the initialised config, and only after that can Parse accept the driver's
    // flag.
    driver_ = ks::discover::awsrds::RegisterAwsRds(registry_);
    c_.Name = "test";
    c_.Init();
    registry_.AddConfig(c_);
    // Both overrides live only until the constructor returns, which is long enough for Parse. They
    // keep the test program's own arguments and environment out of the configuration.
    core::Hook<std::vector<std::string>()>::Override a(config::argsFunc, [] {
      return std::vector<std::string>{"test", "--use-drv-awsrds=true"};
    });
    core::Hook<std::vector<std::string>()>::Override e(config::environFunc, [] { return std::vector<std::string>{}; });
    EXPECT_FALSE(c_.Parse());
    svc_ = internal::NewDiscoverWith(kOsHost, "web1", std::make_shared<Opts>(), registry_);
    // Until a test points it elsewhere: a loopback port nobody listens on, never the process's
    // own AWS settings.
    driver_->loadOptions = aws::testing::ServerOptions(
        "http://127.0.0.1:" + std::to_string(aws::testing::UnusedPort()), home_.path());
  }
  // The body runs before any member is destroyed, so the service stops while the hooks and the
  // simulated API are still there. The base URL outlives the fixture and is cleared so that it
  // doesn't point later tests at a server that is gone.
  ~RdsRounds() override {
    svc_->Stop();
    apiclient::APIBaseURL.clear();
  }

  // The bodies of the batch registrations so far.
  std::vector<Json> Batches() {
    // Keeps request order, so index 0 is the batch of Init's round and index 1 that of the first
    // Discover after it. Each call parses the whole list again; a copy taken earlier doesn't grow.
    std::vector<Json> out;
    for (auto& r : sim_.Requests()) {
      if (r.method == "PUT" && r.path == "/hosts" && r.query == "multi=true") out.push_back(Json::parse(r.inflated));
    }
    return out;
  }

  // Declared before the members that depend on it, and ready when the constructor body asks for
  // its base URL.
  SimAPI sim_{false};
  ks::discover::Registry registry_;
  config::Config c_;
  std::shared_ptr<ks::discover::awsrds::awsRdsDriver> driver_;
  std::shared_ptr<DiscoverService> svc_;
  aws::testing::TempDir home_;
  // The three hooks are members, not locals, so they cover every round of a test: a fixed clock, a
  // check-in that just returns the status it was given, and a single loopback interface in place
  // of the machine's own.
  core::Hook<ts::Ts()>::Override now_{provider::sys::TsNow, [] { return ts::Ts{1700000000}; }};
  core::Hook<std::string(const std::string&, const std::string&, const std::string&)>::Override update_{
      provider::sys::UpdateCheckin, [](const std::string&, const std::string& s, const std::string&) { return s; }};
  core::Hook<core::Result<std::vector<sys::net::Interface>>()>::Override ifaces_{
      sys::net::Interfaces, [] { return core::Result<std::vector<sys::net::Interface>>{{{"lo", 5, {}}}, {}}; }};
};

// Calls moto through the client with the master user added; fails the test on an error.
void Create(const aws::RdsClient& rds, const std::string& operation, aws::QueryParams params) {
  // The parameters are taken by value, so the added pair never reaches the caller's list. It goes
  // along with every operation, StopDBInstance included. A failed assertion here leaves only this
  // helper; the test itself carries on.
  params.insert(params.end(), {{"MasterUsername", "admin"}, {"MasterUserPassword", "password123"}});
  auto [out, err] = rds.client().CallQuery(operation, "2014-10-31", params);
  ASSERT_FALSE(err) << operation << ": " << err.message();
}

TEST_F(RdsRounds, MotoInstancesAndClustersAreRegisteredWithTheirMetricsAgents) {
  if (Moto::Shared().Url().empty()) GTEST_SKIP() << Moto::Shared().SkipReason();
  // The test's own client below is built from these same options, so it fills and lists exactly
  // the region that the driver will read.
  driver_->loadOptions = aws::testing::ServerOptions(Moto::Shared().Url(), home_.path(), {{"AWS_REGION", "eu-west-3"}});
  auto [cfg, err] = aws::LoadDefaultConfig(driver_->loadOptions);
  ASSERT_FALSE(err) << err.message();
  aws::RdsClient rds(cfg);
  auto instance = [](const std::string& id, const std::string& engine) {
    return aws::QueryParams{{"DBInstanceIdentifier", id}, {"Engine", engine}, {"DBInstanceClass", "db.t3.micro"},
                            {"AllocatedStorage", "20"}};
  };
  // A first page of the service's default size holds stopped instances only.
  for (int i = 0; i < 100; i++) {
    const std::string id = core::Sprintf("stopped-%03d", i);
    Create(rds, "CreateDBInstance", instance(id, "mysql"));
    // The driver has to pass over a whole page without a usable instance and still ask for the
    // next one.
    Create(rds, "StopDBInstance", {{"DBInstanceIdentifier", id}});
  }
  auto multiAZ = instance("my1", "mysql");
  multiAZ.emplace_back("MultiAZ", "true");
  Create(rds, "CreateDBInstance", multiAZ);
  auto maria = instance("maria1", "mariadb");
  // MariaDB is expected to come out as host type mysql with the MySQL agent, as the wanted list
  // below shows.
  maria.emplace_back("EngineVersion", "10.6.14");
  Create(rds, "CreateDBInstance", maria);
  Create(rds, "CreateDBInstance", instance("pg1", "postgres"));
  Create(rds, "CreateDBInstance", instance("ora1", "oracle-ee"));
  Create(rds, "CreateDBInstance", instance("sql1", "sqlserver-ex"));
  // Of the two clusters, only the PostgreSQL one is expected as a host. No instance uses
  // aurora-mysql, so the log line about that engine can come only from the cluster listing.
  Create(rds, "CreateDBCluster", {{"DBClusterIdentifier", "pgc"}, {"Engine", "aurora-postgresql"}});
  Create(rds, "CreateDBCluster", {{"DBClusterIdentifier", "myc"}, {"Engine", "aurora-mysql"}});
  Create(rds, "CreateDBInstance",
         {{"DBInstanceIdentifier", "pgc-1"}, {"Engine", "aurora-postgresql"}, {"DBInstanceClass", "db.r5.large"},
          {"DBClusterIdentifier", "pgc"}});

  // What moto lists, for the expected records.
  std::map<std::string, aws::DBInstance> listed;
  std::vector<std::set<std::string>> statuses;  // of each page
  // An empty marker asks for the first page, and each answer's marker asks for the next. The loop
  // ends when a page comes back without one, here after two passes.
  for (std::string marker;;) {
    auto [page, perr] = rds.DescribeDBInstances(marker);
    ASSERT_FALSE(perr) << perr.message();
    statuses.emplace_back();
    for (auto& d : page.DBInstances) {
      listed[d.DBInstanceIdentifier] = d;
      statuses.back().insert(d.DBInstanceStatus);
    }
    if ((marker = page.Marker).empty()) break;
  }
  // Guards the test's premise: if the listing fitted on one page, or a running instance came
  // first, the checks below would no longer prove that the driver follows markers.
  ASSERT_EQ(statuses.size(), 2u);
  ASSERT_EQ(statuses[0], (std::set<std::string>{"stopped"}));  // the available ones are all on page 2
  auto [clusters, cerr] = rds.DescribeDBClusters();
  ASSERT_FALSE(cerr) << cerr.message();

  // Created after the setup calls, so the captured text starts with the driver's first round.
  supervisor::testing::LogCapture log;
  svc_->Init();
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> got;
  for (const Json& item : batches[0]["data"]) {
    const Json& h = item["host"];
    std::string line = h["name"].get<std::string>() + " " + h["type"].get<std::string>();
    EXPECT_EQ(h["parent"], kOsHost);
    EXPECT_EQ(h["options"], Json({{"query-capture", "poll"}}));
    EXPECT_FALSE(h.contains("credentials"));
    const std::string desc = h["description"];
    // The binding is whatever follows the last space of the description: "... listening on h:3306"
    // gives "h:3306". The same text must turn up in the uuid and in the agent's config.
    const std::string bindings = desc.substr(desc.rfind(' ') + 1);
    // The uuid is the MD5 of "4294967338/" followed by the binding, so it stays the same for as
    // long as the parent and the address do.
    EXPECT_EQ(h["uuid"], core::Md5Hex(std::to_string(kOsHost) + "/" + bindings));
    ASSERT_EQ(item["agents"].size(), 1u);
    EXPECT_EQ(item["agents"][0]["config"]["binding"], bindings);
    line += " " + item["agents"][0]["agent"].get<std::string>();
    got.push_back(line);
  }
  // The comparison is ordered: instances as listed, then clusters. The Oracle and SQL Server
  // instances and the 100 stopped ones must be absent.
  std::vector<std::string> want = {"my1 mysql ks-mysql-metrics", "maria1 mysql ks-mysql-metrics",
                                   "pg1 pgsql ks-pgsql-metrics"};
  // A cluster member counts only if it was listed with an endpoint, since the binding is made from
  // one. The total is therefore five hosts or four.
  if (listed.at("pgc-1").Endpoint) want.push_back("pgc-1 pgsql ks-pgsql-metrics");
  want.push_back("pgc pgsql ks-pgsql-metrics");
  EXPECT_EQ(got, want) << log.text();

  const aws::DBInstance& my1 = listed.at("my1");
  const std::string my1Bindings = my1.Endpoint->Address + ":" + std::to_string(my1.Endpoint->Port);
  EXPECT_EQ(batches[0]["data"][0]["host"]["description"],
            "MySQL " + my1.EngineVersion + " MultiAZ on my1 listening on " + my1Bindings);
  EXPECT_EQ(batches[0]["data"][0]["agents"][0]["config"]["enable-perf-schema"], "true");
  // The cluster is reported after the instances, so it is the last entry whichever total applies.
  const Json& pgc = batches[0]["data"][got.size() - 1]["host"];
  EXPECT_THAT(pgc["description"].get<std::string>(), HasSubstr(" cluster on pgc listening on "));
  // The expected text breaks off at the opening quote of the version, which leaves the version
  // itself open.
  EXPECT_THAT(log.text(), HasSubstr(R"(unsupported engine: "oracle-ee" version ")"));
  EXPECT_THAT(log.text(), HasSubstr(R"(unsupported engine: "aurora-mysql" version ")"));
  EXPECT_THAT(log.text(), HasSubstr("registration successful for " + std::to_string(got.size()) + " host(s)"));

  // The next round reports the same hosts under the same uuids.
  svc_->Discover();
  batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1]["data"].size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(batches[1]["data"][i]["host"]["uuid"], batches[0]["data"][i]["host"]["uuid"]);
  }
}

TEST_F(RdsRounds, CredentialFailuresAreLoggedWithTheDiagnosticsOnceAndWithoutSecrets) {
  // An RDS endpoint that refuses the session token as expired.
  aws::testing::FakeServer expired([](const aws::testing::SeenRequest&) {
    return aws::HttpResponse{403, {},
                             "<ErrorResponse><Error><Type>Sender</Type><Code>ExpiredToken</Code>"
                             "<Message>The security token included in the request is expired</Message></Error>"
                             "</ErrorResponse>"};
  });
  // The temporary home has no credentials file in any of the three cases, so this ending is shared
  // by all their diagnostics.
  const std::string noFile =
      core::Sprintf("HOME is %s but %s/.aws/credentials does not exist", home_.path(), home_.path());
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string first;        // the first round's line
    std::string diagnostics;  // the line after it
    std::string level;        // their level
    std::string second;       // the next round's line ("" when the driver is off)
  } cases[] = {
      {"missing",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
       "AWS RDS instance discovery failed: operation error RDS: DescribeDBInstances, ",
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; " + noFile,
       "INFO",
       "[DEBUG]"},
      {"expired",
       {{"AWS_SESSION_TOKEN", "session-token-value"}},
       "AWS RDS instance discovery failed: operation error RDS: DescribeDBInstances, StatusCode: 403, api error "
       "ExpiredToken: \"The security token included in the request is expired\"\n",
       "AWS_*_KEY set; " + noFile,
       "INFO",
       "[DEBUG]"},
      {"unusable profile",
       {{"AWS_PROFILE", "nosuch"}},
       "AWS RDS setup failed: failed to get shared config profile, nosuch\n",
       "AWS_*_KEY set; " + noFile,
       "WARN",
       ""},
  };
  driver_->disabled = true;  // Init's round, which sets the registrar, leaves the driver out
  svc_->Init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_->loadOptions = aws::testing::ServerOptions(expired.Url(), home_.path(), c.env);
    // The cases share one driver, so what an earlier round left behind is reset here: the
    // collected diagnostics, the switch for the detailed first report, and the disabled flag,
    // which Init's round needed set.
    driver_->envDiagnostics.clear();
    driver_->verboseErr = true;
    driver_->disabled = false;
    supervisor::testing::LogCapture first;
    svc_->Discover();
    EXPECT_THAT(first.text(), HasSubstr(c.first));
    EXPECT_THAT(first.text(), HasSubstr("[" + c.level + "]"));
    // The bracket before and the line break after pin the diagnostics to a whole message, so extra
    // text at either end fails the test.
    EXPECT_THAT(first.text(), HasSubstr("] " + c.diagnostics + "\n"));
    supervisor::testing::LogCapture second;
    svc_->Discover();
    // A setup failure turns the driver off, so the second round must not mention it at all.
    // Credential failures leave it on and repeat the error at DEBUG level.
    if (c.second.empty()) {
      EXPECT_TRUE(driver_->disabled);
      EXPECT_THAT(second.text(), Not(HasSubstr("AWS RDS")));
    } else {
      EXPECT_THAT(second.text(), HasSubstr("[DEBUG] "));
      EXPECT_THAT(second.text(), HasSubstr("AWS RDS instance discovery failed: operation error RDS"));
      EXPECT_THAT(second.text(), Not(HasSubstr(noFile)));  // no diagnostics after the first
    }
    for (const char* secret :
         {"secret-testing", "session-token-value", "AKIDTESTING", "Signature", "Credential=", "X-Amz-Security-Token"}) {
      EXPECT_THAT(first.text() + second.text(), Not(HasSubstr(secret)));
    }
  }
  // The expired token reached the endpoint, signed; no round registered anything.
  auto seen = expired.Requests();
  // The last request seen belongs to the expired case, because the unusable profile that follows
  // fails during setup, before anything is sent.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(aws::HeaderValue(seen.back().Headers, "X-Amz-Security-Token"), "session-token-value");
  // Covers seven batches, one from Init and two from each case: a failing driver doesn't keep its
  // round from registering.
  for (const Json& b : Batches()) EXPECT_TRUE(b["data"].empty());
}

TEST_F(RdsRounds, ASilentEndpointCostsOneTimeOutPerRound) {
  aws::testing::SilentListener silent;
  driver_->loadOptions = aws::testing::ServerOptions(silent.Url(), home_.path());
  driver_->loadOptions.timeout = 200ms;
  std::atomic<int> calls{0};
  // The capture copies the original transport before the assignment replaces it, so the wrapper
  // forwards to the real one instead of calling itself. The counter is captured by reference, so
  // no round may run once the test body has ended.
  driver_->loadOptions.transport = [&calls, inner = driver_->loadOptions.transport](const aws::HttpRequest& r) {
    ++calls;
    EXPECT_EQ(r.Timeout, 200ms);
    return inner(r);
  };
  supervisor::testing::LogCapture log;
  svc_->Init();
  svc_->Discover();
  // Both rounds ended with their (empty) registration.
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_TRUE(batches[1]["data"].empty());
  // The text stops after the URL, leaving open how the time-out itself is worded.
  const std::string failed = core::Sprintf("AWS RDS instance discovery failed: operation error RDS: DescribeDBInstances, "
                                           "Post \"%s/\": ", silent.Url());
  EXPECT_THAT(log.text(), HasSubstr(failed));
  EXPECT_EQ(calls, 2);  // one request per round: no retry, no cluster listing
  // Unlike an unusable profile, a time-out leaves the driver on, so the next round tries again.
  EXPECT_FALSE(driver_->disabled);
}

}  // namespace
}  // namespace ks::service::discover
