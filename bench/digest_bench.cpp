// The digester's throughput on one core: digests per second and bytes per second over the
// statements of the SQL scripts Debian ships (MariaDB's test scripts, PostgreSQL's extension
// scripts). Each iteration copies the statements into a work buffer (the digester overwrites its
// input) and digests each one in place.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/corpus.h"

namespace ks::digest {
namespace {

struct Arena {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> spans;
};

const Arena& Statements(bool pgsql) {
  static const testing::Corpus corpus = testing::LoadCorpus(0);
  static const Arena arenas[2] = {
      [] {
        Arena a;
        for (const std::string& s : corpus.mysql) a.spans.emplace_back(a.bytes.size(), s.size()), a.bytes += s;
        return a;
      }(),
      [] {
        Arena a;
        for (const std::string& s : corpus.pgsql) a.spans.emplace_back(a.bytes.size(), s.size()), a.bytes += s;
        return a;
      }(),
  };
  return arenas[pgsql ? 1 : 0];
}

void BM_DigestCorpus(benchmark::State& state) {
  const bool pgsql = state.range(1) != 0;
  const SqlDigestFlags flags = static_cast<SqlDigestFlags>(state.range(0));
  const Arena& a = Statements(pgsql);
  if (a.spans.empty()) {
    state.SkipWithError("no SQL scripts installed (mariadb-test-data, postgresql-15)");
    return;
  }
  std::string work(a.bytes.size(), '\0');
  size_t out = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), a.bytes.data(), a.bytes.size());
    for (const auto& [off, len] : a.spans) {
      DigestResult r = Digest(std::span<char>(work.data() + off, len), flags);
      out += r.digest.size();
    }
  }
  benchmark::DoNotOptimize(out);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * a.spans.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.bytes.size()));
}
BENCHMARK(BM_DigestCorpus)
    ->ArgNames({"flags", "pgsql"})
    ->Args({kMysql, 0})
    ->Args({kMysql | kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns, 0})
    ->Args({kMysql | kStripSelectTablesAlways | kStripWhereConditionsAlways | kCollectComments, 0})
    ->Args({kCstar, 0})
    ->Args({kPgsql, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ks::digest
