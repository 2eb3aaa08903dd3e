// The request handlers, their pending states and the prepared-statement cache.
#include "proto/cstar/request.h"

#include <gtest/gtest.h>

#include "builder.h"
#include "core/ident/ident.h"
#include "proto/cstar/opcode.h"

namespace ks::cstar {
namespace {

using testing::Body;
using testing::Frame;
using testing::LogCapture;

// Drives the request handlers with hand-built frames and checks what they accept, what state they
// leave and what they log. A handler returns a reqResult whose state, if there is one, later
// receives the server's answer through processResponse together with the connection. As recovers
// the concrete type of that state. PREPARE and EXECUTE meet in the shared statement cache: a
// Prepared answer must have stored an entry before EXECUTE reads its values. The last tests use
// caches of their own to check eviction and sharing.
template <class T>
T* As(const reqResult& r) {
  // Gives null both when there is no state and when the state has another type, so one check
  // covers the two.
  return dynamic_cast<T*>(r.state.get());
}

// Sampling on for the tests that rebuild texts, and the cache empty around each test.
class Requests : public ::testing::Test {
 protected:
  // The cache and the sampling switch are global, so both are set here and put back in the
  // destructor; otherwise entries would leak from one test into the next.
  Requests() {
    prepStmtCache().Clear();
    samplingEnabled = true;
  }
  ~Requests() override {
    prepStmtCache().Clear();
    samplingEnabled = false;
  }

  // PREPARE text and answer it with a Prepared result for id with the given bound types.
  void Prepare(const std::string& text, const std::string& id, std::vector<fieldType> types, std::string ks = "") {
    reqResult r = procPrepare(Frame(0x09, Body().longString(text)));
    // A fatal assertion in a helper returns from the helper alone, and the calling test goes on.
    ASSERT_TRUE(r.accepted);
    // The designated initializers must follow the order in which dtResult declares its fields.
    dtResult res{.db = ks, .prepareID = id, .fields = std::move(types), .kind = resultPrepared};
    EXPECT_EQ(r.state->processResponse(res, conn_), 0);
  }

  CassaConnectionState conn_;
};

TEST_F(Requests, OptionsAndStartup) {
  // The temporary result lives until the end of the statement, so the pointer may be tested here
  // but not kept.
  EXPECT_TRUE(As<dtOptions>(procOptions(Frame(0x05, ""))));
  EXPECT_FALSE(procOptions(Frame(0x05, "x")).accepted);
  LogCapture log;
  reqResult s = procStartup(Frame(0x01, Body().stringMap({{"CQL_VERSION", "3.0.0"}})));
  ASSERT_TRUE(As<dtStartup>(s));
  EXPECT_EQ(s.state->processResponse({}, conn_), 1);
  EXPECT_TRUE(procStartup(Frame(0x01, "\x00")).accepted);  // whatever the read gave
  EXPECT_NE(log.all().find("!!!!! STARTUP stream=1 map[CQL_VERSION:3.0.0] <nil>"), std::string::npos);
  // The second body holds no bytes, so reading the map ends in EOF with nothing in it.
  EXPECT_NE(log.all().find("!!!!! STARTUP stream=1 map[] EOF"), std::string::npos);
}

TEST_F(Requests, QueryKeepsItsTextAndEmptiesTheBody) {
  FramePtr f = Frame(0x07, Body().longString("SELECT * FROM t").shortv(10).byte(0));
  reqResult r = procQuery(f);
  auto* q = As<dtQuery>(r);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text, "SELECT * FROM t");
  // The handler has moved the text into the state and dropped the frame's bytes, although the
  // frame itself stays referenced through req.
  EXPECT_TRUE(f->body.empty());
  EXPECT_EQ(q->req, f);

