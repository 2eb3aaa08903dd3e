// The process-based drivers' registration, options and validators, without processes (these run
// on every platform).
#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.h"
#include "discover/drivers/es/es.h"
#include "discover/drivers/mysql/mysql.h"
#include "discover/drivers/postgres/postgres.h"
#include "discover/service/builtin.h"

namespace ks::discover {
namespace {

using Names = std::vector<std::string>;

// Takes its argument by value, so the caller's list keeps its order. The result is sorted because
// the tests search it with std::binary_search, which needs sorted input.
Names SortedNames(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One registry and one configuration for each command line tried. Parse() adds the drivers'
// options to the configuration before it reads the arguments, so options such as drv-mysql-daemon
// are known by then.
struct Program {
  Program() { RegisterAllDrivers(registry); }
  core::Error Parse(Names args) {
    c.Name = "test";
    c.Init();
    registry.AddConfig(c);
    // The first argument stands where a process's own name goes, so callers pass the options only.
    args.insert(args.begin(), "test");
    // Both overrides are locals, so they are still in place while c.Parse() in the return
    // statement runs. The empty environment keeps variables set on the machine from changing the
    // option values that the tests compare.
    core::Hook<std::vector<std::string>()>::Override a(config::argsFunc, [args] { return args; });
    core::Hook<std::vector<std::string>()>::Override e(config::environFunc, [] { return Names{}; });
    return c.Parse();
  }
  Registry registry;
  config::Config c;
};

TEST(ProcessDriverOptions, NamesSwitchesAndOptionsOfTheFourDrivers) {
  Program p;
  // The doubled comma is deliberate: the empty item between the two names is dropped, so the table
  // below expects "mongod,mongos-x".
  ASSERT_FALSE(p.Parse({"--drv-mysql-query-capture=poll", "--drv-mongo-daemon=mongod,,mongos-x"}));
  // AllDrivers() lists a driver even when it is switched off, while Drivers() below leaves it out.
  // That difference is why "es" is expected in the first list and not in the second.
  const Names all = SortedNames(p.registry.AllDrivers());
  for (const char* name : {"mysql", "pgsql", "mongo", "es"}) {
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), name)) << name;
  }
  // Elasticsearch is hidden and off: not in use, never run, its agents not asked for.
  Names used = SortedNames(p.registry.Drivers());
  EXPECT_FALSE(std::binary_search(used.begin(), used.end(), "es"));
  EXPECT_FALSE(p.registry.Enabled("es"));
  EXPECT_TRUE(p.registry.Enabled("mysql"));
  Names agents = SortedNames(p.registry.Agents());
  for (const char* a : {"ks-mysql-metrics", "ks-mysql-query", "ks-pgsql-metrics", "ks-pgsql-query",
                        "ks-mongo-metrics", "ks-mongo-query"}) {
    EXPECT_TRUE(std::binary_search(agents.begin(), agents.end(), a)) << a;
  }

