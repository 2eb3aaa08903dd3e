// Fuzz target of the frame decoder. An input is two control bytes and the frame: the first picks
// the link type, the second how the header's len relates to caplen and the capture time. The frame
// is the tail of libFuzzer's buffer, so a read past caplen meets AddressSanitizer's red zone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "proto/pcap/pkt/packet.h"

using ks::pkt::TcpPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int32_t kLinks[] = {0, 1, 113, 276};
  const int32_t link = kLinks[data[0] & 3];
  const uint8_t mode = data[1];
  const uint8_t* frame = data + 2;
  const uint32_t n = static_cast<uint32_t>(size - 2);

  pcap_pkthdr hdr{};
  hdr.caplen = n;
  switch (mode & 3) {
    case 0: hdr.len = n; break;
    case 1: hdr.len = link == 0 ? 2 * n - 4 : link == 113 ? n - 16 : n; break;  // the accepted odd forms
    case 2: hdr.len = n + (mode >> 2); break;
    default: hdr.len = n - (mode >> 2); break;
  }
  if (mode & 0x80) {  // extreme capture times: the carry and the clamp
    hdr.ts.tv_sec = (mode & 0x40) ? std::numeric_limits<decltype(hdr.ts.tv_sec)>::max()
                                  : std::numeric_limits<decltype(hdr.ts.tv_sec)>::min();
    hdr.ts.tv_usec = (mode & 0x20) ? std::numeric_limits<decltype(hdr.ts.tv_usec)>::max()
                                   : std::numeric_limits<decltype(hdr.ts.tv_usec)>::min();
  } else {
    hdr.ts.tv_sec = 1700000000;
    hdr.ts.tv_usec = 999999;
  }

  TcpPacket pkt;
  const ks::pkt::PktDecodeStatus status = ks::pkt::NewPacketAllocless(&hdr, frame, link, &pkt);
  if (ks::pkt::String(status).empty()) std::abort();
  const bool made = ks::pkt::NewPacket2(&hdr, frame, link) != nullptr;
  if (made != (status == ks::pkt::kOk)) std::abort();
  if (status == ks::pkt::kOk) {
    // The payload lies inside the captured bytes, right after the headers.
    const uint8_t* begin = pkt.Payload.data();
    if (begin < frame || begin + pkt.Payload.size() > frame + n) std::abort();
    if (pkt.HeaderLen < 40 || pkt.HeaderLen > 120) std::abort();
    unsigned sum = 0;
    for (uint8_t b : pkt.Payload) sum += b;
    volatile unsigned sink = sum;
    (void)sink;
    (void)pkt.GetSrc();
    (void)pkt.GetDst();
  }
  return 0;
}
