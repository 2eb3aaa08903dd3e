// The hand-listed hosts driver with a fake registrar: a list mixing good and bad URIs read from
// the command line, the hosts reported each round with their credentials and agents, the bad URIs
// warned about each round, hosts the registrar knows or refuses, and the password kept out of the
// log and the option listings.
#include "discover/drivers/manual/manual.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/hash.h"
#include "supervisor/log_capture.h"

namespace ks::discover::manual {
namespace {

using supervisor::testing::LogCapture;

struct Report {
  Host host;
  StringMap credentials;
  std::vector<Agent> agents;
};

// Records every report; hosts by uuid may be made known (with stored options) or refused.
class FakeRegistrar : public Registrar {
 public:
  struct Known {
    uint64_t id;
    StringMap options;
  };
  std::vector<Report> reports;
  std::map<std::string, Known> known;
  std::map<std::string, std::string> knownType;  // uuid -> the type the API knows

  int64_t MaxAvailableSlots() override {
    ++slotQuestions;
    return 0;
  }
  uint64_t OsHostID() override { return 7; }
  std::string OsHostName() override { return "box"; }
  core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host& host) override {
    if (auto t = knownType.find(host.UUID); t != knownType.end())
      return {nullptr, TypeMismatch{host.UUID, t->second, host.Type}.Err()};
    reports.push_back({host, {}, {}});
    auto k = known.find(host.UUID);
    auto h = std::make_shared<Handle>(this, reports.size() - 1, k == known.end() ? Known{0, host.Options} : k->second);
    return {h, k == known.end() ? core::Error() : ErrAlreadyRegistered};
  }
  int slotQuestions = 0;

 private:
  struct Handle : HostHandle {
    Handle(FakeRegistrar* r, size_t i, Known k) : r(r), i(i), k(std::move(k)) {}
    uint64_t ID() const override { return k.id; }
    core::Result<StringMap> Options() const override { return {k.options, {}}; }
    core::Error SetCredentials(const StringMap& c) override {
      r->reports[i].credentials = c;
      return {};
    }
    core::Error SetupAgent(const Agent& a) override {
      r->reports[i].agents.push_back(a);
      return {};
    }
    std::string String() const override { return k.id ? std::to_string(k.id) : r->reports[i].host.UUID; }
    FakeRegistrar* r;
    size_t i;
    Known k;
  };
};

std::string UUID(const std::string& bindings) { return core::Md5Hex("7/" + bindings); }

struct Fixture {
  explicit Fixture(std::vector<std::string> args) {
    driver = RegisterManual(registry);
    registry.SetRegistrar(fake);
    c.Name = "test";
    c.Init();
    registry.AddConfig(c);
    args.insert(args.begin(), "test");
    core::Hook<std::vector<std::string>()>::Override a(config::argsFunc, [args] { return args; });
    core::Hook<std::vector<std::string>()>::Override e(config::environFunc, [] { return std::vector<std::string>{}; });
    parseErr = c.Parse();
  }
  Registry registry;
  std::shared_ptr<FakeRegistrar> fake = std::make_shared<FakeRegistrar>();
  std::shared_ptr<manualDriver> driver;
  config::Config c;
  core::Error parseErr;
};

const char* kList =
    "--drv-manual-host-uri="
    "mysql://mon:s3cr3tpw@192.0.2.10:3306/app,"
    "orders=postgres://192.0.2.20:5432?sslmode=require,"
    "mysql://mon:s3cr3tpw@192.0.2.10:3306?foo=1,"
    "oracle://u:s3cr3tpw@192.0.2.30:1521,"
    "redis://u:pa,ss@192.0.2.40:6379,"
    "mongo://u:s3cr3tpw@192.0.2.10";

TEST(ManualDriver, ReportsGoodURIsAndWarnsAboutBadOnesEachRound) {
  Fixture f({kList, "--drv-manual-query-capture=sniff"});
  ASSERT_FALSE(f.parseErr) << f.parseErr.message();
  LogCapture log;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    f.fake->reports.clear();
    LogCapture roundLog;
    f.driver->Discover();
    ASSERT_EQ(f.fake->reports.size(), 2u);
    const Report& my = f.fake->reports[0];
    EXPECT_EQ(my.host.UUID, UUID("192.0.2.10:3306"));
    EXPECT_EQ(my.host.Name, "box");
    EXPECT_EQ(my.host.Type, "mysql");
    EXPECT_EQ(my.host.Description, "MySQL on box listening on 192.0.2.10:3306");
    EXPECT_EQ(my.host.Options, (StringMap{{"query-capture", "sniff"}}));
    EXPECT_FALSE(my.host.Orphan);
    EXPECT_EQ(my.credentials, (StringMap{{"host", "192.0.2.10"},
                                         {"port", "3306"},
                                         {"user", "mon"},
                                         {"pass", "s3cr3tpw"},
                                         {"db", "app"}}));
    ASSERT_EQ(my.agents.size(), 2u);
    EXPECT_EQ(my.agents[0].Name, "ks-mysql-metrics");
    EXPECT_EQ(my.agents[0].Options, (StringMap{{"binding", "192.0.2.10:3306"}}));
    EXPECT_EQ(my.agents[1].Name, "ks-mysql-query");

    const Report& pg = f.fake->reports[1];
    EXPECT_EQ(pg.host.Name, "orders");
    EXPECT_EQ(pg.host.Description, "PostgreSQL on orders listening on 192.0.2.20:5432");
    EXPECT_EQ(pg.credentials.at("sslEnabled"), "true");
    ASSERT_EQ(pg.agents.size(), 2u);
    EXPECT_EQ(pg.agents[0].Name, "ks-pgsql-metrics");

    // One warning per bad URI, in list order. The unencoded comma split the Redis URI in two; its
    // first half reads the password as a port, which the warning names without quoting it.
    std::string text = roundLog.text();
    size_t a = text.find("unsupported parameter: foo");
    size_t b = text.find("unsupported schema: 'oracle'");
    size_t c = text.find("malformed DSN, make sure that parts are urlencoded (bad port)");
    size_t d = text.find("malformed DSN, make sure that parts are urlencoded (bad schema)");
    size_t e = text.find("unable to read host/port: address 192.0.2.10: missing port in address");
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << text;
    EXPECT_NE(text.find("MySQL scheduled for registration as 'box' with uuid " + UUID("192.0.2.10:3306")),
              std::string::npos);
    EXPECT_NE(text.find("credentials set for host " + UUID("192.0.2.10:3306")), std::string::npos);
    EXPECT_NE(text.find("2 agent(s) registered for PostgreSQL host " + UUID("192.0.2.20:5432") + "\n"),
              std::string::npos);
  }
  EXPECT_EQ(f.fake->slotQuestions, 0);  // listed hosts are reported whatever the limit
  EXPECT_EQ(log.text().find("s3cr3tpw"), std::string::npos) << log.text();

