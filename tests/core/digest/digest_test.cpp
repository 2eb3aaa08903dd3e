// The digester's documented behaviour: one table of statements with their flags, digests and
// verbs, then tags, collected comments, limits, package settings and the option values.
#include "core/digest/digest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/panic.h"

namespace ks::digest {
namespace {

// One row of the table below: the input, the flags of the call, and the digest and verb expected
// from it. The verb is "" where the digest starts with no plain word, as for a literal or a quoted
// name.
struct Case {
  const char* statement;
  SqlDigestFlags flags;
  const char* digest;
  const char* verb;
};

// Takes the string by non-const reference because the digest is written over the statement and the
// result's digest points into it. The string must outlive the result, and it no longer holds the
// statement afterwards, so a second call needs a fresh copy.
DigestResult DigestOf(std::string& s, SqlDigestFlags flags, std::string_view delimiters = {}) {
  return Digest(std::span<char>(s), flags, delimiters);
}

constexpr SqlDigestFlags M = kMysql, P = kPgsql, C = kCstar;

// Markers replace text only where they don't lengthen the digested form, which explains pairs of
// rows that differ by little. With columns stripped, "a, b" (4 characters) stays, while "aaaa,
// bbbb" (10) gives way to "<columns>" (9). With conditions stripped, "x=? and y=?" (11) stays
// because "<conditions>" has 12, although the source text "x = 1 AND y = 2" has 15. Equal
// neighbouring groups fold down to two: three of "(a=1)" joined by OR leave "(a=?) or (a=?)", but
// a different group between them prevents it.
const Case kCases[] = {
    // Tokens and literals.
    {"SELECT * FROM t WHERE a = 'x' AND b = 42", 0, "select * from t where a=? and b=?", "select"},
    {"SELECT Col1 FROM t1 # c", M, "select col? from t?", "select"},
    {"SELECT `Col1` FROM t1", M, "select `col?` from t?", "select"},
    {"/*!40101 SET NAMES utf8 */", M, "/*!? set names utf? */", ""},
    {"SELECT $$a$$, E'b', $1", P, "select ?, ?, $?", "select"},
    {"SELECT $tag$it's$tag$ FROM t", P, "select ? from t", "select"},
    {"SELECT * FROM t WHERE id = f81d4fae-7dec-11d0-a765-00a0c91e6bf6", C, "select * from t where id=?", "select"},
    {"SELECT  1", 0, "select ?", "select"},
    {"a-- x\nb", 0, "ab", "ab"},
    {"a--1", 0, "a-?", "a"},
    {"1abc", 0, "?", ""},
    {"x = .5", 0, "x=?", "x"},
    {"t.5", 0, "t.?", "t"},
    {"a . b", 0, "a.b", "a"},
    {"0x1F", 0, "?", ""},
    {"0xZZ", 0, "?xzz", ""},
    {"SELECT \"a b\"", M | kAnsiQuotes, "select \"a b\"", "select"},
    {"SELECT \"a b\"", M, "select ?", "select"},
    {"SELECT 'a' \"b\" 'c'", M, "select ?", "select"},
    {"SELECT N'x', _utf8 'y', X'1F', b'01'", M, "select ?, ?, ?, ?", "select"},
    {"SELECT 'it''s', 'a\\'b'", P, "select ?, ?", "select"},
    {"'abc", 0, "?", ""},
    {"x IS TRUE", 0, "x is ?", "x"},
    {"x = NULL", 0, "x=?", "x"},
    {"NULL", 0, "null", "null"},
    {"WHERE istrue", 0, "where is?", "where"},
    {"WHERE a = false", 0, "where a=?", "where"},
    {"UPDATE t SET a = null", C, "update t set a=?", "update"},
    {"a-1", 0, "a-?", "a"},
    {"1 -1", 0, "? -?", ""},
    {"x = -1", 0, "x=?", "x"},
    {"1 - 1", 0, "? - ?", ""},
    {"a >= 1", 0, "a>=?", "a"},
    {"a != b", 0, "a!=b", "a"},
    {"x := 1", 0, "x:=?", "x"},
    {"t1 tab1 a1 user_ab12 utf8 x12", 0, "t? t? a? user_? utf? x?", "t"},
    {"START_REPLICATION 0/16B3748", P, "start_replication ?", "start_replication"},
    {"START_REPLICATION SLOT s1 LOGICAL 0/0", P, "start_replication slot s? logical ?/?", "start_replication"},
    {"SELECT a FROM t // note", C, "select a from t", "select"},
    // Statement frame and verb.
    {"", 0, "", ""},
    {"  SELECT  a FROM t ;", 0, "select a from t", "select"},
    {"/* only */ -- comments\n  ", 0, "", ""},
    {"(SELECT 1) UNION (SELECT 2)", 0, "(select ?) union (select ?)", "select"},
    {"SELECT `a`", M, "select `a`", "select"},
    {"`a`", M, "`a`", ""},
    {"SELECT 1; SELECT 2", 0, "select ?; select ?", "select"},
    // Stripping.
    {"SELECT a, b, c, d, e FROM t WHERE x = 1", kStripSelectColumns, "select <columns> from t where x=?", "select"},
    {"SELECT a, b FROM t", kStripSelectColumns, "select a, b from t", "select"},
    {"SELECT aaaa, bbbb FROM t", kStripSelectColumns, "select <columns> from t", "select"},
    {"UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4", kStripUpdateColumns, "update t set <columns> where id=?", "update"},
    {"SELECT a FROM t WHERE x = 1 AND y = 2 AND z = 3 ORDER BY a", kStripWhereConditionsAlways,
     "select a from t where <conditions> order by a", "select"},
    {"SELECT a FROM t WHERE x = 1 AND y = 2 ORDER BY a", kStripWhereConditionsAlways,
     "select a from t where x=? and y=? order by a", "select"},
    {"SELECT a FROM users JOIN orders ON users.id = orders.uid WHERE x = 1", kStripSelectTablesAlways,
     "select a from <tables: orders, users> where x=?", "select"},
    {"SELECT a FROM (SELECT b FROM t) x JOIN users ON x.b = users.b WHERE x = 1", kStripSelectTablesAlways,
     "select a from <tables: users, ...> where x=?", "select"},
    {"DELETE FROM t WHERE a = 1", kStripSelectTablesAlways, "delete from t where a=?", "delete"},
    {"EXPLAIN SELECT a, b, c, d, e FROM t", kStripSelectColumns, "explain select <columns> from t", "explain"},
    {"WITH q AS (SELECT 1) SELECT a, b, c, d, e FROM q", kStripSelectColumns,
     "with q as (select ?) select a, b, c, d, e from q", "with"},
    {"INSERT INTO t (a, b) VALUES (1, 2)", kStripInsertColumns, "insert into t (...)", "insert"},
    {"INSERT INTO t SET a = 1, b = 2", kStripInsertColumns, "insert into t set <columns>", "insert"},
    {"SELECT a, b, c, d, e FROM t WHERE x = 1 AND y = 2 AND z = 3",
     kStripSelectColumns | kStripWhereConditionsAlways, "select <columns> from t where <conditions>", "select"},
    {"SELECT a, b, c, d, e FROM t WHERE x = 1 AND y = 2 AND z = 3 ORDER BY a",
     kStripSelectColumns | kStripWhereConditionsAlways, "select <columns> from t where <conditions> order by a", "select"},
    {"SELECT a FROM users JOIN orders ON u = o WHERE x = 1 AND y = 2 AND z = 3 ORDER BY a",
     kStripSelectTablesAlways | kStripWhereConditionsAlways,
     "select a from <tables: orders, users> where <conditions> order by a", "select"},
    {"SELECT a, b, c, d, e FROM t; SELECT f, g, h, i, j FROM u", kStripSelectColumns,
     "select <columns> from t; select <columns> from u", "select"},
    {"UPDATE t SET a = 1; SELECT a, b, c, d, e FROM u", kStripSelectColumns,
     "update t set a=?; select a, b, c, d, e from u", "update"},
    {"SELECT 1", kStripSelectColumns, "select", "select"},
    {"SELECT a, b, c, d, e, f", kStripSelectColumns, "select <columns>", "select"},
    // Lists, subqueries and repeated groups.
    {"SELECT * FROM (SELECT a FROM t WHERE b = 1) x", 0, "select * from (select a from t where b=?) x", "select"},
    {"select (select 1)", 0, "select (select ?)", "select"},
    {"SELECT ARRAY[1,2]", P, "select array[?]", "select"},
    {"SELECT ARRAY['a','b']", P, "select array[]", "select"},
    {"WHERE a IN (1, 2, 3)", 0, "where a in (?)", "where"},
    {"WHERE a IN(NULL,'x')", 0, "where a in(?)", "where"},
    {"WHERE a IN (b, c)", 0, "where a in (bc?)", "where"},
    {"WHERE a IN (?)", 0, "where a in (?)", "where"},
    {"WHERE a IN ($1, ($2))", P, "where a in (?)", "where"},
    {"WHERE a IN (SELECT b FROM t)", 0, "where a in (select b from t)", "where"},
    {"in(1)", 0, "in(?)", "in"},
    {"INSERT INTO t VALUES (1,'a'),(2,'b')", 0, "insert into t values (?)", "insert"},
    {"INSERT INTO t VALUES (1), (2) ON DUPLICATE KEY UPDATE a=1", 0,
     "insert into t values (?) on duplicate key update a=?", "insert"},
    {"INSERT INTO t VALUES ()", 0, "insert into t values ()", "insert"},
    {"SELECT a FROM t ORDER BY FIELD(id, 3, 1, 2)", 0, "select a from t order by field(?)", "select"},
    {"(a=1) OR (a=2) OR (a=3)", 0, "(a=?) or (a=?)", "a"},
    {"x IN (1) OR x IN (2) OR x IN (3)", 0, "x in (?) or x in (?)", "x"},
    {"(a=1) OR (b=2) OR (a=3)", 0, "(a=?) or (b=?) or (a=?)", "a"},
    {"f((1),(1),(1))", 0, "f((?),(?))", "f"},
    {"SELECT 1; SELECT 2", kTruncateMultiStmt, "select ?;...", "select"},
    {"SELECT 1;", kTruncateMultiStmt, "select ?", "select"},
    {"SELECT 1 ;  ", kTruncateMultiStmt, "select ?", "select"},
    {"a) b", 0, "a) b", "a"},
};

TEST(Digest, DocumentedStatements) {
  for (const Case& c : kCases) {
    // Each row gets its own writable copy, since the call overwrites its input and the table holds
    // string literals.
    std::string s = c.statement;
    DigestResult r = DigestOf(s, c.flags);
    EXPECT_EQ(r.digest, c.digest) << c.statement << " flags " << std::hex << c.flags;
    EXPECT_EQ(r.verb, c.verb) << c.statement;
    // The digest shares the statement's buffer, so it has no room to grow past the statement's
    // length.
    EXPECT_LE(r.digest.size(), std::string_view(c.statement).size()) << c.statement;
  }
}

TEST(Digest, DigestIsTheFrontOfTheCallersBuffer) {
  std::string s = "SELECT  a FROM t";
  DigestResult r = DigestOf(s, 0);
  // Equal pointers prove that the result is a view of the caller's memory and not a copy; the next
  // check reads the same text back through the string itself.
  EXPECT_EQ(r.digest.data(), s.data());
  EXPECT_EQ(s.substr(0, r.digest.size()), "select a from t");
}

TEST(Digest, MultiStatementTruncationIsMarkedTruncated) {
  std::string s = "SELECT 1; SELECT 2";
  EXPECT_TRUE(DigestOf(s, kTruncateMultiStmt).truncated);
  // A closing ";" with nothing after it starts no second statement, so nothing is cut and the flag
  // stays false.
  std::string t = "SELECT 1;";
  EXPECT_FALSE(DigestOf(t, kTruncateMultiStmt).truncated);
  // A long chain is digested statement after statement, and the tags of all of them are kept.
  std::string chain;
  // The tag values cycle through 0, 1 and 2. Repeats are not merged, so 20000 statements must give
  // 20000 tags, and index 4 holds 4 % 3 = 1. The digest still shows only the first statement.
  for (int k = 0; k < 20000; k++) chain += "SELECT /* n=" + std::to_string(k % 3) + " */ 1;";
  DigestResult r = DigestOf(chain, kTruncateMultiStmt);
  EXPECT_EQ(r.digest, "select ?;...");
  ASSERT_EQ(r.tags.size(), 20000u);
  EXPECT_EQ(r.tags[4], (Tag{"n", "1"}));
}

TEST(Digest, SubqueriesNestedBeyondTheCapAreDigestedAsGroups) {
  // Depths from 10 to 5000 must give the same kind of text. No flag asks for stripping here, so a
  // subquery digested as a plain group can't be told from one digested as a statement.
  for (int levels : {10, 64, 65, 300, 5000}) {
    std::string s = "SELECT ", want = "select ";
    // Input and expected digest grow in the same loop, so their parentheses stay in step at each
    // depth.
    for (int k = 0; k < levels; k++) s += "(SELECT ", want += "(select ";
    s += "1", want += "?";
    for (int k = 0; k < levels; k++) s += ")", want += ")";
    DigestResult r = DigestOf(s, 0);
    EXPECT_EQ(r.digest, want) << levels;
  }
}

// Folding tries only the latest group ends: a repeated group that closes up to 16 groups of its
// own (itself included) still folds, which covers every repetition in the SQL corpora; deep
// nesting and long runs of different groups stay as they are.
TEST(Digest, RepeatedGroupsFoldWithinTheWindow) {
  // Writes n in base 26, lowest digit first, after a leading "n": 1 gives "nb" and 27 gives "nbb".
  // The names are distinct for distinct numbers, and they use letters only because digits in a
  // word would be digested to "?", which would make different groups look alike.
  auto name = [](int n) {
    std::string w = "n";
    for (; n > 0; n /= 26) w += static_cast<char>('a' + n % 26);
    return w;
  };
  // The unit is one outer group around 15 inner ones, 16 group ends in total, which is exactly the
  // widest repetition that still folds. Adding one more inner group would take it out of the
  // window.
  std::string unit = "(" + name(1) + "(1)", want = "(" + name(1) + "(?)";
  for (int k = 2; k <= 15; k++) unit += " and " + name(k) + "(1)", want += " and " + name(k) + "(?)";
  unit += ")", want += ")";
  std::string repeated = unit + " or " + unit + " or " + unit + " or " + unit;
  // Four equal units fold to two, the same result as for short groups.
  EXPECT_EQ(DigestOf(repeated, 0).digest, want + " or " + want);

  // 20000 groups inside each other around a single literal: only the literal changes, and each
  // parenthesis must survive.
  std::string nested(20000, '('), nestedWant(20000, '(');
  nested += "1" + std::string(20000, ')'), nestedWant += "?" + std::string(20000, ')');
  EXPECT_EQ(DigestOf(nested, 0).digest, nestedWant);
  std::string run;
  // Neighbouring groups all differ in name, so there is nothing to fold and the digest equals the
  // input.
  for (int k = 1; k <= 20000; k++) run += "(" + name(k) + ")";
  // Copied before the call, which may rewrite run in place.
  const std::string runWant = run;
  EXPECT_EQ(DigestOf(run, 0).digest, runWant);
}

TEST(Digest, SubqueryTagsFollowTheOuterOnes) {
  std::string s = "SELECT /* a=1 */ x FROM (SELECT /* b=2 */ y FROM t WHERE z IN (SELECT /* c=3 */ 1))";
  DigestResult r = DigestOf(s, 0);
  EXPECT_EQ(r.digest, "select x from (select y from t where z in (select ?))");
  // Tags come out in the order outer statement, subquery, innermost subquery, although the
  // comments sit at three nesting depths.
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  // A bound on the tags keeps the first ones, whichever comment they come from; the digest is the
  // same.
  std::string again = "SELECT /* a=1 */ x FROM (SELECT /* b=2 */ y FROM t WHERE z IN (SELECT /* c=3 */ 1))";
  // The fourth argument bounds the number of tags. With 2, "c" is dropped, the last one found,
  // while the digest is unaffected.
  DigestResult cut = Digest(std::span<char>(again), 0, {}, 2);
  EXPECT_EQ(cut.digest, r.digest);
  EXPECT_EQ(cut.tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
}

// The first delimiter byte parts a name from its value and the second parts one pair from the
// next. Rows with no delimiters of their own split on "=" and space.
struct TagCase {
  const char* statement;
  SqlDigestFlags flags;
  const char* delimiters;
  std::vector<Tag> tags;
};

TEST(Digest, CommentTags) {
  // Names and values are lower-cased and other characters become "_", so "Web-App 2" gives
  // "web_app_2" once the comma is the pair delimiter. Leading dashes are dropped: "--x" gives "x",
  // while "--" leaves nothing and the pair goes. An unclosed comment gives no tags. The word-plus
  // flags also reduce digits: "User42" becomes "user_" as a name, and of "App-Name" only "name"
  // remains. As values, "deadbeef" and "8f3a9c" are dropped, while "abc" and "face_book" are kept.
  const TagCase cases[] = {
      {"/* app=web user=bob */ SELECT 1", 0, "", {{"app", "web"}, {"user", "bob"}}},
      {"/* a==b c=d */ SELECT 1", 0, "", {{"c", "d"}}},
      {"/*x=1*/ SELECT 1", 0, "", {{"x", "1"}}},
      {"/* controller:Users,action:show */ SELECT 1", 0, ":,", {{"controller", "users"}, {"action", "show"}}},
      {"/**/ SELECT 1", 0, "", {}},
      {"/*=a b=c*/ SELECT 1", 0, "", {}},
      {"/* -=x y=z */ SELECT 1", 0, "", {{"y", "z"}}},
      {"/* a=-- b=c */ SELECT 1", 0, "", {{"b", "c"}}},
      {"/* a=Web-App 2 */ SELECT 1", 0, "=,", {{"a", "web_app_2"}}},
      {"/* a=a- b=--x */ SELECT 1", 0, "", {{"a", "a_"}, {"b", "x"}}},
      {"SELECT 1 /* a=b", 0, "", {}},
      {"/* User42=x App-Name=y */ SELECT 1", kTagNamesWordPlus, "", {{"user_", "x"}, {"name", "y"}}},
      {"/* a=users#show b=user123 c=app_v2 d=deadbeef e=8f3a9c f=abc g=host-abc1234 h=face_book */ SELECT 1",
       kTagValuesWordPlus,
       "",
       {{"a", "users_"}, {"b", "user_"}, {"c", "app_v_"}, {"f", "abc"}, {"g", "host_"}, {"h", "face_book"}}},
      {"SELECT * FROM t WHERE a IN (/* k=v */ 1) AND b VALUES (/* m=n */ 2)", 0, "", {{"k", "v"}, {"m", "n"}}},
  };
  for (const TagCase& c : cases) {
    std::string s = c.statement;
    DigestResult r = DigestOf(s, c.flags, c.delimiters);
    EXPECT_EQ(r.tags, c.tags) << c.statement;
  }
  // The unclosed comment that gives no tags must leave no trace in the digest either.
  std::string s = "SELECT 1 /* a=b";
  EXPECT_EQ(DigestOf(s, 0).digest, "select ?");
}

TEST(Digest, IgnoredTagsAreDropped) {
  // ignoredTags is shared by the whole process, so it is cleared again right after the call;
  // otherwise later tests would lose their "user" tags.
  ignoredTags.Add("user");
  std::string s = "/* app=web user=bob */ SELECT 1";
  DigestResult r = DigestOf(s, 0);
  ignoredTags.Clear();
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"app", "web"}}));
}

