/*
 * Feeds crafted frames to the decoder and compares the status, the header fields and the payload
 * bytes with values worked out by hand. Most tests go through Decode, which copies a frame into a
 * buffer of its exact size and calls NewPacketAllocless; the others call that function or
 * NewPacket2 directly. A decoded payload is a view into the frame's buffer, so the buffer has to
 * outlive the packet until Save is called. Expected numbers follow from the default fields of the
 * frame builders, and changing those defaults changes the results here.
 */
#include "proto/pcap/pkt/packet.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "frames.h"

namespace ks::pkt {
namespace {

using namespace testing;

// Decodes a copy of the frame held in a buffer of exactly caplen bytes (so that the sanitizer
// legs catch a read past them), with len = caplen unless given.
struct Decoded {
  PktDecodeStatus status;
  TcpPacket pkt;
  // Holds the bytes that pkt.Payload points into, so the two must stay together. Moving a Decoded
  // hands over the same heap block, and the view stays valid.
  std::unique_ptr<uint8_t[]> buf;
  std::string payload() const { return std::string(pkt.Payload.begin(), pkt.Payload.end()); }
};
Decoded Decode(int32_t link, const Bytes& frame, long len = -1) {
  Decoded d;
  d.buf.reset(new uint8_t[frame.size()]);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!frame.empty()) std::memcpy(d.buf.get(), frame.data(), frame.size());
  const pcap_pkthdr h = Header(frame.size(), len >= 0 ? static_cast<size_t>(len) : frame.size());
  d.status = NewPacketAllocless(&h, d.buf.get(), link, &d.pkt);
  return d;
}

// The segment has 22 bytes, a 20-byte header and "hi". That makes kV4 42 bytes and kV6 62, or 56
// and 76 with the 14 bytes of an untagged Ethernet header.
const Bytes kSeg = Tcp({}, Text("hi"));
const Bytes kV4 = Ip4({}, kSeg);
const Bytes kV6 = Ip6({}, kSeg);

TEST(PacketDecode, EthernetIPv4Segment) {
  Decoded d = Decode(1, Eth(0x0800, kV4));
  ASSERT_EQ(d.status, kOk);
  const TcpPacket& p = d.pkt;
  EXPECT_TRUE(p.IsIPv4);
  // Counts the IP and the TCP header, 20 + 20, without the link layer's 14 bytes.
  EXPECT_EQ(p.HeaderLen, 40);
  EXPECT_EQ(d.payload(), "hi");
  EXPECT_EQ(p.Source, 40000);
  EXPECT_EQ(p.Dest, 3306);
  EXPECT_EQ(p.Seq, 0x01020304u);
  EXPECT_EQ(p.AckSeq, 0xA0B0C0D0u);
  EXPECT_EQ(p.Flags, kFlagPsh | kFlagAck);
  const uint8_t src[4] = {127, 0, 0, 1}, dst[4] = {127, 0, 0, 2};
  EXPECT_EQ(std::memcmp(&p.SrcAddr0, src, 4), 0);  // the bytes as they stand
  EXPECT_EQ(std::memcmp(&p.DstAddr0, dst, 4), 0);
  // An IPv4 address fills only the first of the four words. OR-ing the rest shows in one check
  // that all six are zero.
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(p.GetSrc().ip.String(), "127.0.0.1");
  EXPECT_EQ(p.GetSrc().port, 40000);
  EXPECT_EQ(p.GetDst().ip.String(), "127.0.0.2");
  // 1700000000 s and 250000 µs, the default time of Header, in nanoseconds.
  EXPECT_EQ(core::UnixNano(p.Timestamp), 1700000000250000000);
  EXPECT_FALSE(p.IsRequest);
  EXPECT_FALSE(p.Saved);
}

TEST(PacketDecode, IPv6Segment) {
  // The null/loopback link type accepts three different family values for IPv6. All five frames
  // carry the same packet, so one set of expectations serves them, with a header length of 40 +
  // 20.
  for (const auto& [link, frame] : std::vector<std::pair<int32_t, Bytes>>{
           {1, Eth(0x86DD, kV6)}, {113, Sll(0x86DD, kV6)}, {0, Null(24, kV6)}, {0, Null(28, kV6)}, {0, Null(30, kV6)}}) {
    Decoded d = Decode(link, frame);
    ASSERT_EQ(d.status, kOk) << link;
    EXPECT_FALSE(d.pkt.IsIPv4);
    EXPECT_EQ(d.pkt.HeaderLen, 60);
    EXPECT_EQ(d.payload(), "hi");
    EXPECT_EQ(d.pkt.GetSrc().ip.String(), "2001:db8::1");
    EXPECT_EQ(d.pkt.GetDst().ip.String(), "2001:db8::2");
    EXPECT_EQ(d.pkt.Dest, 3306);
  }
}

// Frames whose link layer differs decode to the same segment.
TEST(PacketDecode, LinkLayersTagsAndOptions) {
  struct Case {
    const char* name;
    int32_t link;
    Bytes frame;
    // IP and TCP headers with their options, but no link bytes or tags: a tagged IPv4 frame stays
    // at 40, 8 bytes of IPv4 options give 28 + 20 = 48, and 12 bytes of TCP options give 20 + 32 =
    // 52.
    uint16_t headerLen;
  } cases[] = {
      {"one 802.1Q tag", 1, Eth(0x0800, kV4, {0x8100}), 40},
      {"802.1ad then 802.1Q", 1, Eth(0x0800, kV4, {0x88A8, 0x8100}), 40},
      {"double tag 0x9100", 1, Eth(0x86DD, kV6, {0x9100, 0x8100}), 60},
      {"type 0: IPv4 two bytes later", 1, Eth(0x0000, Bytes{0, 0} + kV4), 40},
      {"cooked IPv4", 113, Sll(0x0800, kV4), 40},
      {"cooked with a tag", 113, Sll(0x8100, Bytes{0, 100, 0x08, 0x00} + kV4), 40},
      {"cooked, unknown protocol, IPv4 type four bytes on", 113, Sll(0x0004, Bytes{0, 0, 0x08, 0x00} + kV4), 40},
      {"null IPv4", 0, Null(2, kV4), 40},
      {"IPv4 options", 1, Eth(0x0800, Ip4({.optionBytes = 8}, kSeg)), 48},
      {"TCP options", 1, Eth(0x0800, Ip4({}, Tcp({.optionBytes = 12}, Text("hi")))), 52},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.link, c.frame);
    ASSERT_EQ(d.status, kOk) << c.name;
    EXPECT_EQ(d.pkt.HeaderLen, c.headerLen) << c.name;
    EXPECT_EQ(d.payload(), "hi") << c.name;
    EXPECT_EQ(d.pkt.Source, 40000) << c.name;
    EXPECT_EQ(d.pkt.Seq, 0x01020304u) << c.name;
  }
}

