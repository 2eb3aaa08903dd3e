// Fuzz target of the CQL probe's reading of an answer: what one read brought (the whole input,
// as the tail of libFuzzer's buffer) is decoded, judged and formatted for the debug line, and the
// decoded header must give the answer's first 9 bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "discover/drivers/cstar/frame.h"

using namespace ks::discover::cstar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto header = decodeProbeAnswer(data, size);
  if (header) {
    if (size < 9 || (header->version & 0x7f) < 3) std::abort();
    const auto bytes = header->getBytes();
    if (std::memcmp(bytes.data(), data, 9) != 0) std::abort();
  }
  if (isSupportedAnswer(header) && (header->opcode != kOpcodeSupported || header->length > kMaxSupportedLength)) {
    std::abort();
  }
  const std::string text = formatHeader(header) + formatBytes(data, size < 9 ? size : 9);
  if (text.empty()) std::abort();
  return 0;
}
