/*
 * Decodes a frame in one forward pass: length check, link header, IP header, TCP header, then
 * payload bounds. Each stage limits its reads to the bytes the stage before left over, so the
 * order of the checks matters. NewPacketAllocless does the work in a record that may still hold an
 * earlier frame; NewPacket2 gives it a fresh one. The payload stays a view of the captured bytes
 * until Save copies it, and GetSrc and GetDst rebuild addresses from the raw words.
 */
#include "proto/pcap/pkt/packet.h"

#include <array>
#include <cstring>
#include <limits>

namespace ks::pkt {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened first: a byte promoted to int and shifted by 24 could reach the sign bit.
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[0]};
}
// Four address bytes as they stand in memory.
uint32_t Raw32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr uint16_t kTypeIPv4 = 0x0800, kTypeIPv6 = 0x86DD, kTypeVlan = 0x8100, kTypeQinQ = 0x9100,
                   kType8021ad = 0x88A8;
bool IsTag(uint16_t t) { return t == kTypeVlan || t == kTypeQinQ || t == kType8021ad; }

// The capture time: seconds plus microseconds (either may be out of range, so the microseconds
// carry into the seconds), clamped to what a time point holds.
core::Time CaptureTime(int64_t sec, int64_t usec) {
  // 128 bits, because the product can exceed 64: 10,000,000,000 seconds are 1e19 ns, above the
  // limit of about 9.22e18, and clamp to kMax.
  const __int128 ns = static_cast<__int128>(sec) * 1000000000 + static_cast<__int128>(usec) * 1000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  return core::FromUnixNano(ns < kMin ? kMin : ns > kMax ? kMax : static_cast<int64_t>(ns));
}

// The TCP header fields common to both IP versions; `avail` bytes are captured from `tcp` on.
// Returns the TCP header length, or 0 when the header is cut short or its length is below 20 or
// reaches past the captured bytes.
size_t ReadTcp(const uint8_t* tcp, size_t avail, TcpPacket* pkt) {
  if (avail < 20) return 0;
  pkt->Source = Be16(tcp);
  pkt->Dest = Be16(tcp + 2);
  pkt->Seq = Be32(tcp + 4);
  pkt->AckSeq = Be32(tcp + 8);
  // The high four bits count 32-bit words: 5 gives 20 bytes, 8 gives 32, and 15 gives the largest
  // header, 60.
  size_t len = size_t{4} * (tcp[12] >> 4);
  if (len < 20 || len > avail) return 0;
  // Bytes 0x50 0x12 read as 0x5012, and the mask leaves 0x012, SYN and ACK; the header length bits
  // drop out.
  pkt->Flags = Be16(tcp + 12) & 0x1FF;
  return len;
}

}  // namespace

std::string String(PktDecodeStatus s) {
  // Indexed by status value, so the order must follow the enum.
  static const char* const kText[kPktDecodeStatusCount] = {
      "ok",     "long",    "short",   "sll",  "eth",     "bsd",  "unkdlt",
      "invip4", "invtcp4", "inv4",    "invip6", "invtcp6", "inv6", "unknown",
  };
  return s < kPktDecodeStatusCount ? kText[s] : "unknown";
}

