// Crafted link-layer frames for the decoder and handler tests: TCP segments in IPv4 or IPv6
// packets in Ethernet, Linux cooked or null/loopback frames, built byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pcap/libpcap.h"

namespace ks::pkt::testing {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct TcpFields {
  uint16_t source = 40000, dest = 3306;
  uint32_t seq = 0x01020304, ack = 0xA0B0C0D0;
  uint16_t flags = 0x018;  // PSH, ACK
  int optionBytes = 0;     // NOP options after the fixed header (a multiple of 4)
  int offsetWords = -1;    // data offset written into the header; -1: the true one
};
inline Bytes Tcp(const TcpFields& s, const Bytes& payload = {}) {
  Bytes b;
  Put16(b, s.source);
  Put16(b, s.dest);
  Put32(b, s.seq);
  Put32(b, s.ack);
  const int words = s.offsetWords >= 0 ? s.offsetWords : 5 + s.optionBytes / 4;
  Put16(b, static_cast<uint16_t>(words << 12 | (s.flags & 0x1FF)));
  Put16(b, 65535);  // window
  Put16(b, 0);      // checksum
  Put16(b, 0);      // urgent pointer
  b.insert(b.end(), s.optionBytes, 0x01);
  return b + payload;
}

struct Ip4Fields {
  uint8_t src[4] = {127, 0, 0, 1}, dst[4] = {127, 0, 0, 2};
  int version = 4, protocol = 6;
  int optionBytes = 0;
  int ihlWords = -1;     // -1: the true one
  int totalLength = -1;  // -1: the true one
};
inline Bytes Ip4(const Ip4Fields& s, const Bytes& l4) {
  Bytes b;
  const int ihl = s.ihlWords >= 0 ? s.ihlWords : 5 + s.optionBytes / 4;
  b.push_back(static_cast<uint8_t>(s.version << 4 | ihl));
  b.push_back(0);
  Put16(b, static_cast<uint16_t>(s.totalLength >= 0 ? s.totalLength : 20 + s.optionBytes + l4.size()));
  Put32(b, 0);  // id, fragment
  b.push_back(64);
  b.push_back(static_cast<uint8_t>(s.protocol));
  Put16(b, 0);
  b.insert(b.end(), s.src, s.src + 4);
  b.insert(b.end(), s.dst, s.dst + 4);
  b.insert(b.end(), s.optionBytes, 0x01);
  return b + l4;
}

struct Ip6Fields {
  uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  int version = 6, nextHeader = 6;
  int payloadLength = -1;  // -1: the true one
};
inline Bytes Ip6(const Ip6Fields& s, const Bytes& payload) {
  Bytes b;
  Put32(b, static_cast<uint32_t>(s.version) << 28);
  Put16(b, static_cast<uint16_t>(s.payloadLength >= 0 ? s.payloadLength : payload.size()));
  b.push_back(static_cast<uint8_t>(s.nextHeader));
  b.push_back(64);
  b.insert(b.end(), s.src, s.src + 16);
  b.insert(b.end(), s.dst, s.dst + 16);
  return b + payload;
}
// An IPv6 extension header (hop-by-hop, routing, ...) of 8 bytes that leads to `next`.
inline Bytes Ext6(uint8_t next, const Bytes& rest) { return Bytes{next, 0, 0, 0, 0, 0, 0, 0} + rest; }

// Ethernet: two MAC addresses, the tags (each a type and a tag word), then the type.
inline Bytes Eth(uint16_t type, const Bytes& payload, std::vector<uint16_t> tags = {}) {
  Bytes b(12, 0xAA);
  for (uint16_t t : tags) {
    Put16(b, t);
    Put16(b, 0x0064);  // VLAN 100
  }
  Put16(b, type);
  return b + payload;
}
// Linux cooked capture: packet type, ARP hardware type, address length, 8 address bytes, protocol.
inline Bytes Sll(uint16_t protocol, const Bytes& payload) {
  Bytes b;
  Put16(b, 0);
  Put16(b, 772);
  Put16(b, 6);
  b.insert(b.end(), 8, 0);
  Put16(b, protocol);
  return b + payload;
}
// Null/loopback: the address family as a little-endian 32-bit value.
inline Bytes Null(uint32_t family, const Bytes& payload) {
  Bytes b{static_cast<uint8_t>(family), static_cast<uint8_t>(family >> 8), static_cast<uint8_t>(family >> 16),
          static_cast<uint8_t>(family >> 24)};
  return b + payload;
}

inline pcap_pkthdr Header(size_t caplen, size_t len, long sec = 1700000000, long usec = 250000) {
  pcap_pkthdr h{};
  h.ts.tv_sec = sec;
  h.ts.tv_usec = usec;
  h.caplen = static_cast<uint32_t>(caplen);
  h.len = static_cast<uint32_t>(len);
  return h;
}

}  // namespace ks::pkt::testing