TEST(Digest, CallsOnDifferentBuffersRunAtOnceWhileIgnoredTagsChange) {
  // Threads count mismatches here and the main thread checks the total once, after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.push_back(core::Spawn([&] {
      for (int k = 0; k < 2000; k++) {
        // A separate string in each round keeps buffers private to one call; ignoredTags is the
        // state the threads share with the loop below.
        std::string s = "/* app=web user=bob */ SELECT a FROM t WHERE b IN (1, 2) AND c = 'x'";
        DigestResult r = Digest(std::span<char>(s), kMysql);
        // Whether "user" is present depends on timing, so its presence is not checked. "app" is
        // never ignored, so the tags can't be empty, and the digest must not depend on the ignored
        // set.
        if (r.digest != "select a from t where b in (?) and c=?" || r.tags.empty()) wrong++;
      }
    }));
  }
  for (int k = 0; k < 2000; k++) {
    ignoredTags.Add("user");
    ignoredTags.Clear();
  }
  // Joining comes before the check so that each count is in, and before wrong goes out of scope,
  // which the threads use by reference.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Digest, CollectedComments) {
  std::string s = "/*a*/ select /*b*/ 1";
  DigestResult r = DigestOf(s, kCollectComments);
  // The bodies are joined by one space inside a single new comment, while the digest keeps neither
  // of them.
  EXPECT_EQ(r.comments, "/* a b */");
  EXPECT_EQ(r.digest, "select ?");
  std::string empty = "/**/ select 1";
  EXPECT_EQ(DigestOf(empty, kCollectComments).comments, "");
  std::string plain = "/*a*/ select 1";
  EXPECT_EQ(DigestOf(plain, 0).comments, "");
  std::string open = "select 1 /* open";
  // An unclosed comment is collected to the end of the input and closed in the result. Its body "
  // open" keeps its own leading space, hence the two spaces.
  EXPECT_EQ(DigestOf(open, kCollectComments).comments, "/*  open */");
}

