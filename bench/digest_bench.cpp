// The digester's throughput on one core: digests per second and bytes per second over the
// statements of the SQL scripts Debian ships (MariaDB's test scripts, PostgreSQL's extension
// scripts). Each iteration copies the statements into a work buffer (the digester overwrites its
// input) and digests each one in place.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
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

// Statements shaped to make a structural rule work hard, at growing sizes: the time of one digest
// against the statement's size shows whether the digester stays linear on hostile input (a client
// on the wire chooses what it sends). Shapes: nested groups, a run of different groups, a chain of
// ORed conditions, nested subqueries past the nesting bound, and a long IN list.
std::string Name(size_t n) {
  std::string w;
  do w += static_cast<char>('a' + n % 26), n /= 26;
  while (n > 0);
  return w;
}

std::string Adversarial(int shape, size_t size) {
  std::string s;
  s.reserve(size + 16);
  switch (shape) {
    case 0:  // ((((...1...))))
      s.assign(size / 2, '(');
      s += '1';
      s.append(size / 2, ')');
      break;
    case 1:  // (a)(b)(c)...
      for (size_t n = 0; s.size() < size; n++) s += "(" + Name(n) + ")";
      break;
    case 2:  // (x=a) or (x=b) or ...
      s = "select * from t where ";
      for (size_t n = 0; s.size() < size; n++) s += "(x=" + Name(n) + ") or ";
      s += "1";
      break;
    case 3:  // (select (select ... 1 ...))
      for (size_t n = 0; n < size / 9; n++) s += "(select ";
      s += '1';
      s.append(size / 9, ')');
      break;
    default:  // select 1 where a in (1, 2, 3, ...)
      s = "select 1 where a in (";
      for (size_t n = 0; s.size() < size; n++) s += std::to_string(n) + ", ";
      s += "0)";
      break;
  }
  return s;
}

