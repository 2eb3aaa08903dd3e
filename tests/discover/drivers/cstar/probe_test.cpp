// The CQL probe and the bindings validator against a responder of our own on loopback, which
// answers the OPTIONS request as each case says.
#include "discover/drivers/cstar/probe.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "../../capture.h"
#include "../responder.h"
#include "discover/drivers/cstar/cstar.h"

namespace ks::discover::cstar {
namespace {

using discover::testing::Responder;

const std::string kRequest("\x03\x00\x00\x00\x05\x00\x00\x00\x00", 9);

std::string Header(uint8_t version, uint8_t opcode, uint32_t length) {
  const auto b = cstarFrame{version, 0, 0, opcode, length}.getBytes();
  return std::string(b.begin(), b.end());
}

enum class Mode { kAnswer, kSplit, kTrickle, kClose, kSilence };

struct Answer {
  Mode mode;
  std::string bytes;  // kAnswer: written whole; kSplit: written in two pieces
};

// Reads the request, then answers per the case; what the probe sent is kept.
class CqlResponder {
 public:
  CqlResponder(Answer a, bool v6 = false)
      : answer_(std::move(a)), server_(v6, [this](tethra::Conn& c) {
          if (answer_.mode == Mode::kClose) return;
          {
            std::string got = Responder::ReadN(c, 9);
            std::lock_guard<std::mutex> lock(mu_);
            request_ = std::move(got);
          }
          if (answer_.mode == Mode::kAnswer) c.Write(answer_.bytes.data(), answer_.bytes.size());
          if (answer_.mode == Mode::kTrickle) {
            // A byte every 50 ms until the probe closes.
            for (int i = 0; i < 400 && !c.Write(answer_.bytes.data() + i % answer_.bytes.size(), 1).err; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
          }
          if (answer_.mode == Mode::kSplit) {
            // The rest only after the probe has given up on its one read.
            c.Write(answer_.bytes.data(), 4);
            Responder::Hold(c);
            c.Write(answer_.bytes.data() + 4, answer_.bytes.size() - 4);
          }
          Responder::Hold(c);
        }) {}
  int port() const { return server_.port(); }
  std::string request() {
    std::lock_guard<std::mutex> lock(mu_);
    return request_;
  }
  int accepted() const { return server_.accepted(); }

 private:
  Answer answer_;
  std::mutex mu_;
  std::string request_;
  Responder server_;
};

class CqlProbe : public ::testing::Test {
 protected:
  // Long enough for a loaded machine (under Wine, 300 ms missed a first answer); the silent
  // cases wait it out.
  CqlProbe() : saved_(cqlProbeTimeout) { cqlProbeTimeout = std::chrono::seconds(2); }
  ~CqlProbe() override { cqlProbeTimeout = saved_; }
  core::Duration saved_;
};

TEST_F(CqlProbe, RequestIsABareVersionThreeOptionsHeader) {
  auto b = optionsRequest().getBytes();
  EXPECT_EQ(std::string(b.begin(), b.end()), kRequest);
}

TEST_F(CqlProbe, AcceptsOnlyASupportedHeaderWithinTheLengthBoundInOneRead) {
  struct Case {
    std::string name;
    Answer answer;
    bool want;
  } cases[] = {
      {"supported v4 answer", {Mode::kAnswer, Header(0x84, 6, 5000)}, true},
      {"supported v3 answer with its body", {Mode::kAnswer, Header(0x83, 6, 20) + std::string(20, 'x')}, true},
      {"more bytes than the header, never read", {Mode::kAnswer, Header(0x84, 6, 5000) + std::string(65536, 'y')},
       true},
      {"length one past the bound", {Mode::kAnswer, Header(0x84, 6, 5001)}, false},
      {"largest length", {Mode::kAnswer, Header(0x84, 6, 0xffffffff)}, false},
      {"ERROR opcode", {Mode::kAnswer, Header(0x84, 0, 20)}, false},
      {"READY opcode", {Mode::kAnswer, Header(0x84, 2, 0)}, false},
      {"version 2", {Mode::kAnswer, Header(0x82, 6, 20)}, false},
      {"version 0 without direction bit", {Mode::kAnswer, Header(0x00, 6, 20)}, false},
      {"eight bytes, then close", {Mode::kAnswer, Header(0x84, 6, 20).substr(0, 8)}, false},
      {"answer split over reads", {Mode::kSplit, Header(0x84, 6, 20)}, false},
      {"trickle", {Mode::kTrickle, Header(0x84, 6, 20)}, false},
      {"close at once", {Mode::kClose, ""}, false},
      {"silence", {Mode::kSilence, ""}, false},
  };
  for (const auto& tc : cases) {
    CqlResponder server(tc.answer);
    EXPECT_EQ(validCqlBind("127.0.0.1:" + std::to_string(server.port())), tc.want) << tc.name;
    if (tc.answer.mode != Mode::kClose) {
      EXPECT_EQ(server.request(), kRequest) << tc.name;
    }
  }
}

TEST_F(CqlProbe, InvalidAnswerAndFailuresAreLoggedAtDebugLevel) {
  discover::testing::LogCapture logs;
  log::SetLevel(log::kDebug);
  {
    CqlResponder server({Mode::kAnswer, Header(0x82, 6, 20)});
    EXPECT_FALSE(validCqlBind("0.0.0.0:" + std::to_string(server.port())));
  }
  EXPECT_NE(logs.text().find("validCqlBind invalid frame[9] <nil> [130 0 0 0 6 0 0 0 20]"), std::string::npos)
      << logs.text();
  {
    CqlResponder server({Mode::kAnswer, Header(0x84, 0, 3)});
    EXPECT_FALSE(validCqlBind("127.0.0.1:" + std::to_string(server.port())));
  }
  EXPECT_NE(logs.text().find("validCqlBind invalid frame[9] &{132 0 0 0 3} [132 0 0 0 0 0 0 0 3]"),
            std::string::npos)
      << logs.text();
  {
    CqlResponder server({Mode::kSilence, ""});
    EXPECT_FALSE(validCqlBind("127.0.0.1:" + std::to_string(server.port())));
  }
  EXPECT_NE(logs.text().find("validCqlBind read failed:"), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("i/o timeout"), std::string::npos) << logs.text();
  EXPECT_FALSE(validCqlBind("127.0.0.1:1"));
  EXPECT_NE(logs.text().find("validCqlBind dial failed:"), std::string::npos) << logs.text();
  EXPECT_FALSE(validCqlBind("127.0.0.1:0"));  // does not parse: no dial, no line
}

TEST(ProbeAnswer, DecodesOnlyWholeHeadersOfVersionThreeAndUp) {
  const auto h = Header(0x84, 6, 0x01020304);
  const auto* p = reinterpret_cast<const uint8_t*>(h.data());
  EXPECT_EQ(decodeProbeAnswer(p, 9), (cstarFrame{0x84, 0, 0, 6, 0x01020304}));
  EXPECT_FALSE(decodeProbeAnswer(p, 8));
  EXPECT_FALSE(decodeProbeAnswer(p, 0));
  const auto v2 = Header(0x02, 6, 1);
  EXPECT_FALSE(decodeProbeAnswer(reinterpret_cast<const uint8_t*>(v2.data()), 9));
}

// The validator picks the one native-protocol address; only addresses outside the server's
// well-known ports are probed, wildcards at the loopback address.
TEST_F(CqlProbe, BindingsValidatorKeepsTheNativeProtocolAddress) {
  CqlResponder good({Mode::kAnswer, Header(0x84, 6, 60)});
  CqlResponder good6({Mode::kAnswer, Header(0x84, 6, 60)}, true);
  CqlResponder bad({Mode::kAnswer, Header(0x84, 0, 60)});
  const std::string g = std::to_string(good.port()), g6 = std::to_string(good6.port()),
                    b = std::to_string(bad.port());
  struct Case {
    std::string bindings, want, err;
  } cases[] = {
      {"0.0.0.0:7000,0.0.0.0:7199,0.0.0.0:9042", "0.0.0.0:9042", ""},
      {"0.0.0.0:9042,[::]:9042", "", "multiple CQL ports"},
      {"0.0.0.0:7000,0.0.0.0:7001,0.0.0.0:7199,0.0.0.0:8080,0.0.0.0:8778,0.0.0.0:8888,0.0.0.0:9160", "",
       "CQL validation failed"},
      {"0.0.0.0:9160,0.0.0.0:" + g, "0.0.0.0:" + g, ""},
      {"[::]:" + g6 + ",[::]:9160", "[::]:" + g6, ""},
      {"127.0.0.1:" + b + ",127.0.0.1:" + g, "127.0.0.1:" + g, ""},
      {"127.0.0.1:" + b, "", "CQL validation failed"},
      {"net1@(0.0.0.0:9042,0.0.0.0:7000)", "net1@(0.0.0.0:9042)", ""},
      {"net1@(0.0.0.0:" + g + ")", "", "non-std port in a namespace"},
      {"not an address", "", "CQL validation failed"},
  };
  for (const auto& tc : cases) {
    auto [got, err] = validatorBindings(tc.bindings);
    EXPECT_EQ(got, tc.want) << tc.bindings;
    EXPECT_EQ(err.message(), tc.err) << tc.bindings;
  }
  // Only the probed addresses were dialled: the well-known ports and 9042 cost nothing. The
  // addresses are probed in their sorted order, so the failing one of "b,g" only when it sorts first.
  EXPECT_EQ(good.accepted(), 2);
  EXPECT_EQ(good6.accepted(), 1);
  EXPECT_EQ(bad.accepted(), 1 + int("127.0.0.1:" + b < "127.0.0.1:" + g));
}

// The budget covers every address of a process: silent servers use it up, and the addresses
// after that are not dialled.
TEST_F(CqlProbe, TheBudgetCoversEveryAddressOfAProcess) {
  const core::Duration saved = cqlProbeBudget;
  cqlProbeBudget = std::chrono::milliseconds(500);
  std::vector<std::unique_ptr<CqlResponder>> servers;
  std::string bindings;
  for (int i = 0; i < 4; ++i) {
    servers.push_back(std::make_unique<CqlResponder>(Answer{Mode::kSilence, ""}));
    bindings += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(servers.back()->port());
  }
  auto [got, err] = validatorBindings(bindings);
  cqlProbeBudget = saved;
  EXPECT_EQ(err.message(), "CQL validation failed");
  int accepted = 0;
  for (auto& s : servers) accepted += s->accepted();
  EXPECT_LE(accepted, 2);
}

}  // namespace
}  // namespace ks::discover::cstar
