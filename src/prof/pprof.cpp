/*
 * Serialises call stacks to profile.proto bytes and compresses them. EncodeProfile goes through
 * the samples once, giving each new address a location id and each new function name a function
 * id, while text is replaced by its index in a shared Strings table. A nested Message is built in
 * its own buffer first, because its length goes before its content. The string table is written
 * last, since the steps before it still add strings. EncodeCPUProfile fills in a spec and hands
 * over to EncodeProfile.
 */
#include "prof/pprof.h"

#include <zlib.h>

#include <map>
#include <string_view>
#include <unordered_map>

#include "core/fmt.h"

namespace ks::prof {

namespace {

// A protobuf message being written: fields of wire types 0 (varint) and 2 (length-delimited).
class Message {
 public:
  void Uint(int field, uint64_t v) {
    if (v == 0) return;  // the default is left out
    Key(field, 0);
    Varint(v);
  }
  // A negative value is written as its 64-bit two's complement, which takes ten bytes.
  void Int(int field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Uint(field, v ? 1 : 0); }
  void Bytes(int field, std::string_view s) {
    Key(field, 2);
    Varint(s.size());
    b_.append(s);
  }
  void Nested(int field, const Message& m) { Bytes(field, m.b_); }
  template <class V>
  void Packed(int field, const std::vector<V>& vs) {
    if (vs.empty()) return;
    Message p;
    // Straight to Varint, not Uint: a zero must keep its place, as readers match values by
    // position.
    for (V v : vs) p.Varint(static_cast<uint64_t>(v));
    Bytes(field, p.b_);
  }
  const std::string& bytes() const { return b_; }

 private:
  void Key(int field, int wire) { Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  // Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes 0xAC 0x02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      b_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    b_.push_back(static_cast<char>(v));
  }
  std::string b_;
};

// Gives equal strings one index, in order of first use. Index 0 is what Uint leaves out of a
// message, so the constructor takes it up before a caller's string can.
class Strings {
 public:
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    auto [it, added] = index_.try_emplace(s, static_cast<int64_t>(table_.size()));
    if (added) table_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& table() const { return table_; }

 private:
  std::unordered_map<std::string, int64_t> index_;
  std::vector<std::string> table_;
};

// profile.proto field numbers.
enum ProfileField { kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5, kStringTable = 6,
                    kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12 };

Message ValueType(Strings& strings, const std::pair<std::string, std::string>& t) {
  Message m;
  m.Int(1, strings.Index(t.first));
  m.Int(2, strings.Index(t.second));
  return m;
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  // Window bits 15, plus 16 for a gzip header and trailer instead of zlib's. The stream must be
  // set up before deflateBound, whose bound lets a single deflate call with Z_FINISH take the
  // whole input.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string EncodeProfile(const ProfileSpec& spec, const std::vector<Sample>& samples) {
  Strings strings;
  Message profile;
  for (const auto& t : spec.sampleTypes) profile.Nested(kSampleType, ValueType(strings, t));

  Symbolizer symbols;
  std::map<uintptr_t, uint64_t> locations;     // address -> location id
  std::map<std::string, uint64_t> functions;   // name -> function id
  Message locs, funcs;
  for (const Sample& s : samples) {
    std::vector<uint64_t> ids;
    ids.reserve(s.stack.size());
    for (uintptr_t pc : s.stack) {
      // Ids start at 1, as 0 means none in the format. The size is read before the insertion: the
      // first address gets 1, the next new one 2, and a repeated one keeps its id and skips the
      // symbol lookup below.
      auto [it, added] = locations.try_emplace(pc, locations.size() + 1);
      ids.push_back(it->second);
      if (!added) continue;
      std::string name = symbols.Name(pc);
      auto [fit, fadded] = functions.try_emplace(name, functions.size() + 1);
      if (fadded) {
        Message f;
        f.Uint(1, fit->second);
        f.Int(2, strings.Index(name));
        f.Int(3, strings.Index(name));
        funcs.Nested(kFunction, f);
      }
      Message line;
      line.Uint(1, fit->second);
      Message loc;
      loc.Uint(1, it->second);
      loc.Uint(2, symbols.MappingOf(pc));
      loc.Uint(3, pc);
      loc.Nested(4, line);
      locs.Nested(kLocation, loc);
    }
    Message sample;
    sample.Packed(1, ids);
    sample.Packed(2, s.values);
    profile.Nested(kSample, sample);
  }
  // Counts from 1 in the order of Mappings(), so the ids agree with MappingOf's index plus one,
  // stored in the locations above.
  uint64_t id = 0;
  for (const Mapping& m : symbols.Mappings()) {
    Message mm;
    mm.Uint(1, ++id);
    mm.Uint(2, m.start);
    mm.Uint(3, m.limit);
    mm.Uint(4, m.offset);
    mm.Int(5, strings.Index(m.file));
    mm.Bool(7, true);  // has_functions: the names are in the profile
    profile.Nested(kMapping, mm);
  }
  // Field order does not matter to readers; the locations and functions were gathered above.
  std::string out = profile.bytes() + locs.bytes() + funcs.bytes();
  Message rest;
  rest.Int(kTimeNanos, spec.timeNanos);
  rest.Int(kDurationNanos, spec.durationNanos);
  rest.Nested(kPeriodType, ValueType(strings, spec.periodType));
  rest.Int(kPeriod, spec.period);
  // Filled only after ValueType has added the period's strings above; an index taken later would
  // point past the written table. Joining the encoded pieces yields one valid message, as protobuf
  // fields simply follow one another.
  Message table;
  for (const std::string& s : strings.table()) table.Bytes(kStringTable, s);
  return Gzip(out + rest.bytes() + table.bytes());
}

std::string EncodeCPUProfile(std::chrono::system_clock::time_point started, int hz, const std::vector<Sample>& samples) {
  ProfileSpec spec;
  spec.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  spec.periodType = {"cpu", "nanoseconds"};
  // Nanoseconds between samples: 100 Hz gives 10000000. hz must not be zero.
  spec.period = 1000000000 / hz;
  spec.timeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
  spec.durationNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - started).count();
  return EncodeProfile(spec, samples);
}

}  // namespace ks::prof
