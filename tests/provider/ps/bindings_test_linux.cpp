// Listening bindings of real processes on Linux, checked against what ss reports.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "core/strings.h"
#include "provider/ps/process.h"
#include "sys/ps/bindings.h"
#include "tethra/socket.h"

namespace ks::provider::ps {
namespace {

using namespace ks::provider::ps::testing;

std::string run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

// The local addresses that ss lists for pid's listening TCP sockets, in this program's text.
std::vector<std::string> ssListening(int pid) {
  std::vector<std::string> out;
  for (const std::string& line : core::Split(run("ss -Hltnp 2>/dev/null"), "\n")) {
    if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
    std::vector<std::string> f = core::Fields(line);
    if (f.size() < 4) continue;
    std::string local = f[3];
    if (core::HasPrefix(local, "*:")) local = "[::]" + local.substr(1);
    out.push_back(local);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TCPBindingsLinux, ChildListeningOnLoopbackAndAnyOfBothFamilies) {
  TempDir d;
  Listening l = StartListening(d);
  ASSERT_NE(l.child, nullptr);
  ASSERT_GE(l.binds.size(), 2u) << "neither family could listen";
  auto& child = l.child;
  const std::vector<std::string>& want = l.binds;

  EXPECT_EQ(child->TCPBindings(3), core::Join(want, ","));
  std::vector<std::string> ss = ssListening(child->Pid());
  if (ss.empty()) GTEST_SKIP() << "ss shows no process of the sockets here";
  EXPECT_EQ(ss, want);
}

// The bindings of pid (a run of this test program) as a listing's hold of it reads them.
std::string heldBindings(uint32_t pid, sys::ps::ListeningSockets& sockets, int families = 3) {
  std::string out = "<not held>";
  auto [listing, err] = ProcessNames::Take();
  if (err) return out;
  listing->Visit(1, {baseName(SelfExe())}, [&](ListedProcess& p) {
    if (p.Pid() != static_cast<int>(pid)) return true;
    out = p.TCPBindings(sockets, families);
    return false;
  });
  return out;
}

// One reading of the host's listening sockets serves many processes, with the addresses (and
// families) that each process's own tables give it.
TEST(ListeningSocketsLinux, OneReadingGivesEachProcessItsOwnTablesAddresses) {
  TempDir d1, d2;
  Listening a = StartListening(d1), b = StartListening(d2);
  ASSERT_TRUE(a.child && b.child);
  sys::ps::ListeningSockets sockets;
  for (const Listening* l : {&a, &b}) {
    const auto pid = static_cast<uint32_t>(l->child->Pid());
    for (int families : {1, 2, 3}) {
      EXPECT_EQ(sockets.Of(pid, "x", families), sys::ps::GetProcessBindings(pid, "x", families)) << families;
      EXPECT_EQ(heldBindings(pid, sockets, families), sockets.Of(pid, "x", families).String()) << families;
    }
    EXPECT_EQ(sockets.Of(pid, "x").String(), core::Join(l->binds, ","));
  }
  // Opened after the reading: not seen by it.
  TempDir d3;
  Listening c = StartListening(d3);
  ASSERT_TRUE(c.child);
  EXPECT_FALSE(sockets.Of(static_cast<uint32_t>(c.child->Pid()), "x"));
  EXPECT_EQ(sys::ps::ListeningSockets().Of(static_cast<uint32_t>(c.child->Pid()), "x").String(), core::Join(c.binds, ","));
}

// Sockets on descriptors after gaps in the numbers (a server that closed some) are found as those
// on the first ones are, however the descriptors are read.
TEST(ListeningSocketsLinux, SocketsPastGapsInTheDescriptors) {
  TempDir d;
  Listening l = StartListening(d, "listen-sparse");
  ASSERT_TRUE(l.child);
  ASSERT_GE(l.binds.size(), 2u) << "neither family could listen";
  const auto pid = static_cast<uint32_t>(l.child->Pid());
  const std::string want = core::Join(l.binds, ",");
  sys::ps::ListeningSockets sockets;
  EXPECT_EQ(sockets.Of(pid, "x").String(), want);
  EXPECT_EQ(heldBindings(pid, sockets), want);
  EXPECT_EQ(sys::ps::GetProcessBindings(pid, "x").String(), want);
}

// A process in a network namespace of its own: its sockets are those of that namespace.
TEST(ListeningSocketsLinux, AProcessInANetworkNamespaceOfItsOwn) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  TempDir d;
  const std::string out = d / "ports";
  auto [p, err] = StartProcess("/usr/bin/unshare", {"/usr/bin/unshare", "--net", SelfExe()},
                               ProcAttr{"", ChildEnv("listen"), {nullptr, CreateOutput(out)}});
  ASSERT_FALSE(err) << err.message();
  struct Reap {
    std::shared_ptr<Process> p;
    ~Reap() {
      p->Kill(kSigKill);
      p->Wait();
    }
  } reap{p};
  ASSERT_TRUE(Eventually([&] { return ReadAll(out).find('\n') != std::string::npos; }));
  const auto pid = static_cast<uint32_t>(p->Pid());
  const sys::ps::Bindings own = sys::ps::GetProcessBindings(pid, "x");
  ASSERT_TRUE(own) << "listens nowhere in its namespace: " << ReadAll(out);
  sys::ps::ListeningSockets sockets, held;
  EXPECT_EQ(sockets.Of(pid, "x"), own);
  EXPECT_EQ(heldBindings(pid, held), own.String());
  // This process's namespace does not hold them.
  EXPECT_EQ(sockets.Of(static_cast<uint32_t>(getpid()), "x"), sys::ps::GetProcessBindings(getpid(), "x"));
}

TEST(TCPBindingsLinux, NoListeningSocketIsEmpty) {
  auto child = StartChild("sleep");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->TCPBindings(3), "");
  EXPECT_FALSE(sys::ps::GetProcessBindings(static_cast<uint32_t>(child->Pid()), ""));
}

// A free port on loopback (closed again before the server takes it).
uint16_t freePort() {
  tethra::sock::Handle h;
  if (tethra::sock::Listen({tethra::IP::V4(127, 0, 0, 1), 0}, 1, &h) != 0) return 0;
  tethra::sock::Endpoint e;
  tethra::sock::LocalEndpoint(h, &e);
  tethra::sock::Close(h);
  return e.port;
}

TEST(TCPBindingsLinux, RedisServerFoundByNameWithItsBindings) {
  const std::string server = "/usr/bin/redis-server";
  if (!std::filesystem::exists(server)) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps)";
  TempDir d;
  // The free port may be taken by another program before the server binds it: the server then
  // ends at once, and the test tries another port.
  std::string p, want, got;
  std::shared_ptr<Process> redis;
  for (int attempt = 0; attempt < 5 && (want.empty() || got != want); attempt++) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    p = std::to_string(port);
    // Debian's redis-server is a symbolic link to redis-check-rdb, which serves by the name it is
    // started as.
    std::vector<std::string> argv{server, "--port", p, "--bind", "127.0.0.1 ::1", "--save", "", "--appendonly", "no",
                                  "--dir", d.path().string()};
    auto [started, err] = StartProcess(server, argv, ProcAttr{d.path().string(), nullptr, {}});
    ASSERT_FALSE(err) << err.message();
    redis = started;
    want = "127.0.0.1:" + p + ",[::1]:" + p;
    auto ended = [&] {
      std::ifstream stat("/proc/" + std::to_string(redis->Pid()) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      return close == std::string::npos || line.compare(close, 3, ") Z") == 0;
    };
    Eventually([&] { return (got = redis->TCPBindings(3)) == want || ended(); });
    if (got != want) redis->Wait();
  }
  EXPECT_EQ(got, want);

  auto [list, lerr] = FindProcsByName(1, {"redis-server"});
  ASSERT_FALSE(lerr);
  auto it = std::find_if(list.begin(), list.end(), [&](auto& q) { return q->Pid() == redis->Pid(); });
  ASSERT_NE(it, list.end());
  EXPECT_EQ((*it)->BaseName(), "redis-check-rdb");
  EXPECT_EQ((*it)->TCPBindings(3), want);
  // Its rewritten title is split: the listening address follows the executable.
  ASSERT_GE((*it)->Args().size(), 2u);
  EXPECT_EQ((*it)->Args()[0], "/usr/bin/redis-check-rdb");
  EXPECT_NE((*it)->Args()[1].find(p), std::string::npos) << core::Join((*it)->Args(), "|");

  ASSERT_FALSE(redis->Kill(kSigTerm));
  auto [state, werr] = redis->Wait();
  ASSERT_FALSE(werr);
  EXPECT_TRUE(state->Success()) << state->String();
}

}  // namespace
}  // namespace ks::provider::ps