  LogCapture log;
  // Consistency 10 was accepted above; 11 is out of range.
  EXPECT_FALSE(procQuery(Frame(0x07, Body().longString("SELECT 1").shortv(11))).accepted);
  EXPECT_NE(log.all().find("consistency error invalid payload"), std::string::npos);
  // The length claims 100 bytes where five follow.
  EXPECT_FALSE(procQuery(Frame(0x07, Body().intv(100).raw("short"))).accepted);
}

TEST_F(Requests, QueryAnswers) {
  auto q = std::make_unique<dtQuery>();
  conn_.db = "old";
  // A set-keyspace answer changes the connection, so that later requests see the new keyspace.
  dtResult use{.ts = core::FromUnixNano(5), .db = "new", .kind = resultSetKeyspace};
  EXPECT_EQ(q->processResponse(use, conn_), 0);
  EXPECT_EQ(conn_.db, "new");
  EXPECT_EQ(q->rspTs, core::FromUnixNano(5));
  dtResult rows{.db = "ks", .rowCount = 4, .warnings = 2, .kind = resultRows};
  q->processResponse(rows, conn_);
  EXPECT_EQ(q->db, "ks");
  EXPECT_EQ(q->rowCount, 4u);
  EXPECT_EQ(q->warnings, 2u);
  // The code is kept as hexadecimal text of at least four digits: 0x0100 becomes "0100", and
  // 0x12345 is not shortened.
  q->processResponse(dtError{.code = 0x2200}, conn_);
  EXPECT_EQ(q->errcode, "2200");
  EXPECT_EQ(errorCode(0x0100), "0100");
  EXPECT_EQ(errorCode(0x12345), "12345");
  LogCapture log;
  // An answer of a type that a query does not expect is logged with its type name.
  q->processResponse(dtAuthSuccess{}, conn_);
  EXPECT_NE(log.all().find("!!!! processResponse dtQuery unexpected type cstar.dtAuthSuccess"), std::string::npos);
}

TEST_F(Requests, PrepareDigestsAndFillsTheCache) {
  FramePtr f = Frame(0x09, Body().longString("SELECT a FROM t WHERE k = ?"));
  reqResult r = procPrepare(f);
  auto* p = As<dtPrepare>(r);
  ASSERT_TRUE(p);
  EXPECT_TRUE(f->body.empty());
  EXPECT_EQ(p->text, "SELECT a FROM t WHERE k = ?");
  EXPECT_TRUE(p->validText);
  EXPECT_FALSE(p->digest.empty());
  EXPECT_EQ(p->queryID, ident::IDFromBytes(p->digest));
  EXPECT_EQ(p->verb, "select");

  conn_.db = "conn_ks";
  // The answer names no keyspace, so the entry takes the connection's.
  EXPECT_EQ(p->processResponse(dtResult{.prepareID = "id", .fields = {0x0009}, .kind = resultPrepared}, conn_), 0);
  auto e = prepStmtCache().Get("id");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->db, "conn_ks");
  EXPECT_EQ(e->queryID, p->queryID);
  // partsLen holds the lengths of the text around the markers: 26 bytes come before the question
  // mark and none after it.
  EXPECT_EQ(e->partsLen, (std::vector<size_t>{26, 0}));

  // The text must fill the body exactly and must not be empty.
  EXPECT_FALSE(procPrepare(Frame(0x09, Body().longString("SELECT 1").byte(0))).accepted);
  EXPECT_FALSE(procPrepare(Frame(0x09, Body().longString(""))).accepted);

  // With sampling off the request is still accepted, but its text is not kept and the reason is
  // recorded. The fixture turns sampling on again for the next test.
  samplingEnabled = false;
  reqResult off = procPrepare(Frame(0x09, Body().longString("SELECT 1")));
  ASSERT_TRUE(As<dtPrepare>(off));
  EXPECT_EQ(As<dtPrepare>(off)->text, "");
  EXPECT_FALSE(As<dtPrepare>(off)->validText);
  EXPECT_EQ(As<dtPrepare>(off)->textEmptyReason, "sampling-disabled");
}

