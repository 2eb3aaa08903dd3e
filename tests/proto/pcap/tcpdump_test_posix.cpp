// Captures made by tcpdump of TCP exchanges that the test makes on the loopback device, read back
// through the capture handle: lo (Ethernet frames), the "any" device (tcpdump's default there,
// LINUX_SLL2, is a link type the decoder does not read) and "any" with LINUX_SLL (cooked frames).
// Capturing needs root or CAP_NET_RAW; the tests skip, saying why, where tcpdump cannot capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "loopback.h"
#include "proto/pcap/pcap.h"
#include "provider/file/support.h"

extern char** environ;

namespace ks::pcap {
namespace {

using namespace std::chrono_literals;
using provider::file::testing::TempDir;
using testing::LoopbackListener;

struct Capture {
  int32_t link = -1;
  uint32_t frames = 0;
  std::array<uint32_t, pkt::kPktDecodeStatusCount> errors{};
  std::vector<pkt::TcpPacket> packets;  // saved copies
};

// Reads a capture file (which tcpdump may still be writing: a record cut at the end ends it).
Capture Read(const std::string& path) {
  Capture c;
  Pcap p;
  p.FileName = path;
  if (p.OpenFile()) return c;
  c.link = p.datalinkType;
  p.Loop(
      [&](pkt::TcpPacket& t) {
        c.packets.push_back(t);
        c.packets.back().Save();
        return false;
      },
      true);
  c.frames = p.pktCnt.load();
  for (int i = 0; i < pkt::kPktDecodeStatusCount; i++) c.errors[i] = p.pktErr[i].load();
  return c;
}

class Tcpdump : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(v4_.Listen(AF_INET));
    hasV6_ = v6_.Listen(AF_INET6);
  }

