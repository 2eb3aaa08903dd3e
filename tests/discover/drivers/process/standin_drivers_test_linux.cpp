// The process-based drivers against stand-in servers: Debian has no MongoDB or Elasticsearch
// server, so every kind is tried here with ks-test-listener copied under the server's name (and,
// for Elasticsearch, started as "java" with the bootstrap class on its command line), listening
// on loopback or wildcard addresses. The real MariaDB and PostgreSQL servers are tried in
// real_servers_test_linux.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "../../capture.h"
#include "core/fmt.h"
#include "core/hash.h"
#include "core/strings.h"
#include "discover/drivers/mysql/mysql.h"
#include "discover/drivers/postgres/postgres.h"
#include "discover/service/builtin.h"
#include "../standin.h"

namespace ks::discover {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// The driver looks for processes named "java", so this argument is what sets an Elasticsearch node
// apart from other Java programs.
const std::string kESClass = "org.elasticsearch.bootstrap.Elasticsearch";

std::string Bind(const std::string& family, int port) {
  const std::string f = family.substr(0, family.find(':'));
  const std::string host = f == "4" ? "127.0.0.1" : f == "6" ? "[::1]" : f == "4*" ? "0.0.0.0" : "[::]";
  return host + ":" + std::to_string(port);
}

// The bindings text of a stand-in: its addresses, sorted, joined by ",".
std::string Bindings(const Names& families, const std::vector<int>& ports) {
  Names binds;
  // Families and ports are paired by index, so there must be a port for every family, in the same
  // order.
  for (size_t i = 0; i < families.size(); ++i) binds.push_back(Bind(families[i], ports[i]));
  std::sort(binds.begin(), binds.end());
  return core::Join(binds, ",");
}


// Reduces the agents to name and options, so that one comparison covers their number, order and
// settings.
std::vector<std::pair<std::string, StringMap>> Agents(const RecordedHandle& h) {
  std::vector<std::pair<std::string, StringMap>> out;
  for (const Agent& a : h.agents) out.emplace_back(a.Name, a.Options);
  return out;
}

TEST(ProcessDrivers, EachKindFindsItsServersWithBindingsAndSniffAgents) {
  struct Case {
    std::string driver, product, name;
    Names families, cmdline;
    // The family whose address alone is reported (Elasticsearch's REST port); -1: all.
    int only;
  } cases[] = {
      {"mysql", "MySQL", "mysqld", {"4"}, {}, -1},
      {"mysql", "MySQL", "mariadbd", {"6"}, {}, -1},
      {"pgsql", "PostgreSQL", "postgres", {"4*"}, {}, -1},
      {"pgsql", "PostgreSQL", "pgbouncer", {"6*"}, {}, -1},
      {"mongo", "MongoDB", "mongod", {"4", "6"}, {}, -1},
      {"mongo", "MongoDB", "mongos", {"4*", "6*"}, {}, -1},
      {"es", "Elasticsearch", "java", {"4:9200", "4:9300"}, {"-Xms1g", kESClass, "-d"}, 0},
  };
  // Processes that only look like servers: clients under the servers' family names, a server
  // listening nowhere, and a java program that is not Elasticsearch.
  struct LookAlike {
    std::string name;
    Names families, cmdline;
  } lookAlikes[] = {
      {"mysql", {"4"}, {}},
      {"psql", {"4"}, {}},
      {"mongo", {"6"}, {}},
      {"mysqld", {}, {}},
      {"java", {"4"}, {"-jar", "app.jar"}},
  };
  Children children;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    auto s = children.StartStandIn(c.name, c.families, c.cmdline);
    // Only the Elasticsearch case asks for fixed ports, which another program may hold, so failing
    // to start it skips the test. For the other cases a failed start is an error.
    if (!s.proc && c.driver == "es") GTEST_SKIP() << "port 9200 or 9300 is taken on this machine";
    ASSERT_TRUE(s.proc) << c.name;
    want.push_back(c.only < 0 ? Bindings(c.families, s.ports) : Bind(c.families[c.only], s.ports[c.only]));
  }
  std::vector<std::string> lookAlikeBinds;
  int silent = 0, otherJava = 0;
  for (const LookAlike& l : lookAlikes) {
    auto s = children.StartStandIn(l.name, l.families, l.cmdline);
    ASSERT_TRUE(s.proc) << l.name;
    // The mysqld that listens nowhere adds an empty text here, which the check at the end passes
    // over.
    lookAlikeBinds.push_back(Bindings(l.families, s.ports));
    if (l.families.empty()) silent = s.proc->Pid();
    if (l.name == "java") otherJava = s.proc->Pid();
  }