TEST_F(Requests, PreparedTextSplitsAtItsMarkers) {
  struct Case {
    const char* text;
    size_t types;
    // Expected lengths between markers: 29 bytes up to the first, the 2 of ", " and the closing
    // parenthesis. Two markers tolerate a third type but not a fourth, and a refused split leaves
    // the list empty.
    std::vector<size_t> parts;
  } cases[] = {
      {"INSERT INTO t (a, b) VALUES (?, ?)", 2, {29, 2, 1}},
      {"INSERT INTO t (a, b) VALUES (?, ?)", 3, {29, 2, 1}},
      {"INSERT INTO t (a, b) VALUES (?, ?)", 4, {}},
      {"SELECT * FROM t", 2, {}},
      {"SELECT * FROM t", 0, {}},
  };
  for (const auto& c : cases) {
    // The same id is used each time, so each case replaces the entry of the one before.
    Prepare(c.text, "x", std::vector<fieldType>(c.types, 0x0009));
    auto e = prepStmtCache().Get("x");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->partsLen, c.parts) << c.text << " " << c.types;
    // Without a split the types are dropped as well, since there are no markers to match them
    // with.
    EXPECT_EQ(e->fields.size(), c.parts.empty() ? 0 : c.types) << c.text;
  }
  // Preparing the same id again keeps the later entry.
  Prepare("SELECT 1", "x", {}, "ks2");
  EXPECT_EQ(prepStmtCache().Get("x")->text, "SELECT 1");
  EXPECT_EQ(prepStmtCache().Get("x")->db, "ks2");
  // Another kind of answer stores nothing.
  reqResult r = procPrepare(Frame(0x09, Body().longString("SELECT 2")));
  LogCapture log;
  r.state->processResponse(dtResult{.prepareID = "y", .kind = resultRows}, conn_);
  r.state->processResponse(dtError{.code = 0x2200}, conn_);
  EXPECT_FALSE(prepStmtCache().Get("y"));
  EXPECT_NE(log.all().find("!!!! dtPrepare processResponse kind=2"), std::string::npos);
  // This line shows the code in decimal: 0x2200 is 8704.
  EXPECT_NE(log.all().find("!!!! dtPrepare processResponse dtError 8704"), std::string::npos);
}

TEST_F(Requests, ExecuteReadsItsValuesWhenTheTextIsKnown) {
  LogCapture log;
  // The body holds the statement id, the consistency, a flags byte whose lowest bit announces
  // values, the value count and the values. An unknown id is accepted, but its values are not
  // read.
  reqResult unknown = procExecute(Frame(0x0A, Body().string("nope").shortv(1).byte(1).shortv(1).value("x")));
  ASSERT_TRUE(As<dtExecute>(unknown));
  EXPECT_TRUE(As<dtExecute>(unknown)->values.empty());
  EXPECT_NE(log.all().find("!!!! procExecute stream=1 prep stmt not found"), std::string::npos);
  // The id claims five bytes and two follow, so the request is refused.
  EXPECT_FALSE(procExecute(Frame(0x0A, Body().shortv(5).raw("ab"))).accepted);

  Prepare("SELECT * FROM t WHERE a = ? AND b = ?", "p1", {0x0009, 0x000D});
  reqResult r = procExecute(Frame(0x0A, Body().string("p1").shortv(1).byte(0x01).shortv(3)
                                             .value(std::string("\0\0\0\x07", 4)).intv(-5).value("abc").raw("tail")));
  auto* e = As<dtExecute>(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->prepareID, "p1");
  // The count comes from the message and not from the two prepared types, and the bytes after the
  // last value are ignored.
  ASSERT_EQ(e->values.size(), 3u);
  EXPECT_EQ(*e->values[0], std::string("\0\0\0\x07", 4));
  EXPECT_FALSE(e->values[1]);  // any negative length is an absent value
  EXPECT_EQ(*e->values[2], "abc");

  // Without the values bit there are none, whatever follows.
  r = procExecute(Frame(0x0A, Body().string("p1").shortv(1).byte(0x00).shortv(1).value("x")));
  // Assigning to r replaced the state that e pointed to, so the new one must be fetched again.
  EXPECT_TRUE(As<dtExecute>(r)->values.empty());
  // A value cut short drops them all.
  r = procExecute(Frame(0x0A, Body().string("p1").shortv(1).byte(0x01).shortv(2).value("ok").intv(10).raw("abc")));
  EXPECT_TRUE(As<dtExecute>(r)->values.empty());
  // Value indexes start at zero: this is the second of two, which claims 10 bytes and has 3.
  EXPECT_NE(log.all().find("!!!! readQueryParameters stream=1 1 val 1/2 ERR:EOF"), std::string::npos);

  conn_.db = "a";
  // The row count is copied whatever the kind of result.
  r.state->processResponse(dtResult{.db = "b", .rowCount = 3, .kind = resultSetKeyspace}, conn_);
  EXPECT_EQ(conn_.db, "b");
  EXPECT_EQ(As<dtExecute>(r)->rowCount, 3u);
}