  // Starts tcpdump on `device` (with the extra options) writing the exchanges' frames to the
  // capture file, and waits until it captures.
  void Start(const std::string& device, std::vector<std::string> extra) {
    std::string filter = "tcp port " + std::to_string(v4_.port);
    if (hasV6_) filter += " or tcp port " + std::to_string(v6_.port);
    // A small snapshot length: in immediate mode every ring slot is as large as the snapshot, and
    // with tcpdump's default (262144) the ring holds so few frames that the kernel drops some.
    std::vector<std::string> args = {"tcpdump", "-i", device, "-U", "--immediate-mode", "-s", "2048",
                                     "-Z", "root", "-w", file_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(filter);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    err_ = fds[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "tcpdump", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc == ENOENT) {
      pid_ = 0;
      GTEST_SKIP() << "tcpdump is not installed (scripts/install-deps installs it)";
    }
    ASSERT_EQ(rc, 0) << "posix_spawnp tcpdump: " << rc;

    // tcpdump says "listening on <device>, link-type ..." once its capture is open.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (stderr_.find("listening on") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd pfd{err_, POLLIN, 0};
      ASSERT_GT(left.count(), 0) << "tcpdump did not start capturing: " << stderr_;
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) {  // tcpdump ended
        int status;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        if (stderr_.find("ermission") != std::string::npos || stderr_.find("not permitted") != std::string::npos) {
          GTEST_SKIP() << "tcpdump may not capture here (needs root or CAP_NET_RAW): " << stderr_;
        }
        FAIL() << "tcpdump ended at start: " << stderr_;
      }
      stderr_.append(buf, n);
    }
  }

  // Makes the exchanges, waits until tcpdump has written at least `minFrames` frames and no more
  // come, stops it and reads the capture.
  Capture ExchangeAndStop(uint32_t minFramesPerConnection) {
    c4_ = v4_.Exchange(kReq4, kResp4);
    EXPECT_NE(c4_, 0);
    if (hasV6_) {
      c6_ = v6_.Exchange(kReq6, kResp6);
      EXPECT_NE(c6_, 0);
    }
    const uint32_t minFrames = minFramesPerConnection * (hasV6_ ? 2 : 1);
    const auto until = std::chrono::steady_clock::now() + 20s;
    uint32_t last = 0;
    int stable = 0;
    while (std::chrono::steady_clock::now() < until && stable < 3) {
      std::this_thread::sleep_for(100ms);
      const uint32_t n = Read(file_).frames;
      stable = n >= minFrames && n == last ? stable + 1 : 0;
      last = n;
    }
    Stop();
    Capture c = Read(file_);
    EXPECT_GE(c.frames, minFrames) << stderr_;
    return c;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

  void TearDown() override {
    Stop();
    if (err_ >= 0) close(err_);
  }

  // The exchange on `l` as decoded: the client's SYN, the request and the response with matching
  // sequence numbers, a FIN from each side, the addresses and the header lengths.
  void ExpectExchange(const Capture& c, const LoopbackListener& l, uint16_t client, const std::string& req,
                      const std::string& resp) {
    const bool v4 = l.family == AF_INET;
    const std::string host = v4 ? "127.0.0.1" : "::1";
    const pkt::TcpPacket *syn = nullptr, *request = nullptr, *response = nullptr;
    bool clientFin = false, serverFin = false;
    for (const auto& p : c.packets) {
      const bool fromClient = p.Source == client && p.Dest == l.port;
      const bool fromServer = p.Source == l.port && p.Dest == client;
      if (!fromClient && !fromServer) continue;
      EXPECT_EQ(p.IsIPv4, v4);
      EXPECT_EQ(p.GetSrc().ip.String(), host);
      EXPECT_EQ(p.GetDst().ip.String(), host);
      EXPECT_GE(p.HeaderLen, v4 ? 40 : 60);
      const std::string payload(p.Payload.begin(), p.Payload.end());
      if (fromClient && p.Flags == pkt::kFlagSyn) syn = &p;
      if (fromClient && payload == req) request = &p;
      if (fromServer && payload == resp) response = &p;
      if (p.Flags & pkt::kFlagFin) (fromClient ? clientFin : serverFin) = true;
    }
    ASSERT_NE(syn, nullptr) << host;
    ASSERT_NE(request, nullptr) << host;
    ASSERT_NE(response, nullptr) << host;
    EXPECT_EQ(request->Seq, syn->Seq + 1);
    EXPECT_EQ(response->AckSeq, request->Seq + req.size());
    EXPECT_EQ(request->AckSeq, response->Seq);
    EXPECT_EQ(response->Flags & (pkt::kFlagPsh | pkt::kFlagAck), pkt::kFlagPsh | pkt::kFlagAck);
    EXPECT_TRUE(clientFin) << host;
    EXPECT_TRUE(serverFin) << host;
  }

  void ExpectEveryFrameDecoded(const Capture& c) {
    EXPECT_EQ(c.packets.size(), c.frames);
    for (int i = 0; i < pkt::kPktDecodeStatusCount; i++) {
      EXPECT_EQ(c.errors[i], 0u) << pkt::String(static_cast<pkt::PktDecodeStatus>(i));
    }
    ExpectExchange(c, v4_, c4_, kReq4, kResp4);
    if (hasV6_) ExpectExchange(c, v6_, c6_, kReq6, kResp6);
  }

  const std::string kReq4 = "select 1 /* over IPv4 */", kResp4 = "one row";
  const std::string kReq6 = "select 2 /* over IPv6 */", kResp6 = "two rows";
  TempDir dir_;
  std::string file_ = dir_ / "capture.pcap";
  LoopbackListener v4_, v6_;
  bool hasV6_ = false;
  uint16_t c4_ = 0, c6_ = 0;
  pid_t pid_ = 0;
  int err_ = -1;
  std::string stderr_;
};

// SYN, SYN-ACK, ACK, request, response and the two FINs at least, once each on lo.
constexpr uint32_t kFramesPerConnection = 7;

TEST_F(Tcpdump, LoopbackEthernetFramesDecode) {
  Start("lo", {});
  if (IsSkipped() || HasFatalFailure()) return;
  const Capture c = ExchangeAndStop(kFramesPerConnection);
  EXPECT_EQ(c.link, 1);
  ExpectEveryFrameDecoded(c);
}

// On "any" the capture library keeps each loopback frame once (it drops the outgoing copy).
TEST_F(Tcpdump, AnyDeviceCookedFramesDecode) {
  Start("any", {"-y", "LINUX_SLL"});
  if (IsSkipped() || HasFatalFailure()) return;
  const Capture c = ExchangeAndStop(kFramesPerConnection);
  EXPECT_EQ(c.link, 113);
  ExpectEveryFrameDecoded(c);
}

TEST_F(Tcpdump, AnyDeviceSll2IsAnUnknownLinkType) {
  Start("any", {});
  if (IsSkipped() || HasFatalFailure()) return;
  const Capture c = ExchangeAndStop(kFramesPerConnection);
  EXPECT_EQ(c.link, 276);  // LINUX_SLL2
  EXPECT_GT(c.frames, 0u);
  EXPECT_EQ(c.errors[pkt::kUnkDlt], c.frames);
  EXPECT_TRUE(c.packets.empty());
}

}  // namespace
}  // namespace ks::pcap
