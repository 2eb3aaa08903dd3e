// The Redis probe against scripted servers of our own on loopback: what each answer to PING and
// ECHO makes of an address, and which commands were sent.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../responder.h"
#include "../standin.h"
#include "discover/service/round.h"
#include "discover/drivers/redis/redis.h"

namespace ks::discover::redis {
namespace {

using discover::testing::Responder;

enum class Mode { kAnswer, kClose, kSilence };

// Answers PING with replies[0] and ECHO with replies[1] (no reply where there is none), one
// command per connection, keeping the commands that came.
class RespServer {
 public:
  RespServer(Mode mode, std::vector<std::string> replies, bool v6 = false)
      : mode_(mode), replies_(std::move(replies)), server_(v6, [this](tethra::Conn& c) {
          if (mode_ == Mode::kClose) return;
          if (mode_ == Mode::kSilence) {
            Responder::Hold(c);
            return;
          }
          std::string got;
          char buf[512];
          // One command per connection: read until its last CRLF pair arrived.
          for (;;) {
            auto r = c.Read(buf, sizeof buf);
            if (r.err) return;
            got.append(buf, r.value);
            if (got == "*1\r\n$4\r\nPING\r\n" || got == "*2\r\n$4\r\nECHO\r\n$4\r\nblah\r\n") break;
          }
          std::string reply;
          {
            std::lock_guard<std::mutex> lock(mu_);
            commands_.push_back(got);
            const size_t i = got == "*1\r\n$4\r\nPING\r\n" ? 0 : 1;
            reply = i < replies_.size() ? replies_[i] : "";
          }
          c.Write(reply.data(), reply.size());
          Responder::Hold(c);
        }) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  int port() const { return server_.port(); }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
  }

