// The SOCKS5 client against a real SOCKS5 server: Debian's microsocks, started on a loopback port
// for each test and stopped after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tethra/dial.h"
#include "tethra/proxy/proxy.h"
#include "test_server.h"

extern char** environ;

namespace ks::proxy {
namespace {

using namespace std::chrono_literals;
using tethra::testing::Listener;

// Passed to the dialer by address, so it lives at namespace scope, where it outlasts the dialers
// of the tests.
const core::Duration kNoRW{0};

// A test calls Start, then ServeEcho if it expects data to flow, then Proxy for a dialer that goes
// through the server. TearDown undoes whatever part of this took place.
class Microsocks : public ::testing::Test {
 protected:
  // Starts the server with the arguments; false (and a skip) when it is not installed.
  void Start(std::vector<std::string> extra) {
    {
      // Borrows a free port from the system. The listener must be gone before the server starts,
      // or the server could not bind the port.
      Listener probe;
      port_ = probe.port();
    }
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer to the strings in args, so args must stay unchanged until the spawn. The
    // list ends with a null pointer, as the call requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "microsocks", nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns the error code itself. After a failure the value of pid_ is
    // unspecified, so it is set back to 0 for TearDown.
    if (rc == ENOENT) {
      pid_ = 0;
      GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks); the scripted proxy tests cover the client";
    }
    ASSERT_EQ(rc, 0) << "posix_spawnp: " << rc;
    // Wait until it listens.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto [c, err] = tethra::Dial(nullptr, "tcp", proxyAddress(), 1s, 0s);
      if (!err) return;
      int status;
      // With WNOHANG waitpid gives 0 while the child is running. A server that ended at once, for
      // instance because the port was taken, thus fails the test here and not after 20s.
      ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "microsocks ended at start";
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "microsocks did not listen on " << proxyAddress();
  }

  void TearDown() override {
    // The check matters: kill with a pid of 0 would signal the whole process group, the test
    // program included. waitpid then collects the ended child.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    // Stop comes before the join because the echo thread may still be waiting in Accept when no
    // connection reached it.
    echo_.Stop();
    if (echoThread_.joinable()) echoThread_.join();
  }

  std::string proxyAddress() const { return "127.0.0.1:" + std::to_string(port_); }

  // Serves one echoing connection on the target listener.
  void ServeEcho() {
    echoThread_ = std::thread([this] {
      tethra::ConnPtr c = echo_.Accept();
      if (!c) return;
      char buf[256];
      for (;;) {
        auto [n, err] = c->Read(buf, sizeof buf);
        // The end of the stream arrives as an error too, so closing the client's end finishes the
        // thread.
        if (err || c->Write(buf, n).err) return;
      }
    });
  }

  // userinfo is empty or has the form "name:password@", with the @ included, since it is placed
  // directly before the address.
  core::Result<DialerPtr> Proxy(const std::string& userinfo) {
    auto [url, err] = tethra::ParseURL("socks5://" + userinfo + proxyAddress());
    if (err) return {nullptr, err};
    return FromURL(&url, std::make_shared<tethra::timeoutCapableDialer>(10s, &kNoRW));
  }

  void ExpectEcho(tethra::Conn& c) {
    std::string msg = "through the proxy";
    ASSERT_FALSE(c.Write(msg.data(), msg.size()).err);
    std::string got(msg.size(), 0);
    // A stream may deliver the message in pieces, so a single Read would not be enough.
    ASSERT_FALSE(tethra::ReadFull(c, got.data(), got.size()));
    EXPECT_EQ(got, msg);
  }

  pid_t pid_ = 0;
  uint16_t port_ = 0;
  Listener echo_;
  std::thread echoThread_;
};

TEST_F(Microsocks, CarriesAConnectionWithoutAuthentication) {
  Start({});
  ServeEcho();
  auto [d, err] = Proxy("");
  ASSERT_FALSE(err);
  auto [c, derr] = d->Dial("tcp", echo_.address());
  ASSERT_FALSE(derr) << derr.message();
  ExpectEcho(*c);
  c->Close();
}

TEST_F(Microsocks, CarriesAConnectionToANameWithUserAndPassword) {
  Start({"-u", "bob", "-P", "s3cret"});
  ServeEcho();
  auto [d, err] = Proxy("bob:s3cret@");
  ASSERT_FALSE(err);
  auto [c, derr] = d->Dial("tcp", "localhost:" + std::to_string(echo_.port()));
  ASSERT_FALSE(derr) << derr.message();
  ExpectEcho(*c);
  c->Close();
}

// No echo is served: both dials fail during the login at the proxy, before a target matters. The
// two messages keep a wrong password apart from a login that was never offered.
TEST_F(Microsocks, RefusesAWrongPasswordAndAMissingUser) {
  Start({"-u", "bob", "-P", "s3cret"});
  auto [wrong, e1] = Proxy("bob:nope@");
  ASSERT_FALSE(e1);
  EXPECT_EQ(wrong->Dial("tcp", echo_.address()).err.message(),
            "proxy: SOCKS5 proxy at " + proxyAddress() + " rejected username/password");
  auto [anon, e2] = Proxy("");
  ASSERT_FALSE(e2);
  EXPECT_EQ(anon->Dial("tcp", echo_.address()).err.message(),
            "proxy: SOCKS5 proxy at " + proxyAddress() + " requires authentication");
}

TEST_F(Microsocks, ReportsARefusedTarget) {
  Start({});
  uint16_t closed;
  {
    Listener l;
    closed = l.port();
  }
  auto [d, err] = Proxy("");
  ASSERT_FALSE(err);
  auto [c, derr] = d->Dial("tcp", "127.0.0.1:" + std::to_string(closed));
  ASSERT_TRUE(derr);
  // Only the prefix is compared, because the reason after it depends on the server's reply.
  EXPECT_EQ(derr.message().rfind("proxy: SOCKS5 proxy at " + proxyAddress() + " failed to connect: ", 0), 0u)
      << derr.message();
}

}  // namespace
}  // namespace ks::proxy