TEST(PacketDecode, PaddingAfterTheIPPacketIsNoPayload) {
  // The payload's end comes from the IP length and not from the captured size. Here the total
  // length is 42, so 42 - 40 leaves 2 bytes and the 6 zero bytes after them are dropped; for IPv6
  // the payload length of 22 less 20 gives the same.
  EXPECT_EQ(Decode(1, Eth(0x0800, kV4) + Bytes(6, 0)).payload(), "hi");
  EXPECT_EQ(Decode(1, Eth(0x86DD, kV6) + Bytes(6, 0)).payload(), "hi");
}

TEST(PacketDecode, FlagsAreTheLowNineBits) {
  // The flags share a 16-bit word with the data offset in its top four bits. With all nine flags
  // set the word is 0x51FF, and the decoder must return 0x1FF without the 5. The segment has no
  // data, so an empty payload is a success.
  Decoded d = Decode(1, Eth(0x0800, Ip4({}, Tcp({.flags = 0x1FF}))));
  ASSERT_EQ(d.status, kOk);
  EXPECT_EQ(d.pkt.Flags, 0x1FF);
  EXPECT_EQ(d.pkt.Payload.size(), 0u);
  d = Decode(1, Eth(0x0800, Ip4({}, Tcp({.flags = kFlagSyn}))));
  EXPECT_EQ(d.pkt.Flags, kFlagSyn);
}

