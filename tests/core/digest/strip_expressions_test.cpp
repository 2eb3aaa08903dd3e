// The strip expressions over texts of many statements and nested subqueries: the digester asks
// each expression only about what changed since it last asked, and its digests must be the ones
// that matching every text in full gives, as the rules are written, also for batches of thousands
// of statements. Past its search budget an expression without a bound on its reach keeps its last
// answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/digest/corpus.h"
#include "core/digest/digest.h"
#include "core/digest/normaliser.h"

namespace ks::digest {
namespace {

std::shared_ptr<const Regexp> Re(const char* pattern) {
  auto [re, err] = Regexp::Compile(pattern);
  EXPECT_FALSE(err) << pattern << ": " << err.message();
  return re;
}

// The five expressions of one settings set: select, update, where, insert, tables.
struct Expressions {
  const char* name;
  const char* select;
  const char* update;
  const char* where;
  const char* insert;
  const char* tables;
};

const Expressions kSets[] = {
    {"bounded, seeing around", "from logs\\b", "^update logs", "^select", "into t\\b", "join"},
    {"bounded, plain", "b, c", "set a", "x=\\?", "values \\(|orders", "from t "},
    {"unbounded", "(?i)from\\s+t", "=\\?.*;", "where .*y", "into\\s+\\w+ \\(", "^select .* from"},
    {"ends of text", "\\?$", "(?m)^update", "\\bt\\b", "\\)\\z", "\\Bo"},
    {"unbounded, ends of text", "from\\s+t\\b", "=\\?.*;$", "where .*y\\b", "\\(.*\\)\\z", "^select .*\\Bo"},
    {"empty matches", "$", "x?", "^$", "^", ";\\s*$"},
    {"across borders", "\\?; select", "=\\?, b", "in \\(select b|\\? and v", "\\?\\); insert", "\\(select a"},
};

// Sets the package settings for a test's life; one expression may serve several settings.
class Installed {
 public:
  Installed(std::shared_ptr<const Regexp> select, std::shared_ptr<const Regexp> update,
            std::shared_ptr<const Regexp> where, std::shared_ptr<const Regexp> insert,
            std::shared_ptr<const Regexp> tables) {
    stripSelectRegexp = std::move(select);
    stripUpdateRegexp = std::move(update);
    stripWhereCondRegexp = std::move(where);
    stripInsertRegexp = std::move(insert);
    stripTablesRegexp = std::move(tables);
  }
  explicit Installed(const Expressions& e)
      : Installed(Re(e.select), Re(e.update), Re(e.where), Re(e.insert), Re(e.tables)) {}
  ~Installed() {
    stripSelectRegexp = stripUpdateRegexp = stripWhereCondRegexp = stripInsertRegexp = stripTablesRegexp = nullptr;
    maxQueryLen = 2147483583;
  }
};

// Statements whose lists the strip rules act on; "@" is a table name.
const char* const kStatements[] = {
    "select a, b, c, d, e from @ where x = 1 and y = 2 and z = 3",
    "SELECT a, b, c, d, e FROM @ WHERE x = 1 ORDER BY a",
    "select a from @ join u on @.id = u.id where x in (1, 2, 3)",
    "delete from @ where x = 1 and y = 2 and z = 3",
    "update @ set a = 1, b = 2, c = 3 where id = 4",
    "UPDATE @ SET a = 'x', b = 'y' WHERE id = 4 AND z = 5",
    "insert into @ (a, b) values (1, 2), (3, 4)",
    "INSERT INTO @ (a) VALUES (2)",
    "insert into @ set a = 1, b = 2",
    "replace into @ values (1)",
    "insert into @ select a, b from u where x = (select 1)",
    "explain select a, b, c, d, e from @",
    "select * from (select a, b, c, d, e from @ where x = 1) q where y = 2",
    "select a from @ where x in (select b from u where y = 1 and z = 2 and w = 3)",
    "select (select a from @ where x = 1 and y = 2 and z = 3) from u",
    "select a from @ where (a=1) or (a=2) or (a=3)",
    "with q as (select 1) select a, b, c, d, e from q",
    "select `a`, `b`, `c` from `@` where `x` = 1",
    "select a from @ where x = 1 limit 10",
    "select f(a), g(b), h(c) from @",
    "set names utf8",
    "/* app=web */ select a, b, c, d, e from @ where x = 1",
    "",
};
const char* const kTables[] = {"t", "logs", "t1", "orders", "T"};
const char* const kSeparators[] = {";", "; ", " ;\n", ";;", "; /* c=d */ "};
const SqlDigestFlags kFlags[] = {
    kMysql,
    kMysql | kTruncateMultiStmt,
    0,
    kMysql | kStripInsertColumns,
    kMysql | kStripWhereConditionsAlways,
    kMysql | kStripSelectTablesAlways,
    kPgsql | kStripSelectColumnsOnTruncate | kStripWhereConditionsOnTruncate,
};

// Subqueries nested in where conditions, IN lists and select lists, some left open.
std::string Nested(std::mt19937& rng) {
  static const char* const kOpen[] = {"select a from t where x in (", "select * from t where a = (",
                                      "select (", "SELECT b, c, d, e, f FROM u WHERE y IN ("};
  const int depth = 1 + static_cast<int>(rng() % 8);
  std::string s;
  for (int k = 0; k < depth; k++) s += kOpen[rng() % 4];
  s += rng() % 2 ? "select b from logs where y = 1 and z = 2 and w = 3" : "1";
  const int closed = static_cast<int>(rng() % (depth + 1));
  for (int k = 0; k < closed; k++) s += rng() % 3 ? ")" : ") and v = 7";
  return s;
}

std::string Text(std::mt19937& rng) {
  std::string s;
  const int n = 1 + static_cast<int>(rng() % 24);
  for (int k = 0; k < n; k++) {
    if (k > 0) s += kSeparators[rng() % std::size(kSeparators)];
    if (rng() % 8 == 0) {
      s += Nested(rng);
      continue;
    }
    const char* table = kTables[rng() % std::size(kTables)];
    for (const char* c = kStatements[rng() % std::size(kStatements)]; *c != '\0'; c++) {
      if (*c == '@') s += table;
      else s += *c;
    }
  }
  return s;
}

struct Outcome {
  std::string digest, verb, comments;
  std::vector<Tag> tags;
  bool truncated;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  // The digest's end, which the strip rules change, and the verb.
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "digest of " << o.digest.size() << " bytes ending \""
        << o.digest.substr(o.digest.size() - std::min<size_t>(o.digest.size(), 60)) << "\", verb \"" << o.verb << "\""
        << (o.truncated ? ", truncated" : "");
  }
};

Outcome DigestIn(const std::string& text, SqlDigestFlags flags, bool inFull) {
  internal::matchInFull = inFull;
  std::string buf = text;
  DigestResult r = Digest(std::span<char>(buf), flags);
  internal::matchInFull = false;
  return {std::string(r.digest), r.verb, r.comments, r.tags, r.truncated};
}

TEST(StripExpressions, DigestsAreThoseOfMatchingEveryTextInFull) {
  std::mt19937 rng(20240601);
  for (const Expressions& e : kSets) {
    const Installed settings(e);
    int stripped = 0;
    for (int k = 0; k < 1000; k++) {
      const std::string text = Text(rng);
      const SqlDigestFlags flags = kFlags[rng() % std::size(kFlags)];
      maxQueryLen = rng() % 4 == 0 ? 20 + static_cast<int64_t>(rng() % 400) : 2147483583;
      const Outcome full = DigestIn(text, flags, true);
      ASSERT_EQ(DigestIn(text, flags, false), full)
          << e.name << ", flags " << flags << ", limit " << maxQueryLen << ":\n"
          << text << "\nin full: " << full.digest;
      if (full.digest.find("<c") != std::string::npos || full.digest.find("(...)") != std::string::npos) stripped++;
    }
    EXPECT_GT(stripped, 100) << e.name << ": too few texts had a list stripped to tell";
  }
}

// Texts long enough that a question about an expression without a bound on its reach first asks
// about the literals a match needs (past 1 KiB): a few of the texts above joined into one.
TEST(StripExpressions, LongTextsAreDigestedAsMatchingInFull) {
  std::mt19937 rng(71);
  for (const Expressions& e : kSets) {
    const Installed settings(e);
    for (int k = 0; k < 60; k++) {
      std::string text;
      for (int n = 2 + static_cast<int>(rng() % 10); n > 0; n--) text += Text(rng) + "; ";
      const SqlDigestFlags flags = kFlags[rng() % std::size(kFlags)];
      ASSERT_EQ(DigestIn(text, flags, false), DigestIn(text, flags, true))
          << e.name << ", flags " << flags << ":\n" << text;
    }
  }
}

// One expression serving every setting shares what it learns between the rules.
TEST(StripExpressions, OneExpressionForEverySetting) {
  std::mt19937 rng(7);
  auto re = Re("from t|into t|\\bx=");
  const Installed settings(re, re, re, re, re);
  for (int k = 0; k < 1500; k++) {
    const std::string text = Text(rng);
    const SqlDigestFlags flags = kFlags[rng() % std::size(kFlags)];
    ASSERT_EQ(DigestIn(text, flags, false), DigestIn(text, flags, true)) << flags << ": " << text;
  }
}

// Batches of short statements as a migration or an ORM sends them, against expressions without a
// bound on their reach: the digests are those of matching in full at every size. The 5,000-row
// batches are the heavy part (matching in full reads the digest so far at every statement: some
// 0.6 GB of RE2 for each of the expressions that never or only last match).
struct Batch {
  const char* name;
  std::vector<const char*> statements;  // cycled
  const char* last;
};

const Batch kBatches[] = {
    {"updates", {"update t set a=1 where id=1 and b=2 and c=3"}, "delete from logs where id=1 and b=2 and c=3"},
    {"mixed",
     {"select a, b from u where x = 1 and y = 2 and z = 3", "update u set a = 'x', b = 2 where id = 4 and c = 5",
      "delete from t where id = 1 and b = 2 and c = 3", "select count(*) from logs where d > 7 and e < 9",
      "insert into u (a, b) values (1, 2)"},
     "delete from logs where id=1 and b=2 and c=3 and zz=4"},
};

std::string BatchText(const Batch& b, size_t n) {
  std::string s;
  for (size_t k = 0; k < n; k++) s += std::string(b.statements[k % b.statements.size()]) + ";";
  return s + b.last;
}

TEST(StripExpressions, BatchesOfEverySizeAreDigestedAsMatchingInFull) {
  const char* const patterns[] = {"where .*zz", "\\bfrom\\s+t", "(?s)set.*where", "where .*logs"};
  for (const char* pattern : patterns) {
    auto re = Re(pattern);
    for (const Batch& b : kBatches) {
      for (size_t n : {50, 221, 1000, 5000}) {
        const std::string text = BatchText(b, n);
        for (bool every : {false, true}) {
          if (every && n > 221) continue;  // matching in full at every rule: a slow reference
          const Installed settings(every ? re : nullptr, every ? re : nullptr, re, every ? re : nullptr,
                                   every ? re : nullptr);
          const Outcome full = DigestIn(text, kMysql, true);
          const Outcome ours = DigestIn(text, kMysql, false);
          ASSERT_EQ(ours, full) << pattern << ", " << b.name << " x " << n << (every ? ", every setting" : "")
                                << "\nours ends:    " << ours.digest.substr(ours.digest.size() - 80)
                                << "\nin full ends: " << full.digest.substr(full.digest.size() - 80);
        }
      }
    }
  }
}

// The batch that showed it: 221 updates and a delete of logs, with only the where expression.
TEST(StripExpressions, ALateMatchStripsTheLastStatementOfALongBatch) {
  const Installed settings(nullptr, nullptr, Re("where .*logs"), nullptr, nullptr);
  for (size_t n : {215, 218, 221, 5000}) {
    const Outcome ours = DigestIn(BatchText(kBatches[0], n), kMysql, false);
    EXPECT_TRUE(ours.digest.ends_with(";delete from logs where <conditions>"))
        << n << ": " << ours.digest.substr(ours.digest.size() - 60);
    EXPECT_TRUE(ours.digest.starts_with("update t set a=? where id=? and b=? and c=?;")) << n;
  }
}

// Real SQL joined into batches of about 64 KiB: the statements of the MariaDB test scripts and
// of PostgreSQL's extension scripts, where installed.
TEST(StripExpressions, RealScriptsJoinedIntoBatchesAreDigestedAsMatchingInFull) {
  static const testing::Corpus corpus = testing::LoadCorpus(600'000);
  if (corpus.mysql.empty() && corpus.pgsql.empty()) GTEST_SKIP() << corpus.missing;
  const char* const patterns[] = {"(?i)from\\s+t", "where .*zz", "(?s)set.*where"};
  int batches = 0;
  for (const char* pattern : patterns) {
    auto re = Re(pattern);
    const Installed settings(re, re, re, re, re);
    for (const auto& [statements, flags] : {std::pair{&corpus.mysql, kMysql}, std::pair{&corpus.pgsql, kPgsql}}) {
      std::string text;
      for (size_t k = 0; k < statements->size(); k++) {
        text += (*statements)[k];
        text += ";\n";
        if (text.size() < (64 << 10) && k + 1 < statements->size()) continue;
        const Outcome full = DigestIn(text, flags, true);
        ASSERT_EQ(DigestIn(text, flags, false), full) << pattern << ", batch ending at statement " << k;
        batches++;
        text.clear();
      }
    }
  }
  EXPECT_GT(batches, 6);
}

// Past its budget an expression without a bound on its reach keeps its last answer. The shape that
// spends it: every literal that a match needs occurs ("zz" in the first statement) but no match
// does, so every statement's question searches the digest so far. Its reads grow with the square of
// the statement count: the 1,001 statements of 48 bytes here read some 24 MB, within the budget of
// their 48 KB (4 n + 1 MiB + n²), and past the budget without its square term.
TEST(StripExpressions, UnboundedExpressionKeepsItsLastAnswerPastTheBudget) {
  std::string text = "select zz from t;";
  for (int k = 0; k < 1000; k++) text += "select a from t where x = 1 and y = 2 and z = 3;";
  text += "select a from t where x = 1 and y = 2 and zz = 3";
  const std::string stripped = "select a from t where <conditions>";
  const Installed settings(nullptr, nullptr, Re("where .*zz"), nullptr, nullptr);
  const Outcome full = DigestIn(text, kMysql, true);
  EXPECT_TRUE(full.digest.ends_with(stripped));
  EXPECT_EQ(DigestIn(text, kMysql, false), full);
  const core::Hook<internal::Pos()>::Override none{internal::exactUpTo, [] { return internal::Pos{0}; }};
  const Outcome ours = DigestIn(text, kMysql, false);
  EXPECT_TRUE(ours.digest.ends_with("where x=? and y=? and zz=?")) << ours.digest.substr(ours.digest.size() - 60);
}

// An INSERT ... SELECT whose conditions open a "(" at nearly every byte, with an insert expression
// blind to what follows a match: it is asked about the whole buffer at every "(", and only the
// last one finds a match (the digest then holds the "?" of the 1): the rule ends the digest there.
// Every question searches the whole text, the ones near its end backwards from the end; up to
// 64 KiB the budget has room for all of them.
// The 64 KiB text is two n² digests on one thread: ThreadSanitizer's leg, where it is no thread
// test and takes minutes, stops at 16 KiB; the other legs run every size.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kLargestInsert = 16384;
#else
constexpr size_t kLargestInsert = 65536;
#endif
TEST(StripExpressions, AnInsertWithAParenAtEveryByteIsDigestedAsTheRuleHasItUpTo64KiB) {
  const Installed settings(nullptr, nullptr, nullptr, Re("(?s)into.*\\?"), nullptr);
  const std::string head = "insert into t select a from u where ", tail = " a = 1 and (b)";
  for (size_t size : {size_t{1025}, size_t{4096}, size_t{16384}, size_t{65536}}) {
    if (size > kLargestInsert) break;
    const std::string text = head + std::string(size - head.size() - tail.size(), '(') + tail;
    const Outcome full = DigestIn(text, kMysql, true);
    EXPECT_TRUE(full.digest.ends_with("a=? and (...)")) << size << ": " << ::testing::PrintToString(full);
    EXPECT_EQ(DigestIn(text, kMysql, false), full) << size;
  }
}

// The text that spent the budget before the first match's end was kept: 3,000 statements without
// the literal "zz" before the last one.
TEST(StripExpressions, AMatchThatOnlyTheLastStatementBringsIsSeen) {
  std::string text;
  for (int k = 0; k < 3000; k++) text += "select a from t where x = 1 and y = 2 and z = 3;";
  text += "select a from t where x = 1 and y = 2 and zz = 3";
  const std::string stripped = "select a from t where <conditions>";
  for (const char* pattern : {"zz", "where .*zz"}) {
    const Installed settings(nullptr, nullptr, Re(pattern), nullptr, nullptr);
    const Outcome ours = DigestIn(text, kMysql, false);
    EXPECT_EQ(ours, DigestIn(text, kMysql, true)) << pattern;
    EXPECT_TRUE(ours.digest.ends_with(stripped)) << pattern << ": " << ours.digest.substr(ours.digest.size() - 60);
  }
}

}  // namespace
}  // namespace ks::digest
