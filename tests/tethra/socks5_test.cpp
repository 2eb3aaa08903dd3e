#include "tethra/proxy/socks5.h"

#include <gtest/gtest.h>

#include <thread>

#include "tethra/dial.h"
#include "test_server.h"

namespace ks::proxy {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using tethra::testing::Listener;

const core::Duration kSocksNoRW{0};

// A SOCKS5 proxy that answers from a script and records what the client sent. An empty greeting
// reply keeps it silent until the client goes away; after a successful exchange it echoes.
class ScriptedProxy {
 public:
  struct Script {
    Bytes greeting = {5, 0};
    Bytes auth = {1, 0};
    Bytes connect = {5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34};
    int hangUpAfter = 0;  // 1, 2, 3: close after the greeting, authentication or connect reply
  };

  explicit ScriptedProxy(Script s) : script_(std::move(s)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedProxy() {
    listener_.Stop();
    Join();
  }
  std::string address() const { return listener_.address(); }

  Bytes greeting, auth, connect;  // as received; read after the client finished
  bool accepted = false;

  // Waits for the proxy's side to end; one that has no connection waiting accepts none.
  void Join() {
    if (!thread_.joinable()) return;
    listener_.Stop();
    thread_.join();
  }

 private:
  static bool Take(tethra::Conn& c, Bytes& into, size_t n) {
    size_t at = into.size();
    into.resize(at + n);
    if (tethra::ReadFull(c, into.data() + at, n)) {
      into.resize(at);
      return false;
    }
    return true;
  }

  void Serve() {
    tethra::ConnPtr c = listener_.Accept();
    if (!c) return;
    accepted = true;
    if (!Take(*c, greeting, 2) || !Take(*c, greeting, greeting[1])) return;
    if (script_.greeting.empty()) {
      char b;
      while (!c->Read(&b, 1).err) {
      }
      return;
    }
    c->Write(script_.greeting.data(), script_.greeting.size());
    if (script_.hangUpAfter == 1) return;
    if (script_.greeting.size() == 2 && script_.greeting[1] == 2) {
      if (!Take(*c, auth, 2) || !Take(*c, auth, auth[1]) || !Take(*c, auth, 1) || !Take(*c, auth, auth.back())) return;
      c->Write(script_.auth.data(), script_.auth.size());
      if (script_.hangUpAfter == 2) return;
    }
    if (!Take(*c, connect, 4)) return;
    size_t addr = connect[3] == 1 ? 4 : connect[3] == 4 ? 16 : 0;
    if (connect[3] == 3) {
      if (!Take(*c, connect, 1)) return;
      addr = connect.back();
    }
    if (!Take(*c, connect, addr + 2)) return;
    c->Write(script_.connect.data(), script_.connect.size());
    if (script_.hangUpAfter == 3) return;
    char buf[64];
    for (;;) {
      auto [n, err] = c->Read(buf, sizeof buf);
      if (err || c->Write(buf, n).err) return;
    }
  }

  Script script_;
  Listener listener_;
  std::thread thread_;
};

std::shared_ptr<socks5> Client(const std::string& addr, const std::string& user = "", const std::string& pass = "",
                               core::Duration dialTimeout = 10s) {
  auto forward = std::make_shared<tethra::timeoutCapableDialer>(dialTimeout, &kSocksNoRW);
  return std::make_shared<socks5>(user, pass, "tcp", addr, forward);
}

TEST(Socks5, ConnectsAndCarriesTheStream) {
  ScriptedProxy p({});
  auto [c, err] = Client(p.address())->Dial("tcp", "127.0.0.1:8080");
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(c->Write("hi", 2).err);
  char buf[2];
  ASSERT_FALSE(tethra::ReadFull(*c, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "hi");
  c->Close();
  p.Join();
  EXPECT_EQ(p.greeting, (Bytes{5, 1, 0}));
  EXPECT_TRUE(p.auth.empty());
  EXPECT_EQ(p.connect, (Bytes{5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}));
}

TEST(Socks5, ReplyCodes) {
  for (int code = 1; code <= 10; ++code) {
    ScriptedProxy p({.connect = {5, static_cast<uint8_t>(code), 0, 1, 0, 0, 0, 0, 0, 0}});
    auto [c, err] = Client(p.address())->Dial("tcp", "10.1.1.1:80");
    std::string want = code <= 8 ? ReplyText(static_cast<uint8_t>(code)) : "unknown error";
    EXPECT_EQ(err.message(), "proxy: SOCKS5 proxy at " + p.address() + " failed to connect: " + want);
  }
  EXPECT_EQ(ReplyText(5), "connection refused");
  EXPECT_EQ(ReplyText(6), "TTL expired");
  EXPECT_EQ(ReplyText(255), "unknown error");
}

TEST(Socks5, GreetingAndAuthentication) {
  std::string u256(256, 'u');
  struct Case {
    std::string name;
    std::string user, pass;
    Bytes greetingReply, authReply;
    Bytes wantGreeting, wantAuth;
    std::string err;  // "" for success; "@" stands for the proxy address
  } cases[] = {
      {"no user", "", "", {5, 0}, {}, {5, 1, 0}, {}, ""},
      {"user and password", "bob", "pw", {5, 2}, {1, 0}, {5, 2, 0, 2}, {1, 3, 'b', 'o', 'b', 2, 'p', 'w'}, ""},
      {"user, empty password", "bob", "", {5, 2}, {1, 0}, {5, 2, 0, 2}, {1, 3, 'b', 'o', 'b', 0}, ""},
      {"method 0 though 2 offered", "bob", "pw", {5, 0}, {}, {5, 2, 0, 2}, {}, ""},
      {"rejected", "bob", "bad", {5, 2}, {1, 1}, {5, 2, 0, 2}, {1, 3, 'b', 'o', 'b', 3, 'b', 'a', 'd'},
       "proxy: SOCKS5 proxy at @ rejected username/password"},
      {"reply version ignored", "bob", "pw", {5, 2}, {9, 0}, {5, 2, 0, 2}, {1, 3, 'b', 'o', 'b', 2, 'p', 'w'}, ""},
      {"unexpected version", "", "", {4, 0}, {}, {5, 1, 0}, {}, "proxy: SOCKS5 proxy at @ has unexpected version 4"},
      {"no acceptable method", "", "", {5, 255}, {}, {5, 1, 0}, {}, "proxy: SOCKS5 proxy at @ requires authentication"},
      // Method 2 picked although it was not offered: there is nothing it would accept.
      {"unoffered method 2", "", "pw", {5, 2}, {}, {5, 1, 0}, {}, "proxy: SOCKS5 proxy at @ requires authentication"},
      {"user of 256 bytes", u256, "pw", {5, 2}, {}, {5, 1, 0}, {}, "proxy: SOCKS5 proxy at @ requires authentication"},
      {"password of 256 bytes", "bob", u256, {5, 0}, {}, {5, 1, 0}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy p({.greeting = c.greetingReply, .auth = c.authReply});
    auto [conn, err] = Client(p.address(), c.user, c.pass)->Dial("tcp", "10.1.1.1:80");
    std::string want = c.err;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, p.address());
    EXPECT_EQ(err.message(), want);
    if (conn) conn->Close();
    p.Join();
    EXPECT_EQ(p.greeting, c.wantGreeting);
    EXPECT_EQ(p.auth, c.wantAuth);
    EXPECT_EQ(p.connect.empty(), !want.empty());
  }
}

TEST(Socks5, TargetAddressTypes) {
  std::string n255(255, 'h'), n256(256, 'h');
  struct Case {
    std::string target;
    Bytes want;  // the CONNECT request; empty when refused before it
    std::string err;
  } cases[] = {
      {"[::ffff:1.2.3.4]:80", {5, 1, 0, 1, 1, 2, 3, 4, 0, 80}, ""},
      {"[2001:db8::1]:443", {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}, ""},
      {"db.example:65535", {5, 1, 0, 3, 10, 'd', 'b', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0xff, 0xff}, ""},
      {n256 + ":80", {}, "proxy: destination hostname too long: " + n256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    ScriptedProxy p({});
    auto [conn, err] = Client(p.address())->Dial("tcp", c.target);
    EXPECT_EQ(err.message(), c.err);
    if (conn) conn->Close();
    p.Join();
    EXPECT_EQ(p.connect, c.want);
  }
  ScriptedProxy p({});
  auto [conn, err] = Client(p.address())->Dial("tcp", n255 + ":80");
  ASSERT_FALSE(err);
  conn->Close();
  p.Join();
  ASSERT_EQ(p.connect.size(), 4u + 1 + 255 + 2);
  EXPECT_EQ(p.connect[4], 255);
}

TEST(Socks5, BoundAddressesAndShortReplies) {
  struct Case {
    ScriptedProxy::Script script;
    std::string err;  // "@" stands for the proxy address
  } cases[] = {
      {{.connect = {5, 0, 0, 1, 1, 2, 3, 4, 0, 1}}, ""},
      {{.connect = {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}}, ""},
      {{.connect = {5, 0, 0, 3, 0, 0, 1}}, ""},  // a name of length 0, then the port
      {{.connect = {5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1}}, ""},
      {{.connect = {9, 0, 7, 1, 1, 2, 3, 4, 0, 1}}, ""},  // version and reserved bytes are not examined
      {{.connect = {5, 0, 0, 7}}, "proxy: got unknown address type 7 from SOCKS5 proxy at @"},
      {{.greeting = {5}, .hangUpAfter = 1},
       "proxy: failed to read greeting from SOCKS5 proxy at @: unexpected EOF"},
      {{.greeting = {5, 2}, .auth = {}, .hangUpAfter = 2},
       "proxy: failed to read authentication reply from SOCKS5 proxy at @: EOF"},
      {{.connect = {5, 0}, .hangUpAfter = 3},
       "proxy: failed to read connect reply from SOCKS5 proxy at @: unexpected EOF"},
      {{.connect = {5, 0, 0, 3}, .hangUpAfter = 3},
       "proxy: failed to read domain length from SOCKS5 proxy at @: EOF"},
      {{.connect = {5, 0, 0, 1, 1, 2}, .hangUpAfter = 3},
       "proxy: failed to read address from SOCKS5 proxy at @: unexpected EOF"},
      {{.connect = {5, 0, 0, 1, 1, 2, 3, 4, 0}, .hangUpAfter = 3},
       "proxy: failed to read port from SOCKS5 proxy at @: unexpected EOF"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    ScriptedProxy p(c.script);
    auto [conn, err] = Client(p.address(), "bob", "pw")->Dial("tcp", "10.1.1.1:80");
    std::string want = c.err;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, p.address());
    EXPECT_EQ(err.message(), want);
    if (conn) {
      // Positioned just after the reply: the next bytes are the target's.
      ASSERT_FALSE(conn->Write("z", 1).err);
      EXPECT_EQ(tethra::testing::ReadSome(*conn), "z");
      conn->Close();
    }
  }
}

TEST(Socks5, TargetErrorsDialNothingOrCloseTheProxyConnection) {
  struct Case {
    std::string network, target, err;
    bool dialsProxy;
  } cases[] = {
      {"udp", "10.1.1.1:53", "proxy: no support for SOCKS5 proxy connections of type udp", false},
      {"tcp", "10.1.1.1:http", "proxy: failed to parse port number: http", true},
      {"tcp", "10.1.1.1:0", "proxy: port number out of range: 0", true},
      {"tcp", "10.1.1.1:65536", "proxy: port number out of range: 65536", true},
      {"tcp", "10.1.1.1", "address 10.1.1.1: missing port in address", true},
  };
  for (const auto& c : cases) {
    ScriptedProxy p({});
    auto [conn, err] = Client(p.address())->Dial(c.network, c.target);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_FALSE(conn);
    p.Join();  // the proxy's accept ends: by the client's close, or by the listener's stop
    EXPECT_EQ(p.accepted, c.dialsProxy) << c.target;
    EXPECT_TRUE(p.greeting.empty());
  }
}

TEST(Socks5, ForwardDialFailureIsReturnedUnchanged) {
  uint16_t port;
  {
    Listener l;
    port = l.port();
  }
  auto [conn, err] = Client("127.0.0.1:" + std::to_string(port))->Dial("tcp", "10.1.1.1:80");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: ", 0), 0u);
}

// A proxy that accepts and then says nothing cannot hold the dial past its time budget.
TEST(Socks5, SilentProxyTimesOutWithinTheDialBudget) {
  ScriptedProxy p({.greeting = {}});
  auto [conn, err] = Client(p.address(), "", "", 500ms)->Dial("tcp", "10.1.1.1:80");
  ASSERT_TRUE(err);
  EXPECT_TRUE(tethra::IsTimeout(err)) << err.message();
  EXPECT_EQ(err.message().rfind("proxy: failed to read greeting from SOCKS5 proxy at " + p.address() + ": ", 0), 0u);
  EXPECT_NE(err.message().find("timeout"), std::string::npos);
}

TEST(Socks5, CancelEndsTheExchange) {
  ScriptedProxy p({.greeting = {}});
  auto ctx = tethra::Context::New();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto [conn, err] = Client(p.address(), "", "", 60s)->DialContext(ctx, "tcp", "10.1.1.1:80");
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(tethra::ErrCanceled)) << err.message();
}

// The deadline and the context of the exchange do not outlive it.
TEST(Socks5, ConnectionIsFreeOfTheExchangeLimits) {
  ScriptedProxy p({});
  auto ctx = tethra::Context::New();
  // A budget that a loaded machine meets (under Wine too), outlived by the wait below.
  auto [conn, err] = Client(p.address(), "", "", 2s)->DialContext(ctx, "tcp", "10.1.1.1:80");
  ASSERT_FALSE(err) << err.message();
  ctx->Cancel();
  std::this_thread::sleep_for(2100ms);
  ASSERT_FALSE(conn->Write("late", 4).err);
  char buf[4];
  ASSERT_FALSE(tethra::ReadFull(*conn, buf, 4));
  conn->Close();
}

}  // namespace
}  // namespace ks::proxy