TEST(PacketDecode, LengthCheck) {
  const Bytes eth = Eth(0x0800, kV4);  // 56 bytes
  // A len of 60 means that fewer bytes were captured than the frame had, which is kShort. A len of
  // 50 is less than the 56 captured, which is kLong.
  EXPECT_EQ(Decode(1, eth, 60).status, kShort);
  EXPECT_EQ(Decode(1, eth, 50).status, kLong);
  // Null/loopback: twice caplen minus 4; cooked: len plus 16 is caplen.
  Bytes null100 = Null(2, Ip4({}, Tcp({}, Bytes(56, 'x'))));
  ASSERT_EQ(null100.size(), 100u);
  // 2 * 100 - 4 = 196 is accepted for this link type although it differs from caplen. 104 is
  // neither that value nor 100, so the usual comparison applies and gives kShort.
  EXPECT_EQ(Decode(0, null100, 196).status, kOk);
  EXPECT_EQ(Decode(0, null100, 104).status, kShort);
  Bytes sll116 = Sll(0x0800, Ip4({}, Tcp({}, Bytes(60, 'x'))));
  ASSERT_EQ(sll116.size(), 116u);
  // 100 + 16 = 116 is accepted for the cooked link type. With 101 the sum no longer fits, and 116
  // captured bytes are more than 101.
  EXPECT_EQ(Decode(113, sll116, 100).status, kOk);
  EXPECT_EQ(Decode(113, sll116, 101).status, kLong);
  // The check comes before the link type.
  EXPECT_EQ(Decode(105, eth).status, kUnkDlt);
  EXPECT_EQ(Decode(276, eth).status, kUnkDlt);
  // The same unsupported link type as above, but now the length error wins, because the lengths
  // are compared first.
  EXPECT_EQ(Decode(105, eth, 60).status, kShort);
  EXPECT_EQ(Decode(105, eth, 10).status, kLong);
}