TEST_F(Requests, BatchReadsEveryStatement) {
  Body good;
  // The layout is the batch type, the statement count, the statements, the consistency and the
  // flags. Kind 0 carries a text and kind 1 a prepared id, each followed by its own values. Flag
  // 0x10 adds a serial consistency and 0x20 a timestamp, in that order.
  good.byte(1).shortv(3)
      .byte(0).longString("INSERT INTO t (a) VALUES (1)").shortv(0)
      .byte(1).string("pid").shortv(2).value("v1").intv(-1)
      .byte(0).longString("UPDATE t SET a = 2").shortv(1).intv(-2)
      .shortv(4).byte(0x30).shortv(9).longv(1234);
  FramePtr f = Frame(0x0D, good);
  reqResult r = procBatch(f);
  auto* b = As<dtBatch>(r);
  ASSERT_TRUE(b);
  // Texts and prepared ids go into separate lists, so their order relative to each other is not
  // kept.
  EXPECT_EQ(b->queries, (std::vector<std::string>{"INSERT INTO t (a) VALUES (1)", "UPDATE t SET a = 2"}));
  EXPECT_EQ(b->prepareIDs, (std::vector<std::string>{"pid"}));
  f->body.assign(f->body.size(), 'z');  // the state owns its texts
  EXPECT_EQ(b->queries[1], "UPDATE t SET a = 2");

  LogCapture log;
  std::string extra = Body(good).raw("xyz");
  // Trailing bytes are logged in decimal but do not cause a refusal, unlike in PREPARE.
  EXPECT_TRUE(procBatch(Frame(0x0D, extra)).accepted);
  EXPECT_NE(log.all().find("!!!! procBatch stream=1 nQueries=3 flags=30 extra bytes: [120 121 122]"), std::string::npos);

  struct Case {
    std::string body;
    // The log text after the common prefix. Statements are numbered from one and values from zero.
    // A value length of -5 is refused here, although EXECUTE takes it as absent; -1 and -2 pass in
    // both the good batch and its copy.
    const char* line;
  } bad[] = {
      {Body().byte(3).shortv(1), "batchType=3 ERR:invalid payload"},
      {Body().byte(0).shortv(0), "nQueries=0 ERR:invalid payload"},
      {Body().byte(0).shortv(65535), "nQueries=65535 ERR:invalid payload"},
      {Body().byte(0).shortv(1).byte(2), "query 1/1 kind=2 ERR:invalid payload"},
      {Body().byte(0).shortv(1).byte(1).string(""), "query 1/1 kind=1 prep ERR:invalid payload"},
      {Body().byte(0).shortv(1).byte(0).intv(50), "query 1/1 kind=0 query ERR:EOF"},
      {Body().byte(0).shortv(1).byte(0).longString("q").shortv(65535), "query 1/1 kind=0 nValues ERR:invalid payload"},
      {Body().byte(0).shortv(1).byte(0).longString("q").shortv(1).intv(-5), "query 1/1 kind=0 value 0/1 ERR:invalid payload"},
      {Body().byte(0).shortv(1).byte(0).longString("q").shortv(0).shortv(11), "consistency ERR:invalid payload"},
      {Body().byte(0).shortv(1).byte(0).longString("q").shortv(0).shortv(1), "flags ERR:EOF"},
      {Body().byte(0).shortv(1).byte(0).longString("q").shortv(0).shortv(1).byte(0x10), "serialConsistency ERR:EOF"},
      {Body().byte(0).shortv(1).byte(0).longString("q").shortv(0).shortv(1).byte(0x20).intv(1), "timestamp ERR:EOF"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(procBatch(Frame(0x0D, c.body)).accepted) << c.line;
    // The log gathers the lines of all cases, which works because each expected text is different.
    EXPECT_NE(log.all().find(std::string("!!!! procBatch stream=1 ") + c.line), std::string::npos) << c.line;
  }
  r.state->processResponse(dtError{.code = 0x1000}, conn_);
  EXPECT_EQ(b->errcode, "1000");
}

TEST_F(Requests, AuthResponseTakesTheUserAndNeverLogsThePassword) {
  struct Case {
    // Tokens contain NUL bytes, so they are built with explicit lengths. The layout is NUL, user,
    // NUL, password. The literal "\x01" is kept apart from "alice" because the a would otherwise
    // become part of the hex escape.
    std::string token;
    const char* user;  // nullptr: no user
  } cases[] = {
      {std::string("\0alice\0s3cret", 13), "alice"},
      {std::string("\x01" "alice\0s3cret", 13), nullptr},
      {std::string("\0a", 2), nullptr},
      {std::string("\0\0s3cret", 8), nullptr},
      {std::string("\0alice", 6), nullptr},
  };
  LogCapture log;
  for (const auto& c : cases) {
    reqResult r = procAuthResponse(Frame(0x0F, Body().longString(c.token)));
    // A token that yields no user is still accepted; the result just has no state.
    EXPECT_TRUE(r.accepted);
    auto* a = As<dtAuthResponse>(r);
    if (!c.user) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->user, c.user);
  }
  EXPECT_FALSE(As<dtAuthResponse>(procAuthResponse(Frame(0x0F, Body().intv(-1)))));
  // One byte after the token is enough to lose the user.
  EXPECT_FALSE(As<dtAuthResponse>(procAuthResponse(Frame(0x0F, Body().longString(std::string("\0u\0p", 4)).byte(0)))));
  EXPECT_EQ(log.all().find("s3cret"), std::string::npos);
  EXPECT_NE(log.all().find("!!!!! procAuthResponse stream=1 user=[alice]"), std::string::npos);

  reqResult r = procAuthResponse(Frame(0x0F, Body().longString(std::string("\0bob\0pw", 7))));
  conn_.user = "before";
  // The user is taken over on success alone; a failed login leaves the earlier name in place.
  EXPECT_EQ(r.state->processResponse(dtError{.code = 0x0100}, conn_), 1);
  EXPECT_EQ(conn_.user, "before");
  EXPECT_EQ(r.state->processResponse(dtAuthSuccess{}, conn_), 1);
  EXPECT_EQ(conn_.user, "bob");
}

