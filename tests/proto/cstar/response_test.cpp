// The response handlers: errors, results with their metadata, authentication answers.
#include "proto/cstar/response.h"

#include <gtest/gtest.h>

#include "builder.h"

namespace ks::cstar {
namespace {

using testing::Body;
using testing::Frame;
using testing::LogCapture;

// Feeds hand-built response bodies to the handlers and checks the decoded value and the log lines.
// Result wraps procResult for one frame on stream 7 and turns a refused body into nullopt, so the
// tests read as accepted or not. Results begin with a kind, and rows and prepared statements go on
// with column metadata whose types are read by readRowValueTypeOption, which is also tested alone.
// The authenticator test works on a shared set of known names and therefore resets it before and
// after.
std::optional<dtResult> Result(std::string body, uint8_t version = 4) {
  auto f = Frame(0x08, std::move(body), 7, version);
  // A number that no body contains, so a test can tell that the warnings came from the frame.
  f->warnings = 3;
  responseValue v = procResult(*f);
  if (auto* r = std::get_if<dtResult>(&v)) return *r;
  return std::nullopt;
}

TEST(Result, Kinds) {
  LogCapture log;
  // Kinds 1 to 5 are known, and the values on either side are refused. For kinds 1 and 5 the rest
  // of the body is not parsed.
  EXPECT_FALSE(Result(Body().intv(0)));
  EXPECT_FALSE(Result(Body().intv(6)));
  EXPECT_NE(log.all().find("!!!!! procResult stream=7 6 ERR:invalid payload"), std::string::npos);
  auto v = Result(Body().intv(1).raw("ignored"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, resultVoid);
  EXPECT_EQ(v->warnings, 3u);
  EXPECT_TRUE(Result(Body().intv(5).raw("schema change")));
}

TEST(Result, Rows) {
  // No metadata: column count 3, row count 2.
  auto r = Result(Body().intv(2).intv(0x04).intv(3).intv(2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rowCount, 2u);
  // Without column specs there is no keyspace to report.
  EXPECT_EQ(r->db, "");
  // A global table spec names the keyspace.
  r = Result(Body().intv(2).intv(0x01).intv(1).string("ks1").string("t").string("c").shortv(0x0009).intv(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->db, "ks1");
  EXPECT_EQ(r->rowCount, 5u);
  // Per-column specs are read and not kept; a paging state is skipped.
  r = Result(Body().intv(2).intv(0x02).intv(2).intv(3).raw("pgs")
                 .string("ks").string("t").string("a").shortv(0x000D)
                 .string("ks").string("t").string("b").shortv(0x0020).shortv(0x0021).shortv(0x000D).shortv(0x0009)
                 .intv(9));
  ASSERT_TRUE(r);
  // With flag 0x02 alone each column names its own keyspace, and none of them is taken for the
  // result.
  EXPECT_EQ(r->db, "");
  EXPECT_EQ(r->rowCount, 9u);
  LogCapture log;
  // Zero columns is refused although no read failed, which is why the log shows a nil error.
  EXPECT_FALSE(Result(Body().intv(2).intv(0).intv(0).intv(1)));  // no columns
  EXPECT_FALSE(Result(Body().intv(2).intv(8).intv(1)));          // unknown flags
  // A row count is read as signed, so -1 is refused and not taken as a huge number.
  EXPECT_FALSE(Result(Body().intv(2).intv(0x04).intv(1).intv(-1)));
  EXPECT_FALSE(Result(Body().intv(2).intv(0x02).intv(1).intv(100).raw("short")));
  EXPECT_NE(log.all().find("!!!!! readMetadata stream=7 ROWS 0 0 ERR:<nil>"), std::string::npos);
  EXPECT_NE(log.all().find("hasMorePages ERR:EOF"), std::string::npos);
  EXPECT_NE(log.all().find("!!!!! procResultRows stream=7 ROWS rowsCount=-1"), std::string::npos);
}

TEST(Result, SetKeyspace) {
  auto r = Result(Body().intv(3).string("shop"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, resultSetKeyspace);
  EXPECT_EQ(r->db, "shop");
  // The name must end the body; one more byte refuses it.
  EXPECT_FALSE(Result(Body().intv(3).string("shop").byte(0)));
}

// The body is the statement id, the flags, the column count, the key indexes (a count and 16-bit
// positions) and the specs. Version 3 has no key indexes, so it reads 00 00 as an empty keyspace,
// 00 01 00 as a one-byte table name, 00 00 as an empty column name, and then 02 6b, the end of one
// length and the letter k, as a type.
TEST(Result, Prepared) {
  // Version 4: the partition-key indexes come before the columns.
  auto r = Result(Body().intv(4).string("id1").intv(0x01).intv(2).intv(1).shortv(0).string("ks").string("t")
                      .string("a").shortv(0x0009).string("b").shortv(0x000D));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->prepareID, "id1");
  EXPECT_EQ(r->db, "ks");
  EXPECT_EQ(r->fields, (std::vector<fieldType>{0x0009, 0x000D}));
  // Version 3 reads the same bytes as the start of the column specs, and here fails.
  EXPECT_FALSE(Result(Body().intv(4).string("id1").intv(0x01).intv(2).intv(1).shortv(0).string("ks").string("t")
                          .string("a").shortv(0x0009).string("b").shortv(0x000D),
                      3));
  // A statement without bound values has no columns, which is valid here but not for rows.
  auto none = Result(Body().intv(4).string("id2").intv(0).intv(0).intv(0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->fields.empty());
  // An empty id is refused, as the cache could not find the statement by it.
  EXPECT_FALSE(Result(Body().intv(4).string("").intv(0).intv(0).intv(0)));
}

TEST(TypeOption, NestingAndRefusals) {
  // list<map<text, int>>: 2 + 2 + 2 + 2 bytes.
  TypeOption t = readRowValueTypeOption(Body().shortv(0x20).shortv(0x21).shortv(0x0D).shortv(0x09).str());
  EXPECT_TRUE(t.err.ok());
  // Only the outermost type is returned; used tells the caller where the next column starts.
  EXPECT_EQ(t.id, 0x20);
  EXPECT_EQ(t.used, 8u);
  t = readRowValueTypeOption(Body().shortv(0).string("my.Class").str());
  // 2 bytes of id, 2 of length and 8 of class name.
  EXPECT_EQ(t.used, 12u);
  t = readRowValueTypeOption(Body().shortv(0x31).shortv(2).shortv(0x09).shortv(0x22).shortv(0x0C).str());
  EXPECT_EQ(t.id, 0x31);
  // A tuple has an id, a member count and then its members: 2 + 2 + 3 * 2 = 10.
  EXPECT_EQ(t.used, 10u);
  // The type id in the message is hexadecimal.
  EXPECT_EQ(readRowValueTypeOption(Body().shortv(0x0A).str()).err.message(), "unsupported colType a");
  EXPECT_EQ(readRowValueTypeOption(Body().shortv(0x30).str()).err.message(), "unsupported colType 30");
  EXPECT_EQ(readRowValueTypeOption(Body().shortv(0x20).str()).err.message(), "EOF");
  // A tuple claiming 65535 members fails at the first missing one.
  EXPECT_EQ(readRowValueTypeOption(Body().shortv(0x31).shortv(65535).shortv(9).str()).err.message(), "EOF");
  // Nesting: 32 levels are read, 33 are refused.
  auto nested = [](int lists) {
    Body b;
    // Each list is one level and the closing int is another, so nested(31) has 32 levels.
    for (int i = 0; i < lists; i++) b.shortv(0x20);
    return b.shortv(0x09).str();
  };
  EXPECT_TRUE(readRowValueTypeOption(nested(31)).err.ok());
  EXPECT_EQ(readRowValueTypeOption(nested(32)).err.message(), "type nesting too deep");
  EXPECT_FALSE(readRowValueTypeOption(std::string(200000, '\x20')).err.ok());

  LogCapture log;
  EXPECT_FALSE(Result(Body().intv(2).intv(1).intv(1).string("k").string("t").string("c").shortv(0x30)));
  // A column type that cannot be read refuses the whole result; type0 is the index of the column.
  EXPECT_NE(log.all().find("!!!!! readMetadata stream=7 ROWS 1 1 type0 ERR:unsupported colType 30"), std::string::npos);
}

TEST(Error, CodesAndShortBodies) {
  auto f = Frame(0x00, Body().intv(0x2200).string("bad query").raw("tail"));
  responseValue v = procError(*f);
  ASSERT_TRUE(std::holds_alternative<dtError>(v));
  EXPECT_EQ(std::get<dtError>(v).code, 0x2200u);
  EXPECT_EQ(std::get<dtError>(v).ts, f->ts);
  LogCapture log;
  // A negative code is refused even though the message after it is complete.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(procError(*Frame(0x00, Body().intv(-1).string("x")))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(procError(*Frame(0x00, Body().intv(1).shortv(10).raw("abc")))));
  // After the code the message needs 2 + 10 = 12 bytes, and 2 + 3 = 5 are left.
  EXPECT_NE(log.all().find("!!!!! procError 1 1 12/5 ERR:EOF"), std::string::npos);
}

TEST(Auth, NewAuthenticatorsAreReportedOnceAndTheSetIsCapped) {
  // The set outlives a single test, so names seen earlier would change the counts below.
  resetKnownAuthenticators();
  LogCapture log;
  log::SetLevel(log::kInfo);
  procAuthenticate(*Frame(0x03, Body().string("org.apache.cassandra.auth.PasswordAuthenticator")));
  procAuthenticate(*Frame(0x03, Body().string("com.example.Auth")));
  procAuthenticate(*Frame(0x03, Body().string("com.example.Auth")));
  std::string all = log.all();
  // The stock password authenticator is expected and is not reported.
  EXPECT_EQ(all.find("class=[org.apache"), std::string::npos);
  size_t first = all.find("class=[com.example.Auth]");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(all.find("class=[com.example.Auth]", first + 1), std::string::npos);

  // The class and the bytes after it are the server's: a line feed cannot start a forged line,
  // and neither can make the line long.
  procAuthenticate(*Frame(0x03, Body().string("evil\n2024/01/01 00:00:00 forged" + std::string(5000, 'x')).raw(std::string(5000, '\7'))));
  all = log.all();
  size_t evil = all.find("class=[evil\\n2024/01/01 00:00:00 forged");
  ASSERT_NE(evil, std::string::npos) << all;
  std::string line = all.substr(evil, all.find('\n', evil) - evil);
  EXPECT_LT(line.size(), 300u) << line;
  EXPECT_NE(line.find("xx..] extra [7 7 "), std::string::npos) << line;
  EXPECT_NE(line.find(" ...] (5000 bytes)"), std::string::npos) << line;

  int reported = 0;
  // newAuthenticator returns true for a name that is new while there is room, so the sum counts
  // the names added.
  for (int i = 0; i < 1000; i++) reported += newAuthenticator("class" + std::to_string(i));
  EXPECT_EQ(reported, static_cast<int>(kMaxKnownAuthenticators) - 3);  // three classes were known
  EXPECT_FALSE(newAuthenticator("class999"));  // neither remembered nor reported once full
  EXPECT_FALSE(newAuthenticator("class1"));
  resetKnownAuthenticators();
}

TEST(Auth, TokensAreLoggedByLengthOnly) {
  LogCapture log;
  EXPECT_TRUE(std::holds_alternative<dtAuthSuccess>(procAuthSuccess(*Frame(0x10, "secret-token"))));
  procAuthChallenge(*Frame(0x0E, "challenge!"));
  EXPECT_EQ(log.all().find("secret"), std::string::npos);
  EXPECT_EQ(log.all().find("challenge!"), std::string::npos);
  // "secret-token" has 12 characters, and the log gives that number instead of the text.
  EXPECT_NE(log.all().find("token len=12"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(procReady(*Frame(0x02, ""))));
  EXPECT_NE(log.all().find("!!!!! procReady stream=1"), std::string::npos);
}

}  // namespace
}  // namespace ks::cstar
