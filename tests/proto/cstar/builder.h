// Frame bodies built by hand in the tests, field by field in the protocol's notations, and a
// capture of the debug lines the decoder writes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/line_logger.h"
#include "log/capture.h"
#include "log/log.h"
#include "proto/cstar/frame.h"

namespace ks::cstar::testing {

class Body {
 public:
  Body& byte(uint8_t v) { return put(v, 1); }
  Body& shortv(uint16_t v) { return put(v, 2); }
  Body& intv(int32_t v) { return put(static_cast<uint32_t>(v), 4); }
  Body& longv(int64_t v) { return put(static_cast<uint64_t>(v), 8); }
  Body& raw(std::string_view b) {
    s_.append(b);
    return *this;
  }
  Body& string(std::string_view b) { return shortv(static_cast<uint16_t>(b.size())).raw(b); }
  Body& longString(std::string_view b) { return intv(static_cast<int32_t>(b.size())).raw(b); }
  Body& value(std::string_view b) { return longString(b); }
  Body& stringMap(const std::vector<std::pair<std::string, std::string>>& m) {
    shortv(static_cast<uint16_t>(m.size()));
    for (const auto& [k, v] : m) string(k).string(v);
    return *this;
  }
  // A Prepared-result or Rows column: name and type option (the caller writes the option).
  const std::string& str() const { return s_; }
  operator std::string() const { return s_; }

 private:
  Body& put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) s_ += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  std::string s_;
};

// A prepared statement's answer (protocol 4): the id, one global table spec, the bound types.
inline std::string Prepared(const std::string& id, const std::string& ks, const std::vector<uint16_t>& types) {
  Body b;
  b.intv(4).string(id).intv(0x01).intv(static_cast<int32_t>(types.size())).intv(0);
  b.string(ks).string("t");
  for (size_t i = 0; i < types.size(); i++) b.string("c" + std::to_string(i)).shortv(types[i]);
  return b.intv(0x04).intv(0);  // result metadata: no metadata, no columns
}

inline FramePtr Frame(uint8_t opcode, std::string body, uint16_t stream = 1, uint8_t version = 4,
                      core::Time ts = core::FromUnixNano(1'500'000'000'000'000'000)) {
  auto f = std::make_shared<cassaFrame>();
  f->opcode = opcode;
  f->body = std::move(body);
  f->stream = stream;
  f->version = version;
  f->ts = ts;
  return f;
}

// Collects the log's lines (at debug level) while it lives.
class LogCapture : public log::testing::LogCapture {
 public:
  LogCapture() : log::testing::LogCapture(log::kDebug) {}
  std::string all() { return text(); }
};

}  // namespace ks::cstar::testing
