// The packet handlers called as the capture library's loop calls them, with crafted frames.
#include "proto/pcap/pcap.h"

#include <gtest/gtest.h>

#include "pkt/frames.h"

namespace ks::pcap {
namespace {

using namespace pkt::testing;

// Plays the part of the loop: the handle travels as the untyped user pointer, which the handler
// casts back, so p must be the very Pcap whose counters are checked. caplen and len are equal, so
// no frame fails on its length.
void Feed(pcap_handler handler, Pcap& p, const Bytes& frame) {
  const pcap_pkthdr h = Header(frame.size(), frame.size());
  handler(reinterpret_cast<u_char*>(&p), &h, frame.data());
}

const Bytes kGood = Eth(0x0800, Ip4({}, Tcp({}, Text("hi"))));
const Bytes kUdp = Eth(0x0800, Ip4({.protocol = 17}, Tcp({})));  // "invip4"
const Bytes kArp = Eth(0x0806, {});                              // "eth"

TEST(PacketHandler, AlloclessCountsFailuresByReason) {
  Pcap p;
  p.datalinkType = 1;
  std::vector<std::string> seen;
  p.loopCallback = [&](pkt::TcpPacket& t) {
    seen.emplace_back(t.Payload.begin(), t.Payload.end());
    EXPECT_EQ(&t, &p.Packet);  // the handle's own record
    return false;
  };
  // Two good, two UDP and one ARP frame give 5 in pktCnt, so failed frames count as well. The last
  // good frame shows that earlier failures leave the handle's reused record usable.
  for (const Bytes* f : {&kGood, &kUdp, &kUdp, &kArp, &kGood}) Feed(getCallbackLoopAllocless(), p, *f);
  EXPECT_EQ(p.pktCnt.load(), 5u);
  EXPECT_EQ(p.pktErr[pkt::kInvIp4].load(), 2u);
  EXPECT_EQ(p.pktErr[pkt::kEth].load(), 1u);
  EXPECT_EQ(p.pktErr[pkt::kUnknown].load(), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"hi", "hi"}));
}

TEST(PacketHandler, AllocatingCountsEveryFailureAsUnknown) {
  Pcap p;
  p.datalinkType = 1;
  int calls = 0;
  p.loopCallback = [&](pkt::TcpPacket& t) {
    EXPECT_NE(&t, &p.Packet);
    EXPECT_EQ(std::string(t.Payload.begin(), t.Payload.end()), "hi");
    calls++;
    return false;
  };
  for (const Bytes* f : {&kGood, &kUdp, &kArp}) Feed(getCallbackLoop(), p, *f);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(p.pktCnt.load(), 3u);
  // The UDP and the ARP frame, told apart in the test above, fall together here: 0 + 2 under
  // kUnknown.
  EXPECT_EQ(p.pktErr[pkt::kUnknown].load(), 2u);
  EXPECT_EQ(p.pktErr[pkt::kInvIp4].load(), 0u);
  EXPECT_EQ(p.pktErr[pkt::kEth].load(), 0u);
}

TEST(PacketHandler, StopWithoutAnOpenCaptureIsHarmless) {
  Pcap p;
  p.datalinkType = 1;
  // Returning true asks for a stop while no capture is open. Each handler has to accept that and
  // still count its frame.
  p.loopCallback = [](pkt::TcpPacket&) { return true; };
  Feed(getCallbackLoopAllocless(), p, kGood);
  Feed(getCallbackLoop(), p, kGood);
  EXPECT_EQ(p.pktCnt.load(), 2u);
}

}  // namespace
}  // namespace ks::pcap
