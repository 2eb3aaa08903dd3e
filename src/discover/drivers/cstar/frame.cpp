/*
 * Converts the CQL frame header to and from its nine wire bytes and judges the answer to the
 * probe's OPTIONS request. The request leaves through getBytes; the reply enters through
 * decodeProbeAnswer, whose optional result feeds both the verdict and the debug text. An absent
 * header is a normal value here, which the verdict turns into false.
 */
#include "discover/drivers/cstar/frame.h"

namespace ks::discover::cstar {

std::array<uint8_t, 9> cstarFrame::getBytes() const {
  return {version,
          flags,
          static_cast<uint8_t>(stream >> 8),
          static_cast<uint8_t>(stream),
          opcode,
          static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

cstarFrame optionsRequest() { return cstarFrame{3, 0, 0, kOpcodeOptions, 0}; }

std::optional<cstarFrame> decodeProbeAnswer(const uint8_t* data, size_t n) {
  if (n < 9) return std::nullopt;
  cstarFrame h;
  h.version = data[0];
  h.flags = data[1];
  h.stream = static_cast<uint16_t>(data[2] << 8 | data[3]);
  h.opcode = data[4];
  // The casts come before the shifts because a plain byte is promoted to signed int, where a first
  // byte of 0x80 or more would reach the sign bit.
  h.length = static_cast<uint32_t>(data[5]) << 24 | static_cast<uint32_t>(data[6]) << 16 |
             static_cast<uint32_t>(data[7]) << 8 | static_cast<uint32_t>(data[8]);
  // 132 (0x84) masks to 4 and passes; 130 (0x82) masks to 2 and is rejected.
  if ((h.version & 0x7f) < 3) return std::nullopt;
  return h;
}

bool isSupportedAnswer(const std::optional<cstarFrame>& header) {
  return header && header->opcode == kOpcodeSupported && header->length <= kMaxSupportedLength;
}

std::string formatHeader(const std::optional<cstarFrame>& header) {
  if (!header) return "<nil>";
  return "&{" + std::to_string(header->version) + " " + std::to_string(header->flags) + " " +
         std::to_string(header->stream) + " " + std::to_string(header->opcode) + " " + std::to_string(header->length) +
         "}";
}

std::string formatBytes(const uint8_t* data, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += std::to_string(data[i]);
  }
  return out + "]";
}

}  // namespace ks::discover::cstar