// Every failure reason, and every header or announced length that reaches past the captured
// bytes (none of which may be read).
TEST(PacketDecode, FailureReasons) {
  // A bare header without payload puts each bound exactly at the end of the data, so a length
  // wrong by one byte already crosses it.
  const Bytes seg20 = Tcp({});
  Bytes v4 = Ip4({}, seg20);  // 40 bytes
  // The lengths around the limit show which status applies. The IPv4 packet has 40 bytes: a total
  // length of 39 cannot hold both headers and gives kInv4, while 41 reaches past the capture and
  // gives kShort. For IPv6, payload lengths of 19 and 21 around the 20-byte segment do the same. A
  // header length of 4 words is 16 bytes, below the minimum of 20; 15 words are 60 bytes, more
  // than the frame has.
  struct Case {
    const char* name;
    int32_t link;
    Bytes frame;
    PktDecodeStatus want;
  } cases[] = {
      {"cooked ARP", 113, Sll(0x0806, kV4), kSll},
      {"cooked header cut", 113, Bytes(15, 0), kSll},
      {"cooked tag cut", 113, Sll(0x8100, Bytes{0, 1}), kSll},
      {"Ethernet ARP", 1, Eth(0x0806, kV4), kEth},
      {"Ethernet header cut", 1, Bytes(13, 0), kEth},
      {"Ethernet tag cut", 1, Eth(0x8100, {}), kEth},
      {"empty Ethernet frame", 1, {}, kEth},
      {"null family 7", 0, Null(7, kV4), kBsd},
      {"null header cut", 0, Bytes{2, 0}, kBsd},
      {"link type 276", 276, Eth(0x0800, kV4), kUnkDlt},
      {"version 6 in an IPv4 frame", 1, Eth(0x0800, Ip4({.version = 6}, seg20)), kInvIp4},
      {"UDP", 1, Eth(0x0800, Ip4({.protocol = 17}, seg20)), kInvIp4},
      {"IPv4 header length 16", 1, Eth(0x0800, Ip4({.ihlWords = 4}, seg20)), kInvIp4},
      {"IPv4 header cut", 1, Eth(0x0800, Bytes(v4.begin(), v4.begin() + 19)), kInvIp4},
      {"IPv4 header absent (type 0)", 1, Eth(0x0000, Bytes{0}), kInvIp4},
      {"IPv4 options past the end", 1, Eth(0x0800, Ip4({.ihlWords = 15}, seg20)), kInvIp4},
      {"TCP header length 16", 1, Eth(0x0800, Ip4({}, Tcp({.offsetWords = 4}))), kInvTcp4},
      {"TCP header cut", 1, Eth(0x0800, Bytes(v4.begin(), v4.begin() + 39)), kInvTcp4},
      {"TCP options past the end", 1, Eth(0x0800, Ip4({}, Tcp({.offsetWords = 15}))), kInvTcp4},
      {"IPv4 total length below the headers", 1, Eth(0x0800, Ip4({.totalLength = 39}, seg20)), kInv4},
      {"IPv4 total length past the end", 1, Eth(0x0800, Ip4({.totalLength = 41}, seg20)), kShort},
      {"version 4 in an IPv6 frame", 1, Eth(0x86DD, Ip6({.version = 4}, seg20)), kInvIp6},
      {"hop-by-hop header", 1, Eth(0x86DD, Ip6({.nextHeader = 0}, Ext6(6, seg20))), kInvIp6},
      {"routing header", 0, Null(30, Ip6({.nextHeader = 43}, Ext6(6, seg20))), kInvIp6},
      {"IPv6 header cut", 1, Eth(0x86DD, Bytes(39, 0x60)), kInvIp6},
      {"TCP header length 16 over IPv6", 1, Eth(0x86DD, Ip6({}, Tcp({.offsetWords = 4}))), kInvTcp6},
      {"TCP header cut over IPv6", 1, Eth(0x86DD, Ip6({.payloadLength = 20}, Bytes(19, 0x50))), kInvTcp6},
      {"TCP options past the end over IPv6", 1, Eth(0x86DD, Ip6({}, Tcp({.offsetWords = 6}))), kInvTcp6},
      {"IPv6 payload length below the TCP header", 1, Eth(0x86DD, Ip6({.payloadLength = 19}, seg20)), kInv6},
      {"IPv6 payload length past the end", 1, Eth(0x86DD, Ip6({.payloadLength = 21}, seg20)), kShort},
  };
  for (const auto& c : cases) {
    // Comparing the texts makes a failure print the reason's name instead of a number.
    EXPECT_EQ(String(Decode(c.link, c.frame).status), String(c.want)) << c.name;
    const pcap_pkthdr h = Header(c.frame.size(), c.frame.size());
    // NewPacket2 reports no reason, only null, and has to refuse the same frames. For the empty
    // frame caplen is 0, so the length must be tested before any byte is read.
    EXPECT_EQ(NewPacket2(&h, c.frame.data(), c.link), nullptr) << c.name;
  }
}

TEST(PacketDecode, StatusTexts) {
  // The index is the numeric value of the status, so the order must match the enum. A new status
  // needs its text here too, or the loop reads past the end of this table.
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (int i = 0; i < kPktDecodeStatusCount; i++) EXPECT_EQ(String(static_cast<PktDecodeStatus>(i)), want[i]);
  // 14 is the first value after the table and 200 is far outside it; both fall back to a text
  // instead of indexing out of range.
  EXPECT_EQ(String(static_cast<PktDecodeStatus>(14)), "unknown");
  EXPECT_EQ(String(static_cast<PktDecodeStatus>(200)), "unknown");
}

