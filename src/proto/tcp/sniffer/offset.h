// A position in a captured TCP stream: the index of a packet and the byte offset inside it.
#pragma once

#include <cstdint>

namespace ks::sniffer {

struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;

  void Reset() { packetIx = packetOffset = 0; }
  // At the start of the stream: the first byte of the first packet.
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }

  friend bool operator==(const Offset&, const Offset&) = default;
};

}  // namespace ks::sniffer