// Restores the package settings a test changes.
struct SettingsGuard {
  // These initialisers copy the settings at the moment the guard is constructed, so a test must
  // declare it before its first change. ignoredTags is not covered; tests that touch it clear it
  // themselves.
  int64_t query = maxQueryLen, digest = maxDigestLen;
  std::vector<std::string> contains = containsPatterns, prefixes = identifierPrefixes, markers = digestCutMarkers;
  SqlDigestFlags cflags = containsFlags;
  std::shared_ptr<const Regexp> ins = stripInsertRegexp, sel = stripSelectRegexp, tab = stripTablesRegexp,
                                upd = stripUpdateRegexp, whr = stripWhereCondRegexp;
  // Runs on each way out of the test, including the early return of a failed ASSERT, so a failure
  // doesn't spread its settings to the tests after it.
  ~SettingsGuard() {
    maxQueryLen = query, maxDigestLen = digest, containsPatterns = contains, identifierPrefixes = prefixes;
    digestCutMarkers = markers, containsFlags = cflags;
    stripInsertRegexp = ins, stripSelectRegexp = sel, stripTablesRegexp = tab, stripUpdateRegexp = upd;
    stripWhereCondRegexp = whr;
  }
};

TEST(Digest, QueryLengthLimit) {
  SettingsGuard g;
  maxQueryLen = 10;
  std::string s = "SELECT a, b, c FROM table_name WHERE x=1";
  ASSERT_EQ(s.size(), 40u);
  DigestResult r = DigestOf(s, 0);
  EXPECT_TRUE(r.truncated);
  // The first 10 bytes are "SELECT a, "; the comma is kept and the trailing space is not.
  EXPECT_EQ(r.digest, "select a,");
  std::string t = "SELECT a, b, c FROM table_name WHERE x=1";
  // The flag lifts the limit for this call alone, with maxQueryLen still at 10.
  DigestResult u = DigestOf(t, kNoLengthLimits);
  EXPECT_FALSE(u.truncated);
  EXPECT_EQ(u.digest, "select a, b, c from table_name where x=?");
  // A word that crosses the limit is read to its end and dropped with its separator, unless what
  // it writes still fits.
  maxQueryLen = 9;
  std::string w = "SELECT abcdefgh FROM t";
  // The word starts at byte 7 and would end at 15, past the limit of 9, so it goes together with
  // the space before it.
  EXPECT_EQ(DigestOf(w, 0).digest, "select");
  std::string x = "SELECT ab12345678 FROM t";
  // This word also crosses the limit, but it is written as a single "?", which makes the digest 8
  // bytes long and so fits within 9.
  EXPECT_EQ(DigestOf(x, 0).digest, "select ?");
}

