// Metamorphic tests over real SQL: statements that differ only in their literal values, their
// whitespace or the case of their words have one digest, and no digest is longer than its
// statement.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "core/digest/digest.h"
#include "corpus.h"

namespace ks::digest {
namespace {

std::string DigestText(std::string s, SqlDigestFlags flags) {
  std::string copy = s;
  DigestResult r = Digest(std::span<char>(copy), flags);
  EXPECT_LE(r.digest.size(), s.size()) << s;
  return std::string(r.digest);
}

// Digits 1 to 8 rotate among themselves everywhere (0 and 9 stay, so that "0x" prefixes and the
// "10000" to "89999" range of version comments keep their meaning); in statements whose quotes
// pair plainly (no comments, other quotes, escapes or dollar quotes), the letters inside
// single-quoted literals rotate too.
std::string SwapLiterals(const std::string& s) {
  const bool plain = s.find_first_of("\"`\\$#") == std::string::npos && s.find("--") == std::string::npos &&
                     s.find("/*") == std::string::npos && s.find("//") == std::string::npos;
  std::string out = s;
  bool inString = false;
  for (char& c : out) {
    if (c == '\'') inString = !inString;
    if (c >= '1' && c <= '8') c = static_cast<char>('1' + (c - '1' + 1) % 8);
    else if (plain && inString && c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 7) % 26);
    else if (plain && inString && c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 7) % 26);
  }
  return out;
}

// Every whitespace run grows by " \t"; a run with a line feed keeps it (it ends "--" comments).
std::string RespaceOrEmpty(const std::string& s) {
  if (s.find_first_of("\"`") != std::string::npos) return "";  // quoted identifiers keep their spaces
  std::string out;
  for (size_t k = 0; k < s.size(); k++) {
    out += s[k];
    const bool space = static_cast<unsigned char>(s[k]) <= 0x20;
    const bool runEnds = k + 1 == s.size() || static_cast<unsigned char>(s[k + 1]) > 0x20;
    if (space && runEnds) out += " \t";
  }
  return out;
}

// Letters change case, except right after a "0" (a hex or binary prefix is lower case only) and
// inside IN lists, whose names the digest keeps as written.
std::string Recase(const std::string& s, bool upper) {
  std::string out = s;
  int inList = 0;
  for (size_t k = 0; k < out.size(); k++) {
    if (inList > 0) {
      inList += out[k] == '(' ? 1 : out[k] == ')' ? -1 : 0;
      continue;
    }
    if (k + 2 < out.size() && (out[k] | 0x20) == 'i' && (out[k + 1] | 0x20) == 'n' &&
        (k == 0 || !std::isalnum(static_cast<unsigned char>(out[k - 1])))) {
      size_t p = k + 2;
      while (p < out.size() && static_cast<unsigned char>(out[p]) <= 0x20) p++;
      if (p < out.size() && out[p] == '(') inList = 1, k = p;
      if (inList) continue;
    }
    if (k > 0 && out[k - 1] == '0') continue;
    char& c = out[k];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

struct Relation {
  const char* name;
  std::function<std::string(const std::string&)> transform;
  SqlDigestFlags cleared;  // flags whose effect depends on the statement's length
};

// The INSERT markers "...)" and " <columns>" are written only where they fit within the
// statement's length, so added whitespace can make room for them.
const Relation kRelations[] = {
    {"literal values", SwapLiterals, 0},
    {"whitespace", RespaceOrEmpty, kStripInsertColumns},
    {"upper case", [](const std::string& s) { return Recase(s, true); }, 0},
    {"lower case", [](const std::string& s) { return Recase(s, false); }, 0},
};

void CheckRelations(const std::vector<std::string>& statements, const std::vector<SqlDigestFlags>& flagSets) {
  for (SqlDigestFlags callFlags : flagSets) {
    for (const Relation& rel : kRelations) {
      const SqlDigestFlags flags = callFlags & ~rel.cleared;
      size_t checked = 0, failed = 0;
      for (const std::string& s : statements) {
        std::string t = rel.transform(s);
        if (t.empty() || t == s) continue;
        checked++;
        std::string a = DigestText(s, flags), b = DigestText(t, flags);
        if (a != b && ++failed <= 3) {
          ADD_FAILURE() << rel.name << ", flags 0x" << std::hex << flags << ":\n  " << s << "\n  " << t
                        << "\ngive\n  " << a << "\n  " << b;
        }
      }
      EXPECT_EQ(failed, 0u) << rel.name << " flags 0x" << std::hex << flags;
      EXPECT_GT(checked, statements.size() / 20) << rel.name << ": too few statements changed";
    }
  }
}

const testing::Corpus& TestCorpus() {
  static const testing::Corpus c = testing::LoadCorpus(3'000'000);
  return c;
}

TEST(DigestCorpus, MariadbStatementsKeepTheirDigest) {
  const testing::Corpus& c = TestCorpus();
  if (c.mysql.empty()) GTEST_SKIP() << c.missing;
  CheckRelations(c.mysql, {0, kMysql, kMysql | kAnsiQuotes, kMysql | 0x2a0,
                           kMysql | kStripSelectColumns | kStripSelectTablesAlways | kStripWhereConditionsAlways |
                               kStripUpdateColumns | kTruncateMultiStmt | kCollectComments});
}

TEST(DigestCorpus, PostgresqlStatementsKeepTheirDigest) {
  const testing::Corpus& c = TestCorpus();
  if (c.pgsql.empty()) GTEST_SKIP() << c.missing;
  CheckRelations(c.pgsql, {kPgsql, kPgsql | kAnsiQuotes, kCstar,
                           kPgsql | 0x2a0 | kStripSelectTablesAlways | kStripWhereConditionsAlways});
}

TEST(DigestCorpus, SplitStatementsFollowsTheDelimiter) {
  auto s = testing::SplitStatements("--echo hi\nSELECT 1;\n# note\ndelimiter //;\nCREATE p() BEGIN x; END//\n"
                                    "DELIMITER ;//\nSELECT\n 2 ;\n");
  EXPECT_EQ(s, (std::vector<std::string>{"SELECT 1", "CREATE p() BEGIN x; END", "SELECT\n 2 "}));
}

}  // namespace
}  // namespace ks::digest
