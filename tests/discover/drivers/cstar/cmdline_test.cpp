// Recognising a Cassandra server by its command line.
#include <gtest/gtest.h>

#include "../../capture.h"
#include "discover/drivers/cstar/cstar.h"
#include "discover/drivers/cstar/jar_match.h"

namespace ks::discover::cstar {
namespace {

TEST(JarMatch, FindsTheJarsAnywhereInTheText) {
  struct Case {
    std::string text;
    bool cassandra, jolokia;
  } cases[] = {
      {"-cp /usr/share/cassandra/apache-cassandra-3.11.4.jar", true, false},
      {"/a/apache-cassandra-4.jar:/b/x.jar", true, false},
      {"/a/apache-cassandra-2.1.0a.jar", true, false},
      {"/a/apache-cassandra-3.11.4.jarX", true, false},  // a match anywhere counts
      {"/a/apache-cassandra-3..4.jar", false, false},
      {"/a/apache-cassandra-.jar", false, false},
      {"/a/apache-cassandra-3.11.4-SNAPSHOT.jar", false, false},
      {"/a/apache-cassandra-3.11.4A.jar", false, false},
      {"/a/apache-cassandra-3.11ab.jar", false, false},
      {"apache-cassandra-3.11.4.jar", false, false},  // no slash before it
      {"/a/apache-cassandra-thrift-3.11.4.jar /b/apache-cassandra-3.0.jar", true, false},
      {"-javaagent:/opt/jolokia-jvm-1.6.0-agent.jar", false, true},
      {"/opt/jolokia-jvm-1.6.0b-agent.jar", false, true},
      {"/opt/jolokia-jvm-1-agent.jar", false, false},  // at least one group after the number
      {"/opt/jolokia-jvm-1.6.0.jar", false, false},
      {"", false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(HasCassandraJar(tc.text), tc.cassandra) << tc.text;
    EXPECT_EQ(HasJolokiaJar(tc.text), tc.jolokia) << tc.text;
  }
}

// A class path of 64 KiB and more costs one pass, wherever the jar is, and near-misses repeated
// thousands of times stay near-misses.
TEST(JarMatch, LongClassPathsAreScannedInOnePass) {
  std::string path;
  while (path.size() < 64 * 1024) path += "/usr/share/cassandra/lib/apache-cassandra-3.11.4-x.jar:";
  EXPECT_FALSE(HasCassandraJar(path));
  std::string versions = "/apache-cassandra-1";
  while (versions.size() < 1024 * 1024) versions += ".1";
  EXPECT_FALSE(HasCassandraJar(versions));
  EXPECT_TRUE(HasCassandraJar(versions + ".jar"));
  EXPECT_TRUE(HasCassandraJar(path + "/x/apache-cassandra-3.11.4.jar"));
}

TEST(Cmdline, AcceptsCassandraAndScyllaAndLogsAMissingJolokiaAgent) {
  using Args = std::vector<std::string>;
  const std::string jar = "/usr/share/cassandra/apache-cassandra-3.11.4.jar";
  const std::string agent = "-javaagent:/opt/jolokia-jvm-1.6.0-agent.jar";
  struct Case {
    Args args;
    bool want, withoutJolokia;
  } cases[] = {
      {{}, false, false},
      {{"/usr/bin/java", "-cp", jar, "org.apache.cassandra.service.CassandraDaemon"}, true, true},
      {{"/usr/bin/java", agent, "-cp", jar}, true, false},
      {{"/usr/bin/java", "-cp", "/x/elasticsearch.jar", "org.elasticsearch.bootstrap.Elasticsearch"}, false, false},
      {{"/opt/scylladb/bin/scylla", "--options-file", "/etc/scylla/scylla.yaml"}, true, false},
      {{"/usr/bin/java", "/opt/scylla"}, false, false},  // only the first argument counts
      // The blank between arguments is part of the joined text.
      {{"/usr/bin/java", "/a/apache-cassandra-3.11", ".4.jar"}, false, false},
  };
  for (const auto& tc : cases) {
    discover::testing::LogCapture logs;
    EXPECT_EQ(validatorCmdline(tc.args), tc.want) << (tc.args.empty() ? "" : tc.args.back());
    EXPECT_EQ(logs.text().find("found Cassandra without Jolokia jar") != std::string::npos, tc.withoutJolokia)
        << logs.text();
  }
}

}  // namespace
}  // namespace ks::discover::cstar
