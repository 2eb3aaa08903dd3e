// The CQL decoder's steps on requests that name a huge prepared statement: the request step of an
// EXECUTE of it, and the request and answer of a BATCH naming it 65,534 times. A look-up shares
// the cache's entry, so neither grows with the statement's size (1 KiB against 4 MiB).
#include <benchmark/benchmark.h>

#include "proto/cstar/builder.h"
#include "proto/cstar/connection.h"
#include "proto/cstar/request.h"

namespace ks::cstar {
namespace {

using testing::Body;

// The prepared statement "SELECT ... WHERE v = ?" of about `bytes` bytes, under the id "p".
void PutPrepared(size_t bytes) {
  prepStmtCache().Clear();
  const std::string text = "SELECT * FROM t WHERE k = '" + std::string(bytes, 'p') + "' AND v = ?";
  prepStmtCache().Put("p", prepStmt{.queryID = 1, .verb = "select", .text = text, .fields = {0x0009},
                                    .partsLen = {text.size() - 1, 0}, .validText = true});
}

void BM_CqlExecuteRequestOfPrepared(benchmark::State& state) {
  PutPrepared(static_cast<size_t>(state.range(0)));
  CassaConnectionState conn;
  const std::string exec = Body().string("p").shortv(1).byte(0x01).shortv(1).value(std::string("\0\0\0\1", 4));
  for (auto _ : state) benchmark::DoNotOptimize(onRequest(conn, testing::Frame(0x0A, exec, 1)));
  prepStmtCache().Clear();
}
BENCHMARK(BM_CqlExecuteRequestOfPrepared)->ArgName("bytes")->Arg(1 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

void BM_CqlBatchNamingPrepared(benchmark::State& state) {
  PutPrepared(static_cast<size_t>(state.range(0)));
  CassaConnectionState conn;
  Body b;
  b.byte(0).shortv(65534);
  for (int i = 0; i < 65534; i++) b.byte(1).string("p").shortv(0);
  const std::string batch = b.shortv(1).byte(0);
  const std::string voidResult = Body().intv(1);
  size_t events = 0;
  for (auto _ : state) {
    onRequest(conn, testing::Frame(0x0D, batch, 1));
    events += onResponse(conn, *testing::Frame(0x08, voidResult, 1));
    conn.Events.Clear();
  }
  benchmark::DoNotOptimize(events);
  prepStmtCache().Clear();
}
BENCHMARK(BM_CqlBatchNamingPrepared)->ArgName("bytes")->Arg(1 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ks::cstar
