// The CQL decoder's steps on hostile requests. Requests that name a huge prepared statement: the
// request step of an EXECUTE of it, the request and answer of one, and of a BATCH naming it 65,534
// times; a look-up shares the cache's entry and an event its text, so none grows with the
// statement's size (1 KiB against 4 MiB). Requests of about 1 MB answered: a QUERY and a PREPARE
// almost all tags of four bytes (with sampling on and off), and EXECUTEs of many bound values
// (long varints, the longest varints rendered, small texts); each is to take under 60 ms per MB.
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

void BM_CqlExecuteOfPrepared(benchmark::State& state) {
  PutPrepared(static_cast<size_t>(state.range(0)));
  CassaConnectionState conn;
  const std::string exec = Body().string("p").shortv(1).byte(0x01).shortv(1).value(std::string("\0\0\0\1", 4));
  const std::string voidResult = Body().intv(1);
  for (auto _ : state) {
    onRequest(conn, testing::Frame(0x0A, exec, 1));
    benchmark::DoNotOptimize(onResponse(conn, *testing::Frame(0x08, voidResult, 1)));
    conn.Events.Clear();
  }
  prepStmtCache().Clear();
}
BENCHMARK(BM_CqlExecuteOfPrepared)->ArgName("bytes")->Arg(1 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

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

// A statement of about 1 MB, all but a few bytes tags of four bytes.
std::string TagsStatement() {
  std::string s = "/* ";
  while (s.size() < 1'000'000) s += "a=b ";
  return s + "*/ SELECT 1";
}

// Request and answer of a QUERY (range 0: 0) or PREPARE (1) of TagsStatement, with sampling off
// or on (range 1).
void BM_CqlStatementOfTags(benchmark::State& state) {
  const bool prepare = state.range(0) == 1;
  samplingEnabled = state.range(1) == 1;
  const std::string stmt = TagsStatement();
  const std::string req = prepare ? Body().longString(stmt).str() : Body().longString(stmt).shortv(1).byte(0).str();
  // A Prepared result (id "t", no bound variables), or a Void one.
  const std::string rsp = prepare ? Body().intv(4).string("t").intv(0).intv(0).intv(0).str() : Body().intv(1).str();
  CassaConnectionState conn;
  size_t events = 0;
  for (auto _ : state) {
    onRequest(conn, testing::Frame(prepare ? 0x09 : 0x07, req, 1));
    events += onResponse(conn, *testing::Frame(0x08, rsp, 1));
    conn.Events.Clear();
  }
  if (static_cast<int64_t>(events) != state.iterations()) state.SkipWithError("no event");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * req.size()));
  samplingEnabled = false;
  prepStmtCache().Clear();
}
BENCHMARK(BM_CqlStatementOfTags)
    ->ArgNames({"prepare", "sampling"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Request and answer of an EXECUTE of `count` values of `bytes` bytes each, of type `type`, of a
// statement prepared with as many markers: its text is rebuilt with every value rendered.
void BM_CqlExecuteOfValues(benchmark::State& state, fieldType type, uint16_t count, size_t bytes) {
  std::string text = "INSERT INTO t (k) VALUES (?";
  for (int i = 1; i < count; i++) text += ", ?";
  text += ")";
  prepStmtCache().Clear();
  CassaConnectionState conn;
  samplingEnabled = true;  // the prepared text is kept
  onRequest(conn, testing::Frame(0x09, Body().longString(text), 1));
  onResponse(conn, *testing::Frame(0x08, testing::Prepared("v", "ks", std::vector<fieldType>(count, type)), 1));
  samplingEnabled = false;
  conn.Events.Clear();
  Body b;
  b.string("v").shortv(1).byte(0x01).shortv(count);
  std::string value(bytes, '\x5a');
  for (int i = 0; i < count; i++) b.value(value);
  const std::string exec = b;
  const std::string voidResult = Body().intv(1);
  onRequest(conn, testing::Frame(0x0A, exec, 1));
  onResponse(conn, *testing::Frame(0x08, voidResult, 1));
  if (conn.Events.empty() || conn.Events.begin()->Text().find('?') != std::string::npos)
    state.SkipWithError("the text is not rebuilt");
  conn.Events.Clear();
  for (auto _ : state) {
    onRequest(conn, testing::Frame(0x0A, exec, 1));
    benchmark::DoNotOptimize(onResponse(conn, *testing::Frame(0x08, voidResult, 1)));
    benchmark::DoNotOptimize(conn.Events.begin()->Text());
    conn.Events.Clear();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * exec.size()));
  prepStmtCache().Clear();
}
// Varints of 1 KiB, past what is rendered; of 40 bytes, the longest rendered; texts of 16 bytes.
BENCHMARK_CAPTURE(BM_CqlExecuteOfValues, 1000_varints_of_1KiB, fieldType{0x000E}, 1000, 1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CqlExecuteOfValues, 22000_varints_of_40B, fieldType{0x000E}, 22000, 40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CqlExecuteOfValues, 50000_texts_of_16B, fieldType{0x000D}, 50000, 16)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ks::cstar