TEST(PacketDecode, CaptureTimeCarriesMicroseconds) {
  const Bytes frame = Eth(0x0800, kV4);
  // The microseconds may exceed a second or be negative, and are added with their sign: 10 s +
  // 1500000 µs is 11.5 s, 10 s - 1 µs is 9.999999 s, and 10 s - 2500000 µs is 7.5 s.
  struct Case {
    long sec, usec;
    int64_t wantNs;
  } cases[] = {
      {10, 1500000, 11500000000},
      {10, -1, 9999999000},
      {10, -2500000, 7500000000},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    const pcap_pkthdr h = Header(frame.size(), frame.size(), c.sec, c.usec);
    TcpPacket p;
    ASSERT_EQ(NewPacketAllocless(&h, frame.data(), 1, &p), kOk);
    EXPECT_EQ(core::UnixNano(p.Timestamp), c.wantNs) << c.sec << " " << c.usec;
  }
  // Seconds beyond what a time point holds clamp instead of overflowing.
  pcap_pkthdr h = Header(frame.size(), frame.size());
  h.ts.tv_sec = std::numeric_limits<decltype(h.ts.tv_sec)>::max();
  h.ts.tv_usec = std::numeric_limits<decltype(h.ts.tv_usec)>::max();
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(&h, frame.data(), 1, &p), kOk);
  // Only 64-bit seconds can exceed the range. The largest 32-bit value is about 2.1e18 ns, below
  // the int64_t limit of about 9.2e18, so there is nothing to clamp and the success status is the
  // only check.
  if (sizeof(h.ts.tv_sec) == 8) {
    EXPECT_EQ(core::UnixNano(p.Timestamp), std::numeric_limits<int64_t>::max());
  }
}

TEST(PacketDecode, NewPacket2ReturnsTheDecodedPacket) {
  const Bytes frame = Eth(0x0800, kV4);
  const pcap_pkthdr h = Header(frame.size(), frame.size());
  auto p = NewPacket2(&h, frame.data(), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->Payload.begin(), p->Payload.end()), "hi");
  // 54 is 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP. The equal pointers mean that the frame
  // must outlive the packet unless Save is called.
  EXPECT_EQ(p->Payload.data(), frame.data() + 54);  // a view, not a copy
}

TEST(PacketDecode, SaveKeepsThePayloadPastTheCapturedBytes) {
  Decoded d = Decode(1, Eth(0x0800, kV4));
  ASSERT_EQ(d.status, kOk);
  TcpPacket kept = d.pkt;
  kept.Save();
  // Copied after Save, so this record must keep its payload both when the capture buffer changes
  // and when kept is saved again.
  TcpPacket copy = kept;
  // Offset 54 is the "h" of the payload. A record that still pointed into the buffer would now
  // read "Xi".
  d.buf[54] = 'X';  // the capture buffer is reused
  EXPECT_TRUE(kept.Saved);
  EXPECT_EQ(std::string(kept.Payload.begin(), kept.Payload.end()), "hi");
  EXPECT_EQ(std::string(copy.Payload.begin(), copy.Payload.end()), "hi");
  // A record reused for the next frame saves that frame's payload, not the old one.
  Decoded next = Decode(1, Eth(0x0800, Ip4({}, Tcp({}, Text("next")))));
  // Saved is still true from the first call, yet the view now points at another frame, so Save
  // must not return early on that flag. The second save must also leave alone the bytes that copy
  // reads, which is why copy is checked for "hi" once more.
  kept.Payload = next.pkt.Payload;
  kept.Save();
  EXPECT_EQ(std::string(kept.Payload.begin(), kept.Payload.end()), "next");
  EXPECT_EQ(std::string(copy.Payload.begin(), copy.Payload.end()), "hi");
}

}  // namespace
}  // namespace ks::pkt