 private:
  Mode mode_;
  std::vector<std::string> replies_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  Responder server_;
};

const std::string kPing = "*1\r\n$4\r\nPING\r\n";
const std::string kEcho = "*2\r\n$4\r\nECHO\r\n$4\r\nblah\r\n";

class RedisProbe : public ::testing::Test {
 protected:
  // Long enough for a loaded machine; the silent cases wait it out.
  RedisProbe() : saved_(probeTimeout) { probeTimeout = std::chrono::seconds(2); }
  ~RedisProbe() override { probeTimeout = saved_; }
  core::Duration saved_;
};

TEST_F(RedisProbe, PingAndEchoDecideEachAddress) {
  struct Case {
    std::string name;
    Mode mode;
    std::vector<std::string> replies;
    std::string err;  // "" accepted; else the start of the rejection
    std::vector<std::string> commands;
  } cases[] = {
      {"server", Mode::kAnswer, {"+PONG\r\n", "$4\r\nblah\r\n"}, "", {kPing, kEcho}},
      {"ECHO's reply is not compared", Mode::kAnswer, {"+PONG\r\n", "$3\r\nxyz\r\n"}, "", {kPing, kEcho}},
      {"password demanded", Mode::kAnswer, {"-NOAUTH Authentication required.\r\n"}, "", {kPing}},
      {"operation not permitted", Mode::kAnswer, {"-ERR operation not permitted\r\n"}, "", {kPing}},
      {"sentinel", Mode::kAnswer,
       {"+PONG\r\n", "-ERR unknown command 'ECHO', with args beginning with: 'blah' \r\n"}, "sentinel mode",
       {kPing, kEcho}},
      {"ECHO fails otherwise", Mode::kAnswer, {"+PONG\r\n", "-ERR busy\r\n"}, "unexpected EOF", {kPing, kEcho}},
      {"PING fails otherwise", Mode::kAnswer, {"-ERR loading\r\n"}, "can't connect to {127.0.0.1:", {kPing}},
      {"oversized PING answer", Mode::kAnswer, {"$2000000\r\n"}, "can't connect to {127.0.0.1:", {kPing}},
      {"close at once", Mode::kClose, {}, "can't connect to {127.0.0.1:", {}},
      {"silence", Mode::kSilence, {}, "can't connect to {127.0.0.1:", {}},
  };
  for (const auto& tc : cases) {
    RespServer server(tc.mode, tc.replies);
    auto [got, err] = validator(server.address());
    if (tc.err.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.message();
      EXPECT_EQ(got, server.address()) << tc.name;
    } else {
      EXPECT_EQ(got, "") << tc.name;
      EXPECT_EQ(err.message().rfind(tc.err, 0), 0u) << tc.name << ": " << err.message();
    }
    EXPECT_EQ(server.commands(), tc.commands) << tc.name;
  }
}

TEST_F(RedisProbe, FailuresOfPingCarryTheirCause) {
  RespServer closing(Mode::kClose, {});
  EXPECT_EQ(validator(closing.address()).err.message(), "can't connect to {" + closing.address() + "}: EOF");
  RespServer silent(Mode::kSilence, {});
  EXPECT_NE(validator(silent.address()).err.message().find("i/o timeout"), std::string::npos);
  RespServer loading(Mode::kAnswer, {"-LOADING Redis is loading the dataset in memory\r\n"});
  EXPECT_EQ(validator(loading.address()).err.message(),
            "can't connect to {" + loading.address() + "}: LOADING Redis is loading the dataset in memory");
  RespServer noauth(Mode::kAnswer, {"-NOAUTH Authentication required.\r\n"});
  EXPECT_TRUE(connect(noauth.address()).err.Is(ErrAuthRequired));
  EXPECT_EQ(connect("127.0.0.1:0").err.message(), "cannot parse host:port from {127.0.0.1:0}");
}

TEST_F(RedisProbe, AddressesAreTriedInOrderUntilOneDecides) {
  RespServer good(Mode::kAnswer, {"+PONG\r\n", "$4\r\nblah\r\n"});
  RespServer good6(Mode::kAnswer, {"+PONG\r\n", "$4\r\nblah\r\n"}, true);
  RespServer sentinel(Mode::kAnswer, {"+PONG\r\n", "-ERR unknown command 'ECHO'\r\n"});
  RespServer busy(Mode::kAnswer, {"+PONG\r\n", "-ERR busy\r\n"});
  const std::string refused = "127.0.0.1:" + std::to_string(discover::testing::FreePort());
  const std::string g = std::to_string(good.port());

  // The first refuses, the second answers: the whole text is kept, so the uuid covers both.
  const std::string both = refused + ",0.0.0.0:" + g;
  EXPECT_EQ(validator(both).value, both);
  // "::" is probed at ::1.
  const std::string v6 = "[::]:" + std::to_string(good6.port());
  EXPECT_EQ(validator(v6).value, v6);
  // A sentinel ends the search: the address after it is never tried.
  const int before = static_cast<int>(good.commands().size());
  auto [got, err] = validator("127.0.0.1:" + std::to_string(sentinel.port()) + ",127.0.0.1:" + g);
  EXPECT_EQ(got, "");
  EXPECT_EQ(err.message(), "sentinel mode");
  EXPECT_EQ(static_cast<int>(good.commands().size()), before);
  // Every address refusing: the last one's failure, written as in the bindings.
  const std::string refused2 = "127.0.0.1:" + std::to_string(discover::testing::FreePort());
  auto all = validator(refused + "," + refused2);
  EXPECT_EQ(all.err.message().rfind("can't connect to {" + refused2 + "}: dial tcp " + refused2, 0), 0u)
      << all.err.message();
  // An ECHO failure after a refusal leaves the refusal as the reason.
  EXPECT_EQ(validator(refused + ",127.0.0.1:" + std::to_string(busy.port())).err.message().rfind(
                "can't connect to {" + refused + "}", 0),
            0u);
}


// Servers that never finish a reply: each is cut off by the probe's bounds, not by the server.
class HostileRedis : public ::testing::Test {
 protected:
  HostileRedis() : savedTimeout_(probeTimeout), savedBudget_(probeBudget) {
    probeTimeout = std::chrono::milliseconds(300);
    probeBudget = std::chrono::milliseconds(500);
  }
  ~HostileRedis() override {
    probeTimeout = savedTimeout_;
    probeBudget = savedBudget_;
  }
  core::Duration savedTimeout_, savedBudget_;
};

// Writes `head`, then `step` every `gap` until the probe closes (or 30 s pass).
void Feed(tethra::Conn& c, const std::string& head, const std::string& step, std::chrono::milliseconds gap) {
  Responder::ReadN(c, kPing.size());
  c.SetWriteDeadline(core::Now() + std::chrono::seconds(30));
  if (c.Write(head.data(), head.size()).err) return;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
    if (c.Write(step.data(), step.size()).err) return;
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
}

TEST_F(HostileRedis, EveryServerThatWillNotFinishIsCutOff) {
  std::string elements;
  for (int i = 0; i < 2000; ++i) elements += ":1\r\n";
  struct Case {
    std::string name;
    Responder::Handler serve;
    std::string err;  // a part of the rejection
  } cases[] = {
      {"trickle: a byte every 50 ms of a status line",
       [](tethra::Conn& c) { Feed(c, "+", "x", std::chrono::milliseconds(50)); }, "i/o timeout"},
      {"endless line", [](tethra::Conn& c) { Feed(c, "+", std::string(4096, 'x'), std::chrono::milliseconds(0)); },
       "redis: line too long"},
      {"huge array", [&](tethra::Conn& c) { Feed(c, "*1000000\r\n" + elements, ":1\r\n", std::chrono::milliseconds(0)); },
       "redis: reply too long"},
      {"many elements", [&](tethra::Conn& c) { Feed(c, "*2000\r\n" + elements, ":1\r\n", std::chrono::milliseconds(0)); },
       "redis: reply has too many elements"},
      {"silence", [](tethra::Conn& c) { Responder::Hold(c); }, "i/o timeout"},
  };
  for (auto& tc : cases) {
    Responder server(false, tc.serve);
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const auto start = std::chrono::steady_clock::now();
    auto [got, err] = validator(address);
    // Far beyond the budget, far below what the server would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << tc.name;
    EXPECT_EQ(got, "") << tc.name;
    EXPECT_NE(err.message().find(tc.err), std::string::npos) << tc.name << ": " << err.message();
  }
}

// The budget covers all addresses of a process: once spent, the remaining ones are not dialled.
TEST_F(HostileRedis, TheBudgetCoversEveryAddressOfAProcess) {
  std::atomic<int> accepted{0};
  std::vector<std::unique_ptr<Responder>> servers;
  std::string bindings;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(std::make_unique<Responder>(false, [&](tethra::Conn& c) {
      ++accepted;
      Responder::Hold(c);
    }));
    bindings += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(servers.back()->port());
  }
  auto [got, err] = validator(bindings);
  EXPECT_EQ(got, "");
  servers.clear();  // every connection closed, every handler done
  EXPECT_LE(accepted.load(), 2);
}