PktDecodeStatus NewPacketAllocless(const pcap_pkthdr* hdr, const uint8_t* data, int32_t datalinkType,
                                   TcpPacket* pkt) {
  const uint32_t caplen = hdr->caplen, len = hdr->len;
  // Two link types may disagree in a fixed way: type 0 with caplen 60 and len 116 (2 * 60 - 4),
  // and type 113 with caplen 76 and len 60, where len leaves out the 16-byte cooked header.
  const bool lengthsAgree = caplen == len || (datalinkType == 0 && 2 * caplen - 4 == len) ||
                            (datalinkType == 113 && len + 16 == caplen);
  if (!lengthsAgree) return caplen > len ? kLong : kShort;

  pkt->Timestamp = CaptureTime(hdr->ts.tv_sec, hdr->ts.tv_usec);
  // Set again for every frame: a reused record may hold false from an IPv6 packet, and some
  // branches below rely on true.
  pkt->IsIPv4 = true;

  const size_t n = caplen;
  // Whether `count` bytes from `off` on were captured.
  auto has = [n](size_t off, size_t count) { return off <= n && count <= n - off; };

  size_t ip = 0;  // where the IP header starts
  switch (datalinkType) {
    case 113: {  // Linux cooked capture: the protocol at 14, the IP header at 16
      size_t p = 0;
      // Each further pass moves p on by 4, so the bounds check ends the loop even on a frame full
      // of tags. With one tag, p is 4, the protocol is read at 18 and the IP header starts at 20.
      for (;;) {
        if (!has(p + 14, 2)) return kSll;
        const uint16_t proto = Be16(data + p + 14);
        if (proto == kTypeIPv4 || proto == kTypeIPv6) {
          pkt->IsIPv4 = proto == kTypeIPv4;
          ip = p + 16;
          break;
        }
        if (IsTag(proto)) {
          p += 4;
          continue;
        }
        // An unknown protocol is skipped like a tag when an IP type stands four bytes further on.
        if (has(p + 18, 2) && (Be16(data + p + 18) == kTypeIPv4 || Be16(data + p + 18) == kTypeIPv6)) {
          p += 4;
          continue;
        }
        return kSll;
      }
      break;
    }
    case 1: {  // Ethernet: the type at 12, the IP header at 14
      size_t p = 0;
      for (;;) {
        if (!has(p + 12, 2)) return kEth;
        const uint16_t type = Be16(data + p + 12);
        if (type == kTypeIPv4 || type == kTypeIPv6) {
          pkt->IsIPv4 = type == kTypeIPv4;
          ip = p + 14;
          break;
        }
        // Leaves IsIPv4 true, so the frame passes only if an IPv4 header follows two bytes later
        // than usual.
        if (type == 0x0000) {
          ip = p + 16;
          break;
        }
        if (IsTag(type)) {
          p += 4;
          continue;
        }
        return kEth;
      }
      break;
    }
    case 0: {  // null/loopback: a little-endian address family, then the IP header
      if (!has(0, 4)) return kBsd;
      const uint32_t family = Le32(data);
      if (family == 2) {
        ip = 4;
      } else if (family == 24 || family == 28 || family == 30) {
        pkt->IsIPv4 = false;
        ip = 4;
      } else {
        return kBsd;
      }
      break;
    }
    default:
      return kUnkDlt;
  }

  // A type of 0x0000 puts ip two bytes past what was checked: a 14-byte frame gives ip 16. Then
  // avail is 0 and h stays at the end of the data.
  const size_t avail = ip <= n ? n - ip : 0;  // captured bytes from the IP header on
  const uint8_t* h = data + (ip <= n ? ip : n);
  size_t ipLen, tcpLen, payloadLen;
  if (pkt->IsIPv4) {
    if (avail < 20 || h[0] >> 4 != 4 || h[9] != 6) return kInvIp4;
    pkt->DstAddr0 = Raw32(h + 16);
    pkt->SrcAddr0 = Raw32(h + 12);
    // Clears words that an IPv6 packet may have left in a reused record.
    pkt->DstAddr1 = pkt->DstAddr2 = pkt->DstAddr3 = 0;
    pkt->SrcAddr1 = pkt->SrcAddr2 = pkt->SrcAddr3 = 0;
    ipLen = size_t{4} * (h[0] & 0x0F);
    if (ipLen < 20 || ipLen > avail) return kInvIp4;
    tcpLen = ReadTcp(h + ipLen, avail - ipLen, pkt);
    if (tcpLen == 0) return kInvTcp4;
    // The payload size comes from the header, not from avail, which may include padding: a 60-byte
    // Ethernet frame with total 40 has 6 trailing bytes and an empty payload. Checking total
    // against both headers first keeps the subtraction from wrapping.
    const size_t total = Be16(h + 2);
    if (total < ipLen + tcpLen) return kInv4;
    if (total > avail) return kShort;
    payloadLen = total - ipLen - tcpLen;
  } else {
    if (avail < 40 || h[0] >> 4 != 6 || h[6] != 6) return kInvIp6;
    pkt->SrcAddr0 = Raw32(h + 8);
    pkt->SrcAddr1 = Raw32(h + 12);
    pkt->SrcAddr2 = Raw32(h + 16);
    pkt->SrcAddr3 = Raw32(h + 20);
    pkt->DstAddr0 = Raw32(h + 24);
    pkt->DstAddr1 = Raw32(h + 28);
    pkt->DstAddr2 = Raw32(h + 32);
    pkt->DstAddr3 = Raw32(h + 36);
    ipLen = 40;
    tcpLen = ReadTcp(h + ipLen, avail - ipLen, pkt);
    if (tcpLen == 0) return kInvTcp6;
    // Does not count the fixed 40-byte header: 52 with a 32-byte TCP header leaves 20 bytes of
    // payload.
    const size_t payload = Be16(h + 4);
    if (payload < tcpLen) return kInv6;
    if (payload > avail - ipLen) return kShort;
    payloadLen = payload - tcpLen;
  }
  pkt->HeaderLen = static_cast<uint16_t>(ipLen + tcpLen);
  pkt->Payload = std::span<const uint8_t>(h + ipLen + tcpLen, payloadLen);
  return kOk;
}

std::unique_ptr<TcpPacket> NewPacket2(const pcap_pkthdr* hdr, const uint8_t* data, int32_t datalinkType) {
  auto pkt = std::make_unique<TcpPacket>();
  if (NewPacketAllocless(hdr, data, datalinkType, pkt.get()) != kOk) return nullptr;
  return pkt;
}

namespace {
tethra::IP Address(bool v4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  std::array<uint8_t, 16> b{};
  // The words hold packet bytes in memory order, so copying them back gives the address on any
  // host byte order.
  std::memcpy(b.data(), &w0, 4);
  if (v4) return tethra::IP::V4(b[0], b[1], b[2], b[3]);
  std::memcpy(b.data() + 4, &w1, 4);
  std::memcpy(b.data() + 8, &w2, 4);
  std::memcpy(b.data() + 12, &w3, 4);
  return tethra::IP::V6(b);
}
}  // namespace

tethra::IPAndPort TcpPacket::GetSrc() const {
  return {Address(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3), Source};
}

tethra::IPAndPort TcpPacket::GetDst() const {
  return {Address(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3), Dest};
}

void TcpPacket::Save() {
  // A payload that already is the whole saved copy is not copied again.
  if (!saved_ || Payload.data() != saved_->data() || Payload.size() != saved_->size()) {
    // The new vector is complete before the old one is released, so Payload may view part of the
    // old one. Copies of the record keep the vector they share.
    saved_ = std::make_shared<const std::vector<uint8_t>>(Payload.begin(), Payload.end());
    Payload = std::span<const uint8_t>(*saved_);
  }
  Saved = true;
}

}  // namespace ks::pkt