TEST(Digest, ListsAndSubqueriesCutByTheQueryLengthLimit) {
  SettingsGuard g;
  maxQueryLen = 24;
  std::string in = "SELECT a WHERE b IN (1, 2, 3, 4, 5)";
  DigestResult r = DigestOf(in, 0);
  // The limit of 24 falls right after "(1, ". The literal is digested, the rest of the list is not
  // read, and no closing parenthesis is made up for it.
  EXPECT_EQ(r.digest, "select a where b in (?");
  EXPECT_TRUE(r.truncated);
  maxQueryLen = 30;
  std::string sub = "SELECT * FROM (SELECT aaaa, bbbb FROM t) x";
  // Byte 30 falls inside "bbbb", which is dropped as a crossing word; the comma before it stays
  // and the subquery is left open.
  EXPECT_EQ(DigestOf(sub, 0).digest, "select * from (select aaaa,");
}

TEST(Digest, StripOnTruncateFollowsTheTruncation) {
  SettingsGuard g;
  // The limit of 60 falls inside the word WHERE, at bytes 56 to 60. It is still written, because
  // the digest has lost the spaces around "=" and ends at 59 with it.
  maxQueryLen = 60;
  const std::string stmt = "SELECT aaaa, bbbb, cccc FROM users JOIN orders ON x = y WHERE a = 1 AND b = 2 AND c = 3";
  std::string s = stmt;
  DigestResult r = DigestOf(s, kStripSelectColumnsOnTruncate);
  EXPECT_TRUE(r.truncated);
  // The select-columns flag shortens the table list too once the statement is truncated: "users
  // join orders on x=y" has 24 characters and its marker 23. The tables flag alone, in the next
  // check, leaves both lists as written.
  EXPECT_EQ(r.digest, "select <columns> from <tables: orders, users> where");
  std::string t = stmt;
  EXPECT_EQ(DigestOf(t, kStripSelectTablesOnTruncate).digest, "select aaaa, bbbb, cccc from users join orders on x=y where");
  std::string u = stmt;
  // Without length limits there is no truncation, so the on-truncate flag has no effect.
  EXPECT_EQ(DigestOf(u, kStripSelectColumnsOnTruncate | kNoLengthLimits).digest,
            "select aaaa, bbbb, cccc from users join orders on x=y where a=? and b=? and c=?");
}

