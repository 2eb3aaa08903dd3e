#include "proto/cstar/body.h"

namespace ks::cstar {

const core::Error errInvalidPayload = core::Error::Sentinel("invalid payload");
const core::Error errCorruptFrame = core::Error::Sentinel("corrupt frame");

const core::Error& errEOF() {
  static const core::Error eof = core::Error::Sentinel("EOF");
  return eof;
}

namespace {

uint64_t BigEndian(std::string_view b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

template <class T>
Read<T> Fixed(std::string_view b) {
  if (b.size() < sizeof(T)) return {.err = errEOF()};
  return {.value = static_cast<T>(BigEndian(b, sizeof(T))), .used = sizeof(T)};
}

}  // namespace

Read<uint8_t> readByte(std::string_view b) { return Fixed<uint8_t>(b); }
Read<uint16_t> readShort(std::string_view b) { return Fixed<uint16_t>(b); }
Read<int32_t> readInt(std::string_view b) { return Fixed<int32_t>(b); }
Read<int64_t> readLong(std::string_view b) { return Fixed<int64_t>(b); }

Read<std::string_view> readString(std::string_view b) {
  auto n = readShort(b);
  if (n.err) return {.err = n.err};
  if (b.size() - 2 < n.value) return {.err = errEOF()};
  return {.value = b.substr(2, n.value), .used = 2 + size_t{n.value}};
}

Read<std::string_view> readLongString(std::string_view b) {
  auto n = readInt(b);
  if (n.err) return {.err = n.err};
  if (n.value < 0 || b.size() - 4 < static_cast<size_t>(n.value)) return {.err = errEOF()};
  return {.value = b.substr(4, static_cast<size_t>(n.value)), .used = 4 + static_cast<size_t>(n.value)};
}

Read<Value> readValue(std::string_view b) {
  auto n = readInt(b);
  if (n.err) return {.err = n.err};
  if (n.value == -1) return {.value = {.type = valueIsNull}, .used = 4};
  if (n.value == -2) return {.value = {.type = valueIsNotSet}, .used = 4};
  if (n.value < -2) return {.err = errInvalidPayload};
  if (b.size() - 4 < static_cast<size_t>(n.value)) return {.err = errEOF()};
  return {.value = {.bytes = b.substr(4, static_cast<size_t>(n.value))}, .used = 4 + static_cast<size_t>(n.value)};
}

Read<std::map<std::string, std::string>> readStringMap(std::string_view b) {
  auto count = readShort(b);
  if (count.err) return {.err = count.err};
  Read<std::map<std::string, std::string>> out;
  size_t pos = 2;
  for (uint16_t i = 0; i < count.value; i++) {
    auto key = readString(b.substr(pos));
    if (key.err) return {.err = key.err};
    pos += key.used;
    auto value = readString(b.substr(pos));
    if (value.err) return {.err = value.err};
    pos += value.used;
    out.value[std::string(key.value)] = std::string(value.value);
  }
  out.used = pos;
  return out;
}

Read<uint16_t> readConsistency(std::string_view b) {
  auto c = readShort(b);
  if (c.err) return c;
  if (c.value > 10) return {.err = errInvalidPayload};
  return c;
}

}  // namespace ks::cstar