  TestDrivers d;
  testing::LogCapture logs;
  // The lines about processes left out are checked at the end, so capture and debug level must be
  // set before the drivers run.
  log::SetLevel(log::kDebug);
  for (const char* name : {"mysql", "pgsql", "mongo", "es"}) d.Get(name)->Discover();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name + " " + want[i]);
    // Hosts are looked up by their full bindings text, so a missing or extra address makes the
    // lookup fail.
    auto h = d.rec.On(want[i]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->host.Type, c.driver);
    EXPECT_EQ(h->host.UUID, core::Md5Hex("4242/" + want[i]));
    EXPECT_EQ(h->host.Name, "db1");
    EXPECT_EQ(h->host.Description, c.product + " on db1 listening on " + want[i]);
    EXPECT_EQ(h->host.Options, (StringMap{{"query-capture", "sniff"}}));
    const std::string metrics = "ks-" + c.driver + "-metrics", query = "ks-" + c.driver + "-query";
    EXPECT_EQ(Agents(*h), (std::vector<std::pair<std::string, StringMap>>{{metrics, {{"binding", want[i]}}},
                                                                        {query, {{"binding", want[i]}}}}));
  }
  for (const std::string& b : lookAlikeBinds) {
    // Without bindings there is no address to look up, so the silent mysqld is checked by its log
    // line instead.
    if (!b.empty()) {
      EXPECT_FALSE(d.rec.On(b)) << b;
    }
  }
  // The two look-alikes drop out at different steps: mysqld matches by name but has no bindings,
  // while java is refused for its command line.
  EXPECT_THAT(logs.text(), HasSubstr(core::Sprintf("no bindings found for mysqld, pid %d", silent)));
  EXPECT_THAT(logs.text(), HasSubstr(core::Sprintf("cmdline rejected for java [Elasticsearch], pid %d", otherJava)));
}

TEST(ProcessDrivers, UUIDStaysAcrossRoundsAndRestartsAndAStoppedServerIsGone) {
  Children children;
  auto mysqld = children.StartStandIn("mysqld", {"4"});
  auto mongod = children.StartStandIn("mongod", {"6*"});
  ASSERT_TRUE(mysqld.proc && mongod.proc);
  const std::string mysqlBinds = Bind("4", mysqld.ports[0]), mongoBinds = Bind("6*", mongod.ports[0]);

  // Declared outside the block because the first set of drivers is destroyed at its end, and the
  // second must arrive at the same UUID by itself.
  std::string mysqlUUID;
  {
    TestDrivers first;
    first.Get("mysql")->Discover();
    first.Get("mongo")->Discover();
    ASSERT_TRUE(first.rec.On(mysqlBinds) && first.rec.On(mongoBinds));
    mysqlUUID = first.rec.On(mysqlBinds)->host.UUID;
  }

  // The program started afresh; the API knows the MySQL host, with "poll" stored for it.
  TestDrivers again;
  // Has to be stored before Discover() runs. The stored "poll" wins over the driver's own "sniff",
  // which is why only the metrics agent, with enable-perf-schema, is expected below.
  again.rec.known[mysqlUUID] = {77, {{"query-capture", "poll"}}};
  testing::LogCapture logs;
  log::SetLevel(log::kDebug);
  again.Get("mysql")->Discover();
  auto h = again.rec.On(mysqlBinds);
  ASSERT_TRUE(h) << logs.text();
  EXPECT_EQ(h->host.UUID, mysqlUUID);
  EXPECT_EQ(h->String(), "77");
  EXPECT_THAT(logs.text(), HasSubstr(core::Sprintf("uuid %s (mysqld %d) is already known with id 77", mysqlUUID,
                                                   mysqld.proc->Pid())));
  EXPECT_EQ(Agents(*h), (std::vector<std::pair<std::string, StringMap>>{
                            {"ks-mysql-metrics", {{"enable-perf-schema", "true"}, {"binding", mysqlBinds}}}}));

  // The MongoDB server stops before the next round.
  Children::Stop(mongod.proc);
  // This set of drivers has not looked for MongoDB before, so an entry found here could not be
  // left over from an earlier round.
  again.Get("mongo")->Discover();
  EXPECT_FALSE(again.rec.On(mongoBinds));
}