TEST(Digest, DigestLengthLimit) {
  SettingsGuard g;
  maxDigestLen = 8;
  std::string s = "select a from t";
  DigestResult r = DigestOf(s, 0);
  // Here the statement is read in full and the output is cut: "select a" is exactly 8 bytes. This
  // sets truncated just as a cut of the input does.
  EXPECT_EQ(r.digest, "select a");
  EXPECT_TRUE(r.truncated);
  std::string t = "select a from t";
  DigestResult u = DigestOf(t, kNoLengthLimits);
  EXPECT_EQ(u.digest, "select a from t");
  EXPECT_FALSE(u.truncated);
}

TEST(Digest, PackageSettings) {
  SettingsGuard g;
  identifierPrefixes = {"tmp_"};
  std::string a = "SELECT * FROM TMP_abc123 JOIN `tmp_x1`.`y` ON tmp_";
  // The prefix matches in any letter case, and inside backquotes as well. What follows it becomes
  // "?", and a bare "tmp_" with nothing after it is left alone.
  EXPECT_EQ(DigestOf(a, kMysql).digest, "select * from tmp_? join `tmp_?`.`y` on tmp_");
  identifierPrefixes.clear();

  // One matching pattern is enough: "nomatch" is not in the statement, the second pattern is, and
  // containsFlags then applies although the call itself passes 0. The same statement without the
  // comment keeps its columns.
  containsPatterns = {"nomatch", "/* strip */"};
  containsFlags = kStripSelectColumns;
  std::string b = "/* strip */ SELECT a, b, c, d, e FROM t";
  EXPECT_EQ(DigestOf(b, 0).digest, "select <columns> from t");
  std::string c = "SELECT a, b, c, d, e FROM t";
  EXPECT_EQ(DigestOf(c, 0).digest, "select a, b, c, d, e from t");
  containsPatterns.clear();

  digestCutMarkers = {" where ", " from "};
  std::string d = "SELECT a FROM t WHERE b = 1";
  // The cut comes right after the marker, so " from " stays with its trailing space. Being listed
  // first doesn't let " where " win over a marker that stands earlier in the digest.
  EXPECT_EQ(DigestOf(d, 0).digest, "select a from ");
}

