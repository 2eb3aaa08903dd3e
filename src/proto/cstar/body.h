// The notations in which CQL frame bodies are read. Every reader takes the rest of a body and
// returns the value, the number of bytes it used and an error; it compares each length and count
// with what remains before using it, never reads past the end of what it was given and reserves
// nothing on the strength of a count from the wire. All integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ks::cstar {

// "invalid payload": a body field holds a value the protocol does not allow.
extern const core::Error errInvalidPayload;
// "corrupt frame": for the frame reader; no handler returns it.
extern const core::Error errCorruptFrame;
// A body that ends before a field does: the end-of-input error, "EOF".
const core::Error& errEOF();

template <class T>
struct Read {
  T value{};
  size_t used = 0;
  core::Error err;
};

// [byte], [short], [int]: fewer bytes than the width give "EOF".
Read<uint8_t> readByte(std::string_view b);
Read<uint16_t> readShort(std::string_view b);
Read<int32_t> readInt(std::string_view b);
// [long]: 8 bytes, skipped; the value is returned for completeness.
Read<int64_t> readLong(std::string_view b);
// [string] and [short bytes]: a [short] n and n bytes (2 + n used); fewer: "EOF".
Read<std::string_view> readString(std::string_view b);
inline Read<std::string_view> readShortBytes(std::string_view b) { return readString(b); }
// [long string]: an [int] n and n bytes; n below 0 or fewer than 4 + n bytes: "EOF".
Read<std::string_view> readLongString(std::string_view b);

// The kinds of a [value].
enum valueType : uint8_t { valueIsValue = 1, valueIsNull = 2, valueIsNotSet = 3 };
struct Value {
  std::string_view bytes;
  valueType type = valueIsValue;
};
// [value]: an [int] n; n >= 0: n bytes follow; -1 null, -2 not set (4 bytes used). n below -2:
// "invalid payload"; fewer than 4 + n bytes: "EOF".
Read<Value> readValue(std::string_view b);

// [string map]: a [short] count and count pairs of [string] key and value; a repeated key keeps
// its later value. The bytes after the last pair are not looked at.
Read<std::map<std::string, std::string>> readStringMap(std::string_view b);

// [consistency]: a [short], accepted from 0 to 10; 11 or more: "invalid payload".
Read<uint16_t> readConsistency(std::string_view b);

}  // namespace ks::cstar
