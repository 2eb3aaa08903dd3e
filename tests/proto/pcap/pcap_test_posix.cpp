// The capture handle on libpcap: capture files written with libpcap's own dump functions, and a
// live capture of loopback traffic that the test makes.
#include "proto/pcap/pcap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "loopback.h"
#include "pkt/frames.h"
#include "provider/file/support.h"

namespace ks::pcap {
namespace {

using namespace pkt::testing;
using provider::file::testing::TempDir;

// The dead handle captures nothing; it only supplies the link type and the snapshot length for the
// file header. A failed ASSERT returns from this helper alone, so the calling SetUp goes on to its
// next statement.
void WriteCapture(const std::string& path, int link, const std::vector<Bytes>& frames) {
  pcap_t* dead = pcap_open_dead(link, 65535);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(out, nullptr) << pcap_geterr(dead);
  for (const auto& f : frames) {
    const pcap_pkthdr h = Header(f.size(), f.size());
    pcap_dump(reinterpret_cast<u_char*>(out), &h, f.data());
  }
  // Closing the dumper flushes the buffered frames, so the file is complete before a test opens
  // it.
  pcap_dump_close(out);
  pcap_close(dead);
}

// The payload is one letter per segment, so the letters joined in a callback show both which
// segments arrived and in which order.
Bytes Segment(uint16_t dest, const std::string& payload) {
  return Eth(0x0800, Ip4({}, Tcp({.dest = dest}, Text(payload))));
}

// Every test reads the same six frames: a, ARP, b, UDP, c, d. The counts below rest on this order,
// so a frame added or moved in SetUp changes them: four segments decode, and frames 2 and 4 fail.
class CaptureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteCapture(dir_ / "c.pcap", DLT_EN10MB,
                 {Segment(3306, "a"), Eth(0x0806, {}), Segment(5432, "b"), Eth(0x0800, Ip4({.protocol = 17}, Tcp({}))),
                  Segment(3306, "c"), Segment(9042, "d")});
    p_.FileName = dir_ / "c.pcap";
  }
  TempDir dir_;
  Pcap p_;
};

TEST_F(CaptureFile, AlloclessLoopCountsAndDelivers) {
  ASSERT_FALSE(p_.OpenFile());
  EXPECT_EQ(p_.datalinkType, DLT_EN10MB);
  std::string seen;
  // The comma expression appends the payload and then yields false, which keeps the loop going to
  // the end of the file. Reaching that end is no error.
  ASSERT_FALSE(p_.Loop([&](pkt::TcpPacket& t) { return seen.append(t.Payload.begin(), t.Payload.end()), false; }, true));
  EXPECT_EQ(seen, "abcd");
  EXPECT_EQ(p_.pktCnt.load(), 6u);
  EXPECT_EQ(p_.pktErr[pkt::kEth].load(), 1u);
  EXPECT_EQ(p_.pktErr[pkt::kInvIp4].load(), 1u);
  EXPECT_EQ(p_.pktErr[pkt::kUnknown].load(), 0u);
}

TEST_F(CaptureFile, AllocatingLoopCountsFailuresAsUnknown) {
  ASSERT_FALSE(p_.OpenFile());
  std::string seen;
  ASSERT_FALSE(p_.Loop([&](pkt::TcpPacket& t) { return seen.append(t.Payload.begin(), t.Payload.end()), false; }, false));
  EXPECT_EQ(seen, "abcd");
  EXPECT_EQ(p_.pktCnt.load(), 6u);
  EXPECT_EQ(p_.pktErr[pkt::kUnknown].load(), 2u);
}

// The callback's true ends the loop after that frame: no further frame reaches a handler.
TEST_F(CaptureFile, CallbackStopsTheLoop) {
  for (bool allocless : {true, false}) {
    ASSERT_FALSE(p_.OpenFile());
    // Both rounds use one handle, so the count is set back to zero and the second round is also
    // compared with 3: a, ARP, b.
    p_.pktCnt = 0;
    int calls = 0;
    ASSERT_FALSE(p_.Loop([&](pkt::TcpPacket&) { return ++calls == 2; }, allocless));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(p_.pktCnt.load(), 3u);  // the second decoded segment is the third frame
  }
}

TEST_F(CaptureFile, FiltersKeepFramesMatchingAny) {
  // Port 3306 matches a and c, port 9042 matches d, and b on 5432 matches neither. The UDP frame
  // holds 3306 in the same place, but the filter asks for TCP. Rejected frames never reach a
  // handler, so pktCnt is 3 and not 6.
  p_.Filters = {"tcp port 3306", "tcp port 9042"};
  ASSERT_FALSE(p_.OpenFile());
  std::string seen;
  ASSERT_FALSE(p_.Loop([&](pkt::TcpPacket& t) { return seen.append(t.Payload.begin(), t.Payload.end()), false; }, true));
  EXPECT_EQ(seen, "acd");
  EXPECT_EQ(p_.pktCnt.load(), 3u);
}

