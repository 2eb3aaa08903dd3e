// The frame header of the CQL native protocol as the CQL probe writes its request and reads its
// answer, and the probe's verdict on an answer. Standard library only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ks::discover::cstar {

// The header of a CQL frame; on the wire 9 bytes, numbers most significant byte first.
struct cstarFrame {
  uint8_t version = 0;  // in an answer the top bit (0x80) marks the direction
  uint8_t flags = 0;
  uint16_t stream = 0;
  uint8_t opcode = 0;
  uint32_t length = 0;  // of the body that follows

  std::array<uint8_t, 9> getBytes() const;
  bool operator==(const cstarFrame&) const = default;
};

inline constexpr uint8_t kOpcodeOptions = 5;
inline constexpr uint8_t kOpcodeSupported = 6;
// The longest SUPPORTED body the probe accepts.
inline constexpr uint32_t kMaxSupportedLength = 5000;

// The probe's request: version 3, flags 0, stream 0, OPTIONS, no body.
cstarFrame optionsRequest();

// The header of what one read brought: absent when fewer than 9 bytes came, or when the version
// (without its direction bit) is below 3. Bytes beyond the ninth are ignored.
std::optional<cstarFrame> decodeProbeAnswer(const uint8_t* data, size_t n);

// Whether the answer is a SUPPORTED header with a body of at most kMaxSupportedLength bytes.
bool isSupportedAnswer(const std::optional<cstarFrame>& header);

// The answer as the probe's debug line shows it: "&{132 0 0 6 20}" or "<nil>", and the bytes
// read as "[132 0 0 0 6 0 0 0 20]".
std::string formatHeader(const std::optional<cstarFrame>& header);
std::string formatBytes(const uint8_t* data, size_t n);

}  // namespace ks::discover::cstar