  const config::CurrentOptions current = p.c.CurrentConfig();
  // The text for false leaves hidden options out, which the rows below use to tell hidden from
  // shown.
  const std::string plain = p.c.UsageText(false);
  struct Row {
    std::string name, value;
    bool hidden;
  } rows[] = {
      {"drv-mysql-query-capture", "poll", false},
      {"drv-pgsql-query-capture", "sniff", false},
      {"drv-mysql-daemon", "mysqld,mariadbd", true},
      {"drv-pgsql-daemon", "postgres,postmaster,pgbouncer,edb-postgres,edb-postmaster", true},
      {"drv-mongo-daemon", "mongod,mongos-x", true},
      {"drv-es-daemon", "java", true},
      {"drv-mysql-use-ipv4", "true", true},
      {"drv-pgsql-use-ipv6", "true", true},
      {"use-drv-mongo", "true", false},
      {"use-drv-es", "false", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(current.contains(r.name));
    EXPECT_EQ(current.at(r.name).Value, r.value);
    // Both sides are booleans: an option is missing from the usage text exactly when its row says
    // hidden. The leading spaces and the "=" stop a name from matching inside a longer one.
    EXPECT_EQ(plain.find("  -" + r.name + "=") == std::string::npos, r.hidden);
  }
  EXPECT_NE(plain.find("Default to 'sniff', 'poll' or 'slow-log' to capture MySQL queries"), std::string::npos);
  EXPECT_NE(plain.find("Default to 'sniff' or 'poll' or 'slow-log' to capture PostgreSQL queries"), std::string::npos);
  // The closing dash limits this to the driver's own options, such as drv-es-daemon. The switch
  // use-drv-es has its own row above.
  EXPECT_EQ(plain.find("-drv-es-"), std::string::npos);
}

TEST(ProcessDriverOptions, RefusedValues) {
  // "tail" is no capture mode, and "," holds no name once its empty items are dropped. Each value
  // gets a new Program, so one failed parse can't influence the next.
  for (const Names& args : std::vector<Names>{{"--drv-mysql-query-capture=tail"}, {"--drv-pgsql-daemon=,"}}) {
    Program p;
    EXPECT_TRUE(p.Parse(args)) << args[0];
  }
  // Elasticsearch is only off by default: its hidden switch is still accepted and puts the driver
  // among those in use.
  Program on;
  ASSERT_FALSE(on.Parse({"--use-drv-es=true"}));
  EXPECT_TRUE(on.registry.Enabled("es"));
  Names used = SortedNames(on.registry.Drivers());
  EXPECT_TRUE(std::binary_search(used.begin(), used.end(), "es"));
}

TEST(ElasticsearchValidators, BindingsKeepTheOneRESTAddress) {
  struct Case {
    std::string bindings, result, error;
  } cases[] = {
      {"127.0.0.1:9200,127.0.0.1:9300", "127.0.0.1:9200", ""},
      {"[::]:9200,[::]:9300,[::]:9600", "[::]:9200", ""},
      {"127.0.0.1:9200,[::1]:9200", "", "multiple REST ports"},
      {"127.0.0.1:9300,127.0.0.1:8080", "", "REST validation failed"},
      {"127.0.0.1:9300", "", "REST validation failed"},
      {"", "", "REST validation failed"},
      {"not an address", "", "REST validation failed"},
      {"ns1@(10.0.0.5:9200,10.0.0.5:9300)", "ns1@(10.0.0.5:9200)", ""},
      {"ns1@(10.0.0.5:9300,10.0.0.5:8080)", "", "non-std port in a namespace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindings);
    auto got = es::validatorBindings(c.bindings);
    EXPECT_EQ(got.value, c.result);
    EXPECT_EQ(got.err ? got.err.message() : "", c.error);
  }
}

// The class has to be one whole argument: the row that splits it into
// "org.elasticsearch.bootstrap" and "Elasticsearch" is refused. Options may stand before or after
// it, and an empty command line is refused too.
TEST(ElasticsearchValidators, CommandLineNamesTheBootstrapClass) {
  struct Case {
    Names args;
    bool keep;
  } cases[] = {
      {{"/usr/bin/java", "-Xms1g", "-cp", "/usr/share/es/lib/*", "org.elasticsearch.bootstrap.Elasticsearch", "-d"},
       true},
      {{"java", "-Des.path.home=/es", "org.elasticsearch.bootstrap.Elasticsearch"}, true},
      {{"/usr/bin/java", "-jar", "app.jar"}, false},
      {{"/usr/bin/java", "org.apache.cassandra.service.CassandraDaemon"}, false},
      {{"/usr/bin/java", "org.elasticsearch.bootstrap", "Elasticsearch"}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(es::validatorCmdline(c.args), c.keep) << c.args.size();
}

// A process whose parent is named exactly "postgres" is taken for a worker. The comparison minds
// case, so "Postgres" passes, as do "postmaster" and an empty parent name.
TEST(PostgresValidators, WorkersOfAServerAreLeftOut) {
  EXPECT_FALSE(postgres::validatorPpname("postgres"));
  for (const char* parent : {"systemd", "pg_ctl", "bash", "postmaster", "Postgres", ""}) {
    EXPECT_TRUE(postgres::validatorPpname(parent)) << parent;
  }
}

TEST(ProcessDriverAgents, EachPackageAnswersForItsKind) {
  const std::string b = "127.0.0.1:3306";
  // With "poll" the metrics agent reads the queries itself, so no ks-mysql-query agent is expected
  // beside it.
  auto my = mysql::HostAgents(b, {{"query-capture", "poll"}});
  ASSERT_FALSE(my.err);
  ASSERT_EQ(my.value.size(), 1u);
  EXPECT_EQ(my.value[0].Name, "ks-mysql-metrics");
  EXPECT_EQ(my.value[0].Options, (StringMap{{"enable-perf-schema", "true"}, {"binding", b}}));
  // HostAgents has no default capture mode: without the option it returns an error. The next line
  // shows that "slow-log", a mode of the MySQL and PostgreSQL options, is refused for
  // Elasticsearch.
  EXPECT_EQ(postgres::HostAgents(b, {}).err.message(), "missing option query-capture");
  EXPECT_EQ(es::HostAgents(b, {{"query-capture", "slow-log"}}).err.message(), "bad query capture 'slow-log'");
}

}  // namespace
}  // namespace ks::discover