TEST(Digest, StripExpressions) {
  SettingsGuard g;
  // The pattern is lower case and has no case option, yet it must match a statement written with
  // "FROM": it is tested against the digest and not the original text.
  auto [re, err] = Regexp::Compile("from t\\b");
  ASSERT_FALSE(err) << err.message();
  stripSelectRegexp = re;
  std::string a = "SELECT a, b, c, d, e FROM t";
  EXPECT_EQ(DigestOf(a, 0).digest, "select <columns> from t");
  std::string b = "SELECT a, b, c, d, e FROM u";
  EXPECT_EQ(DigestOf(b, 0).digest, "select a, b, c, d, e from u");
  // Each expression is cleared before the next block, so that a result can be put down to one
  // expression only.
  stripSelectRegexp = nullptr;

  stripInsertRegexp = Regexp::Compile("into logs").value;
  std::string c = "INSERT INTO logs (a, b) VALUES (1, 2)";
  EXPECT_EQ(DigestOf(c, 0).digest, "insert into logs (...)");
  std::string d = "INSERT INTO t (a, b) VALUES (1, 2)";
  EXPECT_EQ(DigestOf(d, 0).digest, "insert into t (a, b) values (?)");
  stripInsertRegexp = nullptr;

  // "^" stands for the start of the whole call's digest and not of each statement, so in a chain
  // the first statement decides for those after it, as the two chained cases below show.
  stripWhereCondRegexp = Regexp::Compile("^select").value;
  std::string e = "SELECT a FROM t WHERE x = 1 AND y = 2 AND z = 3";
  EXPECT_EQ(DigestOf(e, 0).digest, "select a from t where <conditions>");
  std::string f = "DELETE FROM t WHERE x = 1 AND y = 2 AND z = 3";
  EXPECT_EQ(DigestOf(f, 0).digest, "delete from t where x=? and y=? and z=?");
  // A statement of a call is matched on the digest written so far, the statements before it
  // included.
  std::string m = "DELETE FROM t WHERE x = 1 AND y = 2 AND z = 3; SELECT a FROM t WHERE x = 1 AND y = 2 AND z = 3";
  EXPECT_EQ(DigestOf(m, 0).digest, "delete from t where x=? and y=? and z=?; select a from t where x=? and y=? and z=?");
  std::string h = "SELECT a FROM t WHERE x = 1 AND y = 2 AND z = 3; DELETE FROM t WHERE x = 1 AND y = 2 AND z = 3";
  EXPECT_EQ(DigestOf(h, 0).digest, "select a from t where <conditions>; delete from t where <conditions>");
  // The insert expression is matched at each parenthesis on the buffer as the digest has
  // rewritten it by then: the second statement's "into t" is only lower-case once digested.
  stripInsertRegexp = Regexp::Compile("into t\\b").value;
  std::string k = "INSERT INTO orders (a) VALUES (1); INSERT INTO t (a) VALUES (2)";
  EXPECT_EQ(DigestOf(k, 0).digest, "insert into orders (a) values (?); insert into t (...)");

  // A bad pattern is reported through err, not by an exception.
  EXPECT_EQ(Regexp::Compile("(").err.message(), "error parsing regexp: missing ): (");
}