void BM_DigestAdversarial(benchmark::State& state) {
  const std::string statement = Adversarial(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::string work(statement.size(), '\0');
  size_t out = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), statement.data(), statement.size());
    out += Digest(std::span<char>(work.data(), work.size()), kMysql).digest.size();
  }
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * statement.size()));
}
BENCHMARK(BM_DigestAdversarial)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {10 << 10, 100 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The shapes that once made a rule or a package setting work again over what it had already read,
// at 100 KB and 1 MB, with and without the package settings (strip expressions that never match,
// so that each is tried wherever it may strip, two of them without a bound on their reach, and a
// contains pattern that is never found). Each must take time linear in its size: 1 MB in under
// 60 ms on one core.
//   comment tags   "/* a=b c=d */" repeated: two tags per comment
//   folded groups  "(a)(a)(x)" repeated: every group end tries the fold
//   chain          ";" repeated under truncate_multi_stmt: a chain link per byte
//   insert groups  "insert into t (a)(a)...": the insert rule at every "("
//   statements     "select a from t where x=1 and y=2;" repeated: a statement's lists at every ";"
//   chained selects "select a from t where x=1;" repeated under truncate_multi_stmt: a
//                  contains search for every link
//   select lists   "select a, b, c, d, e from t where x = 1 and y = 2 and z = 3;" repeated: the
//                  select and where expressions on the digest so far at every ";"
//   inserts        "insert into t (a) values (1);" repeated: the insert expression on the whole
//                  buffer at every "("
//   updates        "update t set a = 1, b = 2, c = 3 where id = 4;" repeated: the update and
//                  where expressions at every ";"
//   nested IN      "select * from t where a in (" repeated: 64 subqueries, each holding the
//                  digest of the ones inside it
//   nested where   64 subqueries "select a from t where b = (" around one of "x = 1 and "
//                  repeated: conditions at every level's end
struct HostileShape {
  const char* unit;
  const char* prefix;
  SqlDigestFlags flags;
  const char* nest = "";  // opened 64 times before the prefix and closed after the units
};
constexpr HostileShape kHostileShapes[] = {
    {"/* a=b c=d */", "", kMysql},
    {"(a)(a)(x)", "", kMysql},
    {";", "", kMysql | kTruncateMultiStmt},
    {"(a)", "insert into t ", kMysql},
    {"select a from t where x=1 and y=2;", "", kMysql},
    {"select a from t where x=1;", "", kMysql | kTruncateMultiStmt},
    {"select a, b, c, d, e from t where x = 1 and y = 2 and z = 3;", "", kMysql},
    {"insert into t (a) values (1);", "", kMysql},
    {"update t set a = 1, b = 2, c = 3 where id = 4;", "", kMysql},
    {"select * from t where a in (", "", kMysql},
    {"x = 1 and ", "select a from t where ", kMysql, "select a from t where b = ("},
};

// Sets the package settings for the benchmark's life when on.
class HostileSettings {
 public:
  explicit HostileSettings(bool on) {
    if (!on) return;
    auto re = [](const char* p) { return Regexp::Compile(p).value; };
    stripInsertRegexp = re("into logs\\b");
    stripSelectRegexp = re("from logs\\b");
    stripTablesRegexp = re("^select .* from logs");
    stripUpdateRegexp = re("^update logs");
    stripWhereCondRegexp = re("where .*logs");
    containsPatterns = {"/* strip */"};
    containsFlags = kStripSelectColumns;
  }
  ~HostileSettings() {
    stripInsertRegexp = stripSelectRegexp = stripTablesRegexp = stripUpdateRegexp = stripWhereCondRegexp = nullptr;
    containsPatterns.clear();
    containsFlags = 0;
  }
};

void BM_DigestHostile(benchmark::State& state) {
  const HostileShape& shape = kHostileShapes[state.range(0)];
  const size_t size = static_cast<size_t>(state.range(1));
  const HostileSettings settings(state.range(2) != 0);
  std::string statement;
  for (int k = 0; *shape.nest != '\0' && k < 64; k++) statement += shape.nest;
  statement += shape.prefix;
  while (statement.size() < size) statement += shape.unit;
  if (*shape.nest != '\0') statement += "x = 1" + std::string(64, ')');
  std::string work(statement.size(), '\0');
  size_t out = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), statement.data(), statement.size());
    DigestResult r = Digest(std::span<char>(work.data(), work.size()), shape.flags);
    out += r.digest.size() + r.tags.size();
  }
  benchmark::DoNotOptimize(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * statement.size()));
}
BENCHMARK(BM_DigestHostile)
    ->ArgNames({"shape", "bytes", "settings"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {100 << 10, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Digests statement (MySQL flags) once an iteration, in a work copy; the counter stripped is 1 when
// the last digest ended with suffix, the strip rule's mark.
void DigestStripping(benchmark::State& state, const std::string& statement, std::string_view suffix) {
  std::string work(statement.size(), '\0');
  bool stripped = false;
  for (auto _ : state) {
    std::memcpy(work.data(), statement.data(), statement.size());
    stripped = Digest(std::span<char>(work.data(), work.size()), kMysql).digest.ends_with(suffix);
  }
  state.counters["stripped"] = stripped ? 1 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * statement.size()));
}

// A batch of short statements as a migration or an ORM sends it, 64 KiB and 1 MiB, with one
// where expression without a bound on its reach (MySQL flags): 45-byte updates and, last, a delete
// of logs. "where .*logs" matches only in the last statement, "where .*zz" nowhere, "\bfrom\s+t"
// finds its literal only in the last and does not match, "(?s)set.*where" matches in the first.
// The counter stripped is 1 when the last statement's conditions were replaced, as the rule has it
// for "where .*logs" and "(?s)set.*where".
void BM_DigestBatch(benchmark::State& state) {
  static const char* const kPatterns[] = {"where .*logs", "where .*zz", "\\bfrom\\s+t", "(?s)set.*where"};
  stripWhereCondRegexp = Regexp::Compile(kPatterns[state.range(0)]).value;
  std::string batch;
  const size_t size = static_cast<size_t>(state.range(1)) - 64;
  while (batch.size() < size) batch += "update t set a=1 where id=1 and b=2 and c=3;";
  batch += "delete from logs where id=1 and b=2 and c=3";
  DigestStripping(state, batch, "where <conditions>");
  stripWhereCondRegexp = nullptr;
  state.SetLabel(kPatterns[state.range(0)]);
}
BENCHMARK(BM_DigestBatch)
    ->ArgNames({"expression", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3}, {64 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The search budget's worst case: an INSERT ... SELECT whose conditions open a "(" at every byte,
// with MySQL flags and an insert expression without a bound on its reach, "(?s)into.*\?". The
// expression is asked about the whole buffer at every "(", and each question searches the whole
// text, so one call takes the budget's 4 n + 1 MiB + min(n, 64 KiB)² bytes of RE2: all of it up
// to 64 KiB, where only the last "(" finds a match (the digest then holds the "?" of the 1) and the
// counter stripped is 1 (the digest ends in "(...)", as the rule has it); past 64 KiB the budget
// runs out first and the expression keeps its last answer (stripped 0).
void BM_DigestBudget(benchmark::State& state) {
  stripInsertRegexp = Regexp::Compile("(?s)into.*\\?").value;
  const std::string head = "insert into t select a from u where ", tail = " a = 1 and (b)";
  DigestStripping(state, head + std::string(static_cast<size_t>(state.range(0)) - head.size() - tail.size(), '(') + tail,
                  "(...)");
  stripInsertRegexp = nullptr;
}
BENCHMARK(BM_DigestBudget)
    ->ArgNames({"bytes"})
    ->Args({1025})
    ->Args({64 << 10})
    ->Args({1 << 20})
    ->Args({64 << 20})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace ks::digest
