// A reader of gzip-compressed pprof profiles for the tests: just what they check (sample types,
// period, samples with their stacks as function names, mapping files).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ks::prof::testing {

// One stack with its measurements; values run parallel to the profile's sampleTypes.
struct ReadSample {
  std::vector<std::string> functions;  // leaf first
  std::vector<int64_t> values;
};

struct ReadProfile {
  // Stays false when decompression or the top-level parse fails; a malformed nested message is
  // skipped without clearing it.
  bool ok = false;
  std::vector<std::string> sampleTypes;
  std::string periodType;
  int64_t period = 0;
  std::vector<ReadSample> samples;
  std::vector<std::string> mappingFiles;

  // The position found here is also that of the type's value in each sample; -1 means the type is
  // absent.
  int Index(const std::string& type) const {
    for (size_t i = 0; i < sampleTypes.size(); i++) {
      if (sampleTypes[i] == type) return static_cast<int>(i);
    }
    return -1;
  }
  // The total of a value over the samples whose stack holds a function whose name contains fn
  // (leafOnly: as their leaf).
  int64_t Sum(const std::string& type, const std::string& fn, bool leafOnly = false) const {
    int64_t sum = 0;
    const int at = Index(type);
    for (const ReadSample& s : samples) {
      for (size_t i = 0; i < s.functions.size() && (!leafOnly || i == 0); i++) {
        if (s.functions[i].find(fn) != std::string::npos) {
          sum += s.values[at];
          // A sample counts once even if recursion puts a matching function on its stack several
          // times. An empty fn matches any stack that has a function.
          break;
        }
      }
    }
    return sum;
  }
};

namespace detail {

// One decoded protobuf field. A null bytes.data() marks a varint, held in value; a
// length-delimited field has a non-null pointer even when its length is 0. The view points into
// the parsed buffer, which must outlive it.
struct Field {
  int number = 0;
  uint64_t value = 0;
  std::string_view bytes;
};

// Takes seven bits per byte, lowest group first, until a byte without the high bit: 0xAC 0x02
// gives 0x2C + (2 << 7) = 300. Fails if the input ends early or ten bytes pass without a final
// one.
inline bool Varint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto c = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    v |= uint64_t{c & 0x7fu} << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

inline bool Fields(std::string_view in, std::vector<Field>& out) {
  while (!in.empty()) {
    uint64_t key = 0;
    if (!Varint(in, key)) return false;
    Field f;
    // The key's low three bits are the wire type, the rest the field number: 0x0A is field 1,
    // length-delimited.
    f.number = static_cast<int>(key >> 3);
    if ((key & 7) == 0) {
      if (!Varint(in, f.value)) return false;
    } else if ((key & 7) == 2) {
      uint64_t n = 0;
      if (!Varint(in, n) || n > in.size()) return false;
      f.bytes = in.substr(0, n);
      in.remove_prefix(n);
    } else {
      // Fixed-width and group wire types are refused, which fails the whole message.
      return false;
    }
    out.push_back(f);
  }
  return true;
}

// A repeated number may arrive packed in one field or as single varints; both forms yield a list.
// A truncated varint ends the list early.
inline std::vector<uint64_t> Packed(const Field& f) {
  std::vector<uint64_t> out;
  if (f.bytes.data() == nullptr) return {f.value};
  std::string_view in = f.bytes;
  uint64_t v = 0;
  while (!in.empty() && Varint(in, v)) out.push_back(v);
  return out;
}

inline std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 selects the largest window, and the added 16 makes zlib expect a gzip header.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Output counts only if the stream reached its end, so truncated or corrupt input gives an empty
  // string.
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace detail

// Works in passes because messages refer to each other by index or id: strings first, then
// functions, then the locations that name them, then the samples that list locations.
inline ReadProfile Read(const std::string& gz) {
  using namespace detail;
  ReadProfile p;
  const std::string raw = Gunzip(gz);
  std::vector<Field> top;
  if (raw.empty() || !Fields(raw, top)) return p;
  std::vector<std::string> strings;
  for (const Field& f : top) {
    if (f.number == 6) strings.emplace_back(f.bytes);
  }
  auto str = [&](uint64_t i) { return i < strings.size() ? strings[i] : std::string("?"); };
  std::map<uint64_t, std::string> functions;
  std::map<uint64_t, std::vector<std::string>> locations;
  for (const Field& f : top) {
    std::vector<Field> m;
    if (f.bytes.data() == nullptr || !Fields(f.bytes, m)) continue;
    std::map<int, uint64_t> v;
    // Keeps the last value of a repeated field; one that is missing reads as 0 below.
    for (const Field& g : m) v[g.number] = g.value;
    if (f.number == 1) p.sampleTypes.push_back(str(v[1]));
    if (f.number == 11) p.periodType = str(v[1]);
    if (f.number == 5) functions[v[1]] = str(v[2]);
    if (f.number == 3) p.mappingFiles.push_back(str(v[5]));
  }
  for (const Field& f : top) {
    std::vector<Field> m;
    if (f.number != 4 || !Fields(f.bytes, m)) continue;
    uint64_t id = 0;
    std::vector<std::string> names;
    for (const Field& g : m) {
      if (g.number == 1) id = g.value;
      std::vector<Field> line;
      if (g.number == 4 && Fields(g.bytes, line)) {
        for (const Field& l : line) {
          // A location can hold several lines, as with inlined calls, and each adds a name in
          // order.
          if (l.number == 1) names.push_back(functions[l.value]);
        }
      }
    }
    locations[id] = names;
  }
  for (const Field& f : top) {
    std::vector<Field> m;
    // The period is a plain varint, so it is taken before the parse of nested messages.
    if (f.number == 12) p.period = static_cast<int64_t>(f.value);
    if (f.number != 2 || !Fields(f.bytes, m)) continue;
    ReadSample s;
    for (const Field& g : m) {
      if (g.number == 1) {
        for (uint64_t id : Packed(g)) {
          for (const std::string& n : locations[id]) s.functions.push_back(n);
        }
      }
      if (g.number == 2) {
        for (uint64_t v : Packed(g)) s.values.push_back(static_cast<int64_t>(v));
      }
    }
    p.samples.push_back(s);
  }
  p.ok = true;
  return p;
}

}  // namespace ks::prof::testing