// A driver that runs the test's function in the round.
class CallDriver : public Driver {
 public:
  explicit CallDriver(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Discover() override { fn_(); }

 private:
  std::function<void()> fn_;
};

// Raising the round's cancel signal ends a probe under way at once, however long the server
// would keep it.
TEST_F(HostileRedis, TheRoundsCancelSignalEndsAProbeAtOnce) {
  probeTimeout = std::chrono::seconds(60);
  probeBudget = std::chrono::seconds(120);
  std::atomic<int> accepted{0};
  Responder silent(false, [&](tethra::Conn& c) {
    ++accepted;
    Responder::Hold(c);
  });
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  core::Error err;
  Registry registry;
  registry.RegisterDriver("probe", std::make_shared<CallDriver>([&] { err = validator(address).err; }), {}, {}, false);
  registry.SetRegistrar(std::make_shared<discover::testing::Recorder>());
  auto ctx = tethra::Context::New();
  const auto start = std::chrono::steady_clock::now();
  std::thread round([&] { ks::discover::Discover(registry, ctx); });
  for (auto end = start + std::chrono::seconds(20); accepted == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ctx->Cancel();
  round.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_NE(err.message().find("context canceled"), std::string::npos) << err.message();
  // The server would have held it 20 s, the probe's own time-out 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(19));
  EXPECT_FALSE(ks::discover::RoundContext());
}

}  // namespace
}  // namespace ks::discover::redis