TEST(Digest, ChainEndsInDotsOnlyWhenALaterStatementHasADigest) {
  SettingsGuard g;
  // Empty statements and ones holding only comments don't count as later statements, so they add
  // no dots. In ";;a" the full marker would make ";...", 4 bytes for a 3-byte statement, so it is
  // shortened to fit.
  struct {
    const char* stmt;
    const char* digest;
  } cases[] = {
      {"SELECT 1; ;  ; SELECT 2", "select ?;..."},
      {"SELECT 1; ; ;", "select ?"},
      {"SELECT 1; -- only a comment", "select ?"},
      {";;;;", ""},
      {";;a", ";.."},
      {"SELECT 1; /* a=b */ ; ; x", "select ?;..."},
  };
  for (const auto& c : cases) {
    std::string s = c.stmt;
    EXPECT_EQ(DigestOf(s, kTruncateMultiStmt).digest, c.digest) << c.stmt;
  }
  // An empty cut marker empties every digest: nothing is marked for the statements after it.
  digestCutMarkers = {""};
  std::string e = "SELECT 1; SELECT 2";
  DigestResult r = DigestOf(e, kTruncateMultiStmt);
  EXPECT_EQ(r.digest, "");
  EXPECT_FALSE(r.truncated);
}

TEST(Digest, CustomDigestAddsTheCqlBit) {
  std::string s = "SELECT * FROM t WHERE id = f81d4fae-7dec-11d0-a765-00a0c91e6bf6 AND x = somenull";
  // The call passes no flags, yet the UUID becomes one "?" and the tail of "somenull" is taken as
  // a literal, so the wrapper must be adding the bit itself.
  DigestResult r = cstar::CustomDigest(std::span<char>(s), 0);
  EXPECT_EQ(r.digest, "select * from t where id=? and x=some?");
}