TEST(ProcessDrivers, QueryCaptureChoiceIsReadAtEveryRound) {
  Children children;
  auto pg = children.StartStandIn("postmaster", {"4"});
  ASSERT_TRUE(pg.proc);
  const std::string b = Bind("4", pg.ports[0]);
  TestDrivers d;
  // The cast reaches queryCapture, which belongs to the PostgreSQL driver's own type. Changing it
  // between rounds stands for a changed option.
  auto pgsql = std::dynamic_pointer_cast<postgres::pgsqlDriver>(d.Get("pgsql"));
  ASSERT_TRUE(pgsql);
  struct Case {
    std::string mode;
    std::vector<std::pair<std::string, StringMap>> agents;
  } cases[] = {
      {"poll", {{"ks-pgsql-metrics", {{"enable-stat-stmts", "true"}, {"binding", b}}}}},
      {"slow-log",
       {{"ks-pgsql-metrics", {{"enable-stat-stmts", "false"}, {"binding", b}, {"slow-log-source", "local"}}}}},
      {"sniff", {{"ks-pgsql-metrics", {{"binding", b}}}, {"ks-pgsql-query", {{"binding", b}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set() returns an error, so false means that the mode was accepted.
    ASSERT_FALSE(pgsql->queryCapture.Set(c.mode));
    // The server keeps its address through all the modes. Without clearing, On(b) could return the
    // host of the previous round and hide a round that reported nothing.
    d.rec.hosts.clear();
    pgsql->Discover();
    auto h = d.rec.On(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->host.Options, (StringMap{{"query-capture", c.mode}}));
    EXPECT_EQ(Agents(*h), c.agents);
  }
  EXPECT_TRUE(pgsql->queryCapture.Set("tail"));
}

TEST(ProcessDrivers, ElasticsearchNodesWithoutOneRESTAddressAreLeftOut) {
  struct Case {
    Names families;
    std::string rejection;
  } cases[] = {
      {{"4:9200", "6:9200"}, "multiple REST ports"},
      {{"4:9300", "4"}, "REST validation failed"},
  };
  for (const Case& c : cases) {
    Children children;
    auto s = children.StartStandIn("java", c.families, {"-cp", "/usr/share/es/lib/*", kESClass});
    if (!s.proc) GTEST_SKIP() << "port 9200 or 9300 is taken on this machine";
    TestDrivers d;
    testing::LogCapture logs;
    log::SetLevel(log::kDebug);
    d.Get("es")->Discover();
    const std::string binds = Bindings(c.families, s.ports);
    EXPECT_FALSE(d.rec.On(binds)) << binds;
    // A missing host under the joined addresses would not rule out one reported under a single
    // address. The log line settles it: the process was found with these bindings and refused for
    // the expected reason.
    EXPECT_THAT(logs.text(), HasSubstr(core::Sprintf("found java, pid %d bound to %s < rejected: %s", s.proc->Pid(),
                                                     binds, c.rejection)));
  }
}

}  // namespace
}  // namespace ks::discover
