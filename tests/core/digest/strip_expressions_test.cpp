// The strip expressions over texts of many statements and nested subqueries: the digester asks
// each expression only about what changed since it last asked, and its digests must be the ones
// that matching every text in full gives, as the rules are written. Past its search budget an
// expression without a bound on its reach keeps its last answer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// A long text of statements: an expression whose matches have a bounded length gives the same
// digests as matching in full for every statement; one without a bound ("where .*zz") keeps its
// last answer once its searches have read 4 times the text and 1 MiB, so a match that only the
// last statement brings is not seen.
TEST(StripExpressions, UnboundedExpressionKeepsItsLastAnswerPastTheBudget) {
  std::string text;
  for (int k = 0; k < 3000; k++) text += "select a from t where x = 1 and y = 2 and z = 3;";
  text += "select a from t where x = 1 and y = 2 and zz = 3";
  const std::string stripped = "select a from t where <conditions>";
  {
    const Installed settings(nullptr, nullptr, Re("zz"), nullptr, nullptr);
    const Outcome ours = DigestIn(text, kMysql, false);
    EXPECT_EQ(ours, DigestIn(text, kMysql, true));
    EXPECT_TRUE(ours.digest.ends_with(stripped)) << ours.digest.substr(ours.digest.size() - 60);
  }
  const Installed settings(nullptr, nullptr, Re("where .*zz"), nullptr, nullptr);
  EXPECT_TRUE(DigestIn(text, kMysql, true).digest.ends_with(stripped));
  const Outcome ours = DigestIn(text, kMysql, false);
  EXPECT_TRUE(ours.digest.ends_with("where x=? and y=? and zz=?")) << ours.digest.substr(ours.digest.size() - 60);
}

}  // namespace
}  // namespace ks::digest