TEST_F(CaptureFile, Failures) {
  // The expression lacks its port number, so it cannot compile. The message quotes the filter in
  // the parentheses added around it; the text after the prefix comes from libpcap and is not
  // compared.
  p_.Filters = {"tcp port"};
  core::Error err = p_.OpenFile();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("pcap: filter \"(tcp port)\": ", 0), 0u) << err.message();

  Pcap missing;
  missing.FileName = dir_ / "absent.pcap";
  err = missing.OpenFile();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("absent.pcap"), std::string::npos) << err.message();

  Pcap closed;
  EXPECT_EQ(closed.Loop([](pkt::TcpPacket&) { return false; }, true).message(), "pcap: capture is not open");
}

TEST_F(CaptureFile, CallbackExceptionEndsTheLoopAndReachesTheCaller) {
  ASSERT_FALSE(p_.OpenFile());
  int calls = 0;
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit a callback returning bool. The frame whose callback throws is still counted, and the
  // five after it are not read.
  EXPECT_THROW(p_.Loop([&](pkt::TcpPacket&) -> bool { ++calls; throw std::runtime_error("bad"); }, true),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(p_.pktCnt.load(), 1u);
}

// A live capture on lo: open, activate, make traffic, and let the callback end the loop.
class LiveCapture : public ::testing::Test {
 protected:
  // Needs the listener's port, so Listen comes first, and traffic has to come after this call or
  // the capture misses it. A skip in here returns only from this function; the test must ask
  // IsSkipped() itself before it goes on.
  void Open(uint16_t port) {
    p_.Device = "lo";
    p_.Timeout = 50;
    p_.Filters = {"tcp port " + std::to_string(port)};
    ASSERT_FALSE(p_.Open());
    core::Error err = p_.Activate();
    // Leaving out the first letter matches both "Permission" and "permission".
    if (err && (err.message().find("ermission") != std::string::npos ||
                err.message().find("not permitted") != std::string::npos)) {
      GTEST_SKIP() << "capturing on lo is not permitted here (needs root or CAP_NET_RAW): " << err.message();
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(p_.datalinkType, DLT_EN10MB);
  }
  // Ends a loop that hangs, so that a failure does not stop the test program.
  void Watchdog() {
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate is tested under the lock before the first wait, so a test that finishes
      // before this thread starts waiting is not missed. Only a timeout with done_ still false
      // breaks the loop.
      if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) p_.BreakLoop();
    });
  }
  // The order matters: set done_ under the lock, wake the watchdog, join it, and only then close
  // the handle, since the watchdog may be calling BreakLoop on it. Destroying a thread that is
  // still joinable would end the program.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    p_.Close();
  }
  Pcap p_;
  std::thread watchdog_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

TEST_F(LiveCapture, CallbackEndsTheLoopOnTheResponse) {
  testing::LoopbackListener l;
  ASSERT_TRUE(l.Listen(AF_INET));
  Open(l.port);
  if (IsSkipped()) return;
  // The whole exchange is over before Loop starts. Its frames wait in the buffer of the capture
  // activated in Open, and the returned client port identifies the SYN.
  const uint16_t client = l.Exchange("ping", "pong");
  ASSERT_NE(client, 0);
  Watchdog();
  std::vector<std::string> payloads;
  bool sawSyn = false;
  ASSERT_FALSE(p_.Loop(
      [&](pkt::TcpPacket& t) {
        // Equality, not a bit test, leaves out the server's SYN with ACK, whose ports are the
        // other way round and would set sawSyn to false.
        if (t.Flags == pkt::kFlagSyn) sawSyn = t.Dest == l.port && t.Source == client;
        if (!t.Payload.empty()) payloads.emplace_back(t.Payload.begin(), t.Payload.end());
        // The empty check guards back(), because handshake segments without payload arrive first.
        return !payloads.empty() && payloads.back() == "pong";
      },
      true));
  EXPECT_TRUE(sawSyn);
  EXPECT_EQ(payloads, (std::vector<std::string>{"ping", "pong"}));
  EXPECT_EQ(p_.pktErr[pkt::kUnknown].load(), 0u);
}

// BreakLoop from another thread wakes a loop that waits for frames that do not come.
TEST_F(LiveCapture, BreakLoopFromAnotherThreadEndsAWaitingLoop) {
  testing::LoopbackListener l;
  ASSERT_TRUE(l.Listen(AF_INET));
  Open(l.port);
  if (IsSkipped()) return;
  std::thread breaker([this] {
    // The pause gives the loop time to start waiting. No client connects to the port, so the
    // filter passes nothing and only the break can end the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p_.BreakLoop();
  });
  const auto start = std::chrono::steady_clock::now();
  core::Error err = p_.Loop([](pkt::TcpPacket&) { return false; }, true);
  breaker.join();
  // A requested break counts as a normal end, so Loop returns no error.
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(p_.pktCnt.load(), 0u);
}

}  // namespace
}  // namespace ks::pcap
