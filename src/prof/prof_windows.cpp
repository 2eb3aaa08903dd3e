// Windows has no SIGPROF and this build does not replace the allocator there: a CPU profile fails
// to start, and the heap sampler takes no samples, so a heap profile holds none.
#include <atomic>
#include <cstdio>

#include "prof/pprof.h"
#include "prof/prof.h"

namespace ks::prof {

namespace {
std::atomic<int64_t> rate{524288};
}  // namespace

core::Error StartCPUProfile(std::string*) {
  return core::Error::Sentinel("cpu profiling is not supported on Windows");
}
void StopCPUProfile() {}

int64_t HeapSampleRate() { return rate.load(); }
void SetHeapSampleRate(int64_t bytes) { rate.store(bytes); }
void WriteHeapProfile(std::string* out) { out->clear(); }

struct Symbolizer::Impl {
  std::vector<Mapping> mappings;
};
Symbolizer::Symbolizer() : impl_(new Impl) {}
Symbolizer::~Symbolizer() { delete impl_; }
const std::vector<Mapping>& Symbolizer::Mappings() const { return impl_->mappings; }
uint64_t Symbolizer::MappingOf(uintptr_t) const { return 0; }
std::string Symbolizer::Name(uintptr_t pc) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(pc));
  return buf;
}

}  // namespace ks::prof