  // The option listings never show the list.
  auto current = f.c.CurrentConfig();
  EXPECT_TRUE(current.at("drv-manual-host-uri").Sensitive);
  EXPECT_EQ(f.c.UsageText(true).find("s3cr3tpw"), std::string::npos);
}

TEST(ManualDriver, AgentSetsFollowTheCaptureChoice) {
  struct Case {
    std::vector<std::string> args;
    std::string uri;
    std::vector<Agent> agents;
    std::string warning;
  } cases[] = {
      {{}, "mysql://192.0.2.10:3306",
       {{"ks-mysql-metrics", {{"enable-perf-schema", "true"}, {"binding", "192.0.2.10:3306"}}}}, ""},
      {{"--drv-manual-query-capture=slow-log", "--drv-manual-log-source=aws"}, "postgres://192.0.2.20:5432",
       {{"ks-pgsql-metrics",
         {{"enable-stat-stmts", "false"}, {"binding", "192.0.2.20:5432"}, {"slow-log-source", "aws"}}}},
       ""},
      {{"--drv-manual-query-capture=slow-log"}, "redis://192.0.2.40:6379", {},
       "unable to get agent set: bad query capture 'slow-log'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.uri);
    auto args = tc.args;
    args.push_back("--drv-manual-host-uri=" + tc.uri);
    Fixture f(args);
    ASSERT_FALSE(f.parseErr) << f.parseErr.message();
    LogCapture log;
    f.driver->Discover();
    ASSERT_EQ(f.fake->reports.size(), 1u);
    const Report& r = f.fake->reports[0];
    ASSERT_EQ(r.agents.size(), tc.agents.size());
    for (size_t i = 0; i < r.agents.size(); ++i) {
      EXPECT_EQ(r.agents[i].Name, tc.agents[i].Name);
      EXPECT_EQ(r.agents[i].Options, tc.agents[i].Options);
    }
    if (!tc.warning.empty()) {
      EXPECT_TRUE(log.Has(tc.warning)) << log.text();
    }
    if (tc.args.size() == 2) {
      EXPECT_EQ(r.host.Options.at("log-source"), "aws");
    }
  }
}

TEST(ManualDriver, KnownAndRefusedHosts) {
  Fixture f({"--drv-manual-host-uri=mysql://192.0.2.10:3306,a=mysql://192.0.2.10:3306,mongo://192.0.2.50:27017"});
  ASSERT_FALSE(f.parseErr);
  // The API knows the MySQL uuid, with stored options that lack "query-capture"; it knows the
  // MongoDB one as another type.
  f.fake->known[UUID("192.0.2.10:3306")] = {42, {}};
  f.fake->knownType[UUID("192.0.2.50:27017")] = "mysql";
  LogCapture log;
  f.driver->Discover();
  // Both MySQL lines give one uuid; each is reported, neither gets agents.
  ASSERT_EQ(f.fake->reports.size(), 2u);
  EXPECT_EQ(f.fake->reports[0].host.UUID, f.fake->reports[1].host.UUID);
  EXPECT_EQ(f.fake->reports[1].host.Name, "a");
  EXPECT_FALSE(f.fake->reports[0].credentials.empty());
  EXPECT_TRUE(f.fake->reports[0].agents.empty());
  EXPECT_TRUE(log.Has("uuid " + UUID("192.0.2.10:3306") + " is already known with id 42")) << log.text();
  EXPECT_TRUE(log.Has("credentials set for host 42"));
  EXPECT_TRUE(log.Has("unable to get agent set: missing option query-capture"));
  EXPECT_TRUE(log.Has("unable to register uuid " + UUID("192.0.2.50:27017") +
                      " (MongoDB 192.0.2.50:27017): type mismatch for host"))
      << log.text();
}

TEST(ManualDriver, EmptyListReportsAndLogsNothing) {
  Fixture f({});
  ASSERT_FALSE(f.parseErr);
  LogCapture log;
  f.driver->Discover();
  f.driver->Discover();
  EXPECT_TRUE(f.fake->reports.empty());
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace ks::discover::manual