TEST(PrepStmtCache, DropsTheLeastRecentlyUsedEntry) {
  PrepStmtCache c(3);
  for (const char* id : {"a", "b", "c"}) c.Put(id, prepStmt{.verb = id});
  // A look-up refreshes the entry, so b is now the oldest and gives way to d.
  EXPECT_TRUE(c.Get("a"));  // a is now the most recent
  c.Put("d", {});
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_FALSE(c.Get("b"));
  EXPECT_TRUE(c.Get("a") && c.Get("c") && c.Get("d"));
  // Replacing an existing id needs no room, so nothing is evicted.
  c.Put("c", prepStmt{.verb = "c2"});
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_EQ(c.Get("c")->verb, "c2");

  PrepStmtCache big;
  for (int i = 0; i < 10050; i++) big.Put(std::to_string(i), {});
  EXPECT_EQ(big.Size(), kPrepStmtCacheCap);
  EXPECT_FALSE(big.Get("0"));
  EXPECT_TRUE(big.Get("10049"));
}

// A look-up shares the entry instead of copying it, and a holder's entry outlives its replacement.
TEST(PrepStmtCache, ReadersShareTheEntry) {
  PrepStmtCache c;
  c.Put("a", prepStmt{.text = std::string(4 << 20, 't'), .validText = true});
  std::shared_ptr<const prepStmt> first = c.Get("a"), second = c.Get("a");
  ASSERT_TRUE(first);
  // Equal addresses prove that the 4 MiB text was not copied.
  EXPECT_EQ(first.get(), second.get());
  c.Put("a", prepStmt{.text = "SELECT 1", .validText = true});
  // Put swaps in a new entry and leaves the old one untouched, so the first holder still reads its
  // full text.
  EXPECT_EQ(first->text.size(), size_t{4} << 20);
  EXPECT_EQ(c.Get("a")->text, "SELECT 1");
}

// Huge texts fill the byte budget long before the count: the oldest entries go, the count of
// evictions says so, and an entry larger than the whole budget is not kept at all.
TEST(PrepStmtCache, KeepsToItsByteBudget) {
  PrepStmtCache c(kPrepStmtCacheCap, 1 << 20);
  const std::string text(20 << 10, 's');
  for (int i = 0; i < 200; i++) c.Put("id" + std::to_string(i), prepStmt{.text = text, .validText = true});
  // 1 MiB holds at most 51 texts of 20 KiB. The lower bound of 40 leaves room for what else an
  // entry may be charged for.
  EXPECT_LE(c.Bytes(), size_t{1} << 20);
  EXPECT_GT(c.Size(), 40u);
  EXPECT_EQ(c.Evicted(), 200u - c.Size());
  EXPECT_FALSE(c.Get("id0"));
  EXPECT_EQ(c.Get("id199")->text, text);

  // An entry that can never fit must not push out the others first, so id199 has to survive.
  c.Put("huge", prepStmt{.text = std::string(2 << 20, 'h')});
  EXPECT_FALSE(c.Get("huge"));
  EXPECT_TRUE(c.Get("id199"));
  c.Clear();
  EXPECT_EQ(c.Bytes(), 0u);
}

}  // namespace
}  // namespace ks::cstar
