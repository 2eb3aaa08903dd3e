// The pprof profile encoding: samples of call stacks with values, encoded by hand as
// profile.proto messages (a handful of message kinds: no protobuf dependency needed) and
// gzip-compressed. Stacks are symbolised while encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ks::prof {

struct Sample {
  // Leaf first. Addresses as they are to be looked up: callers' return addresses already moved
  // back into the call instruction.
  std::vector<uintptr_t> stack;
  std::vector<int64_t> values;
};

struct ProfileSpec {
  std::vector<std::pair<std::string, std::string>> sampleTypes;  // (type, unit)
  std::pair<std::string, std::string> periodType;
  int64_t period = 0;
  int64_t timeNanos = 0;
  int64_t durationNanos = 0;
};

// The gzip-compressed profile.
std::string EncodeProfile(const ProfileSpec& spec, const std::vector<Sample>& samples);

// A CPU profile sampled at hz since started, of samples whose values are (samples, CPU
// nanoseconds), up to now.
std::string EncodeCPUProfile(std::chrono::system_clock::time_point started, int hz, const std::vector<Sample>& samples);

// One executable mapping of the process.
struct Mapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
};

// Names the functions at addresses of this process: the executable's and the libraries' own
// symbol tables, read from their files.
class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;
  const std::vector<Mapping>& Mappings() const;
  // The mapping's index plus one, 0 when the address is in none.
  uint64_t MappingOf(uintptr_t pc) const;
  // The demangled name of the function holding pc; "0x..." when unknown.
  std::string Name(uintptr_t pc) const;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace ks::prof
