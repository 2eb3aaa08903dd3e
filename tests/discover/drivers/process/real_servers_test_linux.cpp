// The MySQL and PostgreSQL drivers against Debian's real servers, started by the tests in
// temporary folders on free loopback ports and stopped by their pid: MariaDB's mariadbd (found
// under its own name, and under mysqld when started through Debian's /usr/sbin/mysqld link) and
// PostgreSQL 15, whose postmaster holds the listening sockets while its worker processes carry
// the same executable. PostgreSQL refuses to run as root, so as root its programs run as the
// "postgres" user. Each test skips, saying why, when its server is not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../capture.h"
#include "core/fmt.h"
#include "core/hash.h"
#include "discover/service/builtin.h"
#include "../standin.h"

namespace ks::discover {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string kMariadbd = "/usr/sbin/mariadbd";
const std::string kMysqldLink = "/usr/sbin/mysqld";
const std::string kInstallDB = "/usr/bin/mariadb-install-db";
const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

int Socket(bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  return fd;
}

sockaddr_storage Loopback(bool v6, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  return ss;
}

// A port free on both 127.0.0.1 and ::1 when asked (the system picks it for 127.0.0.1).
int FreePort() {
  for (int tries = 0; tries < 20; ++tries) {
    const int fd = Socket(false);
    socklen_t len;
    sockaddr_storage ss = Loopback(false, 0, len);
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const int port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    const int fd6 = Socket(true);
    sockaddr_storage ss6 = Loopback(true, port, len);
    const bool ok = ::bind(fd6, reinterpret_cast<sockaddr*>(&ss6), len) == 0;
    ::close(fd6);
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

bool Accepts(bool v6, int port) {
  const int fd = Socket(v6);
  socklen_t len;
  sockaddr_storage ss = Loopback(v6, port, len);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string LoopbackBind(bool v6, int port) { return (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port); }


Names AgentNames(const RecordedHandle& h) {
  Names out;
  for (const Agent& a : h.agents) out.push_back(a.Name + " binding=" + a.Options.at("binding"));
  return out;
}

// Runs a program to its end; its exit status (-1 when it could not be started).
int RunToEnd(Children& c, const Names& argv, const std::string& output) {
  ps::ProcAttr attr;
  namespace file = provider::file;
  auto [f, err] = file::OpenFile(output, file::kORdwr | file::kOCreate | file::kOTrunc, 0644, 0);
  if (err) return -1;
  attr.Files = {nullptr, f, f};
  auto p = c.Start(argv, attr);
  auto [state, werr] = p->Wait();
  if (werr || !state->Exited()) return -1;
  return static_cast<int>(state->Sys() >> 8);
}

TEST(RealServers, MariaDBIsFoundUnderItsNameAndThroughTheMysqldLinkAndGoneOnceStopped) {
  if (!fs::exists(kMariadbd) || !fs::exists(kInstallDB)) GTEST_SKIP() << "mariadb-server is not installed";
  Children c;
  const std::string data = (c.dir() / "data").string();
  const Names user = ::geteuid() == 0 ? Names{"--user=root"} : Names{};
  Names install{kInstallDB, "--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=socket",
                "--skip-test-db"};
  install.insert(install.end(), user.begin(), user.end());
  ASSERT_EQ(RunToEnd(c, install, (c.dir() / "install.log").string()), 0)
      << Read(c.dir() / "install.log");

  struct Case {
    std::string program;  // what it is started as
    std::string address;  // --bind-address
    bool v6;
  } cases[] = {
      {kMariadbd, "127.0.0.1", false},
      {kMysqldLink, "::1", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.program);
    if (!fs::exists(tc.program)) continue;
    const int port = FreePort();
    ASSERT_NE(port, 0);
    Names argv{tc.program, "--no-defaults", "--datadir=" + data, "--socket=" + (c.dir() / "sock").string(),
               "--port=" + std::to_string(port), "--bind-address=" + tc.address,
               "--pid-file=" + (c.dir() / "pid").string(), "--log-error=" + (c.dir() / (tc.address + ".log")).string(),
               "--skip-log-bin", "--innodb-buffer-pool-size=16M", "--skip-name-resolve"};
    argv.insert(argv.end(), user.begin(), user.end());
    auto server = c.Start(argv);
    // Ready once it says so: it listens (and takes a stop request badly) a little earlier.
    const fs::path errors = c.dir() / (tc.address + ".log");
    ASSERT_TRUE(Eventually([&] {
      return Read(errors).find("ready for connections") != std::string::npos || !server->IsAlive();
    })) << Read(errors);
    ASSERT_TRUE(server->IsAlive()) << Read(errors);

    const std::string b = LoopbackBind(tc.v6, port);
    TestDrivers d;
    d.Run("mysql");
    auto h = d.rec.On(b);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->host.Type, "mysql");
    EXPECT_EQ(h->host.UUID, core::Md5Hex("4242/" + b));
    EXPECT_EQ(h->host.Description, "MySQL on db1 listening on " + b);
    EXPECT_EQ(AgentNames(*h), (Names{"ks-mysql-metrics binding=" + b, "ks-mysql-query binding=" + b}));

    // Stopped between rounds: the next round does not report it.
    Children::Stop(server);
    d.rec.hosts.clear();
    d.Run("mysql");
    EXPECT_FALSE(d.rec.On(b));
  }
}

TEST(RealServers, PostgreSQLIsReportedOnceThroughItsPostmaster) {
  if (!fs::exists(kPgBin + "postgres") || !fs::exists(kPgBin + "initdb")) GTEST_SKIP() << "postgresql-15 is not installed";
  Names as;  // the programs' prefix: as root, the postgres user
  Children c;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without a postgres user or setpriv";
    as = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups"};
    ASSERT_EQ(::chown(c.dir().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  const std::string data = (c.dir() / "data").string();
  Names initdb = as;
  for (const std::string& a : {kPgBin + "initdb", std::string("-D"), data, std::string("-A"), std::string("trust"),
                               std::string("-N"), std::string("-U"), std::string("postgres")})
    initdb.push_back(a);
  ASSERT_EQ(RunToEnd(c, initdb, (c.dir() / "initdb.log").string()), 0) << Read(c.dir() / "initdb.log");

  const int port = FreePort();
  ASSERT_NE(port, 0);
  Names argv = as;
  for (const std::string& a : {kPgBin + "postgres", std::string("-D"), data, std::string("-p"), std::to_string(port),
                               std::string("-k"), c.dir().string(), std::string("-c"),
                               std::string("listen_addresses=127.0.0.1,::1")})
    argv.push_back(a);
  auto postmaster = c.Start(argv);
  ASSERT_TRUE(Eventually([&] { return (Accepts(false, port) && Accepts(true, port)) || !postmaster->IsAlive(); }));
  ASSERT_TRUE(postmaster->IsAlive());
  // Its worker processes: the same executable, the postmaster their parent.
  std::vector<int> workers;
  ASSERT_TRUE(Eventually([&] {
    workers.clear();
    for (const auto& p : ps::FindProcsByName(1, {"postgres"}).value)
      if (p->PPid() == postmaster->Pid()) workers.push_back(p->Pid());
    return workers.size() >= 2;
  }));

  const std::string b = LoopbackBind(false, port) + "," + LoopbackBind(true, port);
  TestDrivers d;
  testing::LogCapture logs;
  log::SetLevel(log::kDebug);
  d.Run("pgsql");
  auto h = d.rec.On(b);
  ASSERT_TRUE(h) << logs.text();
  EXPECT_EQ(h->host.Type, "pgsql");
  EXPECT_EQ(h->host.UUID, core::Md5Hex("4242/" + b));
  EXPECT_EQ(h->host.Description, "PostgreSQL on db1 listening on " + b);
  EXPECT_EQ(AgentNames(*h), (Names{"ks-pgsql-metrics binding=" + b, "ks-pgsql-query binding=" + b}));
  EXPECT_THAT(logs.text(), HasSubstr(core::Sprintf("postgres [PostgreSQL], pid %d scheduled for registration",
                                                   postmaster->Pid())));
  // The workers are left out by their parent before anything else is looked at.
  for (int w : workers) EXPECT_THAT(logs.text(), Not(HasSubstr(core::Sprintf(", pid %d", w)))) << w;

  Children::Stop(postmaster);
  d.rec.hosts.clear();
  d.Run("pgsql");
  EXPECT_FALSE(d.rec.On(b));
}

}  // namespace
}  // namespace ks::discover
