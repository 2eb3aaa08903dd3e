// Decoding one captured link-layer frame that carries TCP over IPv4 or IPv6 into a TcpPacket.
//
// Link types read: 0 (null/loopback, a little-endian address family first), 1 (Ethernet, with any
// number of 802.1Q / 802.1ad tags) and 113 (Linux cooked capture, likewise); every other link type
// is "unkdlt". IPv6 extension headers are not followed: a packet whose next header is not TCP is
// "invip6".
//
// The decoder reads nothing outside the first caplen bytes of the frame. A frame whose headers or
// announced lengths reach past those bytes is not decoded:
//   - a link header (or a tag) cut short: the link type's status ("sll", "eth", "bsd");
//   - an IPv4 header cut short, or its options reaching past the end: "invip4"; the IPv6 fixed
//     header cut short: "invip6";
//   - a TCP header cut short, or its options reaching past the end: "invtcp4" / "invtcp6";
//   - an IPv4 total length or IPv6 payload length that announces more bytes than were captured:
//     "short".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "proto/pcap/libpcap.h"
#include "tethra/addr.h"

namespace ks::pkt {

// The result of a decode. Its text form is String(); values above kUnknown read "unknown".
enum PktDecodeStatus : uint8_t {
  kOk = 0,        // "ok"
  kLong = 1,      // "long": more bytes captured than the frame's length
  kShort = 2,     // "short": fewer bytes captured than the frame's length (or than it announces)
  kSll = 3,       // "sll": Linux cooked header with an unsupported protocol, or cut short
  kEth = 4,       // "eth": Ethernet frame with an unsupported type, or cut short
  kBsd = 5,       // "bsd": null/loopback header with an unsupported address family, or cut short
  kUnkDlt = 6,    // "unkdlt": unsupported link type
  kInvIp4 = 7,    // "invip4": not IPv4, not TCP, or a bad or cut IPv4 header
  kInvTcp4 = 8,   // "invtcp4": a bad or cut TCP header over IPv4
  kInv4 = 9,      // "inv4": IPv4 total length smaller than the IP and TCP headers
  kInvIp6 = 10,   // "invip6": not IPv6, next header not TCP, or a cut IPv6 header
  kInvTcp6 = 11,  // "invtcp6": a bad or cut TCP header over IPv6
  kInv6 = 12,     // "inv6": IPv6 payload length smaller than the TCP header
  kUnknown = 13,  // "unknown": a failure whose reason was not kept (the decoder never returns it)
};
inline constexpr int kPktDecodeStatusCount = 14;

std::string String(PktDecodeStatus s);

// One decoded TCP segment of a captured frame.
struct TcpPacket {
  // Addresses: the address bytes four at a time as they stand in the packet (no byte-order
  // conversion). IPv4 uses word 0 and has the others 0.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;  // host order
  uint32_t Seq = 0;     // host order
  uint16_t Source = 0;  // TCP source port, host order
  uint16_t Dest = 0;    // TCP destination port, host order
  // The low 9 bits of TCP header bytes 12-13: NS (bit 8), CWR, ECE, URG, ACK, PSH, RST, SYN, FIN.
  uint16_t Flags = 0;
  uint16_t HeaderLen = 0;  // IP header length plus TCP header length
  bool IsRequest = false;  // not written by the decoder
  bool Saved = false;      // set by Save
  bool IsIPv4 = true;
  core::Time Timestamp{};  // capture time (a point in time; shown in the local zone by readers)
  // The TCP payload: a view into the captured bytes, valid only while the capture library's
  // buffer is (until the packet handler returns), unless Save made it the record's own.
  std::span<const uint8_t> Payload;

  // Source and destination as address and port.
  tethra::IPAndPort GetSrc() const;
  tethra::IPAndPort GetDst() const;
  // Copies the payload into storage the record (and its copies) own, so that it outlives the
  // captured bytes; sets Saved. Allocates.
  void Save();

 private:
  std::shared_ptr<const std::vector<uint8_t>> saved_;
};

// TCP flag bits of TcpPacket::Flags.
inline constexpr uint16_t kFlagFin = 0x001, kFlagSyn = 0x002, kFlagRst = 0x004, kFlagPsh = 0x008,
                          kFlagAck = 0x010, kFlagUrg = 0x020, kFlagEce = 0x040, kFlagCwr = 0x080,
                          kFlagNs = 0x100;

// Decodes the frame `data` described by `hdr`, of link type `datalinkType`, into `*pkt`. Allocates
// nothing. On any status but kOk the record may be partly written and is not to be used.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr* hdr, const uint8_t* data, int32_t datalinkType,
                                   TcpPacket* pkt);

// A new TcpPacket decoded with NewPacketAllocless, or none when the decode failed (the status is
// not passed on).
std::unique_ptr<TcpPacket> NewPacket2(const pcap_pkthdr* hdr, const uint8_t* data, int32_t datalinkType);

}  // namespace ks::pkt