TEST(SqlDigestFlags, String) {
  EXPECT_EQ(String(0), "");
  // Bits without a name print nothing, so a value made only of such bits looks the same as 0.
  EXPECT_EQ(String(0x3000), "");
  EXPECT_EQ(String(0x10000), "strip_select_tables_ontruncate");
  EXPECT_EQ(String(0x4006), "mysql | pgsql | truncate_multi_stmt");
  // Names follow a fixed order that is not the order of the bits: strip_select_tables_ontruncate
  // is 0x10000 and still comes before truncate_multi_stmt, whose bit is lower. The 19 bits set
  // here give 12 names.
  EXPECT_EQ(String(0x7ffff), "mysql | pgsql | cstar | ansi_quotes | strip_select_columns | "
                             "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns | "
                             "strip_update_columns_ontruncate | strip_select_tables_always | "
                             "strip_select_tables_ontruncate | truncate_multi_stmt");
}

TEST(DelimitersFlag, SetPadsToTwoBytesAndRefusesMore) {
  // Starts with the default pair, "=" between name and value and a space between pairs.
  DelimitersFlag f;
  EXPECT_EQ(f.String(), "= ");
  EXPECT_TRUE(f.Set("==").ok());
  EXPECT_EQ(f.String(), "==");
  EXPECT_EQ(f.Set("a=b").message(), "too many delimiters provided");
  // A refused value changes nothing, so the pair set before it is still in force.
  EXPECT_EQ(f.String(), "==");
  EXPECT_TRUE(f.Set(":").ok());
  EXPECT_EQ(f.String(), ": ");
  EXPECT_TRUE(f.Set("").ok());
  // Padding applies to an empty value too, so the setting stays two bytes long.
  EXPECT_EQ(f.String(), "  ");
}

}  // namespace
}  // namespace ks::digest
