// Query events end to end: frames built field by field go through the connection's request and
// response steps, and the events queued on the connection are read through the event interface.
#include "proto/cstar/event.h"

#include <gtest/gtest.h>

#include "builder.h"
#include "core/ident/ident.h"
#include "proto/cstar/connection.h"
#include "proto/cstar/request.h"

namespace ks::cstar {
namespace {

using namespace std::chrono_literals;
using testing::Body;

const core::Time kT0 = core::FromUnixNano(1'500'000'000'000'000'000);

using testing::Prepared;

// Rows with a global table spec naming ks, one int column, n rows.
std::string Rows(const std::string& ks, int32_t n) {
  return Body().intv(2).intv(0x01).intv(1).string(ks).string("t").string("c").shortv(0x0009).intv(n);
}
std::string Query(const std::string& text) { return Body().longString(text).shortv(1).byte(0); }
// An EXECUTE of id with the given values (absent: null).
std::string Execute(const std::string& id, const std::vector<std::optional<std::string>>& values) {
  Body b;
  b.string(id).shortv(1).byte(0x01).shortv(static_cast<uint16_t>(values.size()));
  for (const auto& v : values) v ? b.value(*v) : b.intv(-1);
  return b;
}

class Events : public ::testing::Test {
 protected:
  Events() {
    prepStmtCache().Clear();
    samplingEnabled = true;
    conn_.origin = "10.0.0.9:50000";
    conn_.user = "alice";
    conn_.db = "home";
  }
  ~Events() override {
    prepStmtCache().Clear();
    samplingEnabled = false;
  }

  // Sends the request on stream s at kT0 and its answer after d; returns the events queued.
  std::vector<QueryEvent> Exchange(uint8_t op, std::string req, uint8_t rspOp, std::string rsp,
                                   core::Duration d = 250ms, uint16_t s = 3) {
    EXPECT_TRUE(onRequest(conn_, testing::Frame(op, std::move(req), s, 4, kT0)));
    auto f = testing::Frame(rspOp, std::move(rsp), s, 4, kT0 + std::chrono::duration_cast<core::Time::duration>(d));
    f->warnings = 2;
    size_t n = onResponse(conn_, *f);
    EXPECT_EQ(n, conn_.Events.size());
    std::vector<QueryEvent> out(conn_.Events.begin(), conn_.Events.end());
    conn_.Events.clear();
    EXPECT_TRUE(conn_.pendingEvents.empty());
    return out;
  }
  void Prepare(const std::string& text, const std::string& id, const std::vector<fieldType>& types) {
    ASSERT_EQ(Exchange(0x09, Body().longString(text), 0x08, Prepared(id, "shop", types)).size(), 1u);
  }

  CassaConnectionState conn_;
};

TEST(CalcDuration, OneMicrosecondOutsideItsWindow) {
  struct Case {
    core::Duration after;
    core::Duration want;
    bool slow;
  } cases[] = {
      {250ms, 250ms, true},
      {100ms, 100ms, false},  // the threshold itself is not slow
      {1s, 1s, true},
      {1s + 1ns, 1us, false},  // past one second: reported as 1 µs
      {1000ns, 1000ns, false},
      {500ns, 1us, false},
      {-5ms, 1us, false},  // answered before the request
  };
  for (const Case& c : cases) {
    QueryEvent e;
    e.duration = calcDuration(kT0, kT0 + std::chrono::duration_cast<core::Time::duration>(c.after));
    EXPECT_EQ(e.Duration(), c.want) << c.after.count();
    EXPECT_EQ(e.SlowQueryFlag(), c.slow) << c.after.count();
  }
  EXPECT_EQ(calcDuration(kT0, core::Time{}), 1us);  // no response recorded
  EXPECT_EQ(calcDuration(core::Time{}, kT0), 1us);
}

TEST(UnknownPreparedStatement, IdIsThatOfItsText) {
  EXPECT_EQ(kUnknownPreparedStatementID, ident::IDFromString("unknown prepared statement"));
}

TEST_F(Events, QueryAnsweredByRows) {
  auto ev = Exchange(0x07, Query("SELECT * FROM items WHERE id = 42 /* app=web */"), 0x08, Rows("shop", 5));
  ASSERT_EQ(ev.size(), 1u);
  const query::QueryEvent& e = ev[0];
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.Digest(), "select * from items where id=?");
  EXPECT_EQ(e.QueryID(), ident::IDFromString(e.Digest()));
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.Text(), "SELECT * FROM items WHERE id = 42 /* app=web */");
  EXPECT_EQ(e.Tags(), (std::vector<digest::Tag>{{"app", "web"}}));
  EXPECT_EQ(e.Database(), "shop");  // the Rows result's keyspace
  EXPECT_EQ(e.Origin(), "10.0.0.9:50000");
  EXPECT_EQ(e.User(), "alice");
  EXPECT_EQ(e.Timestamp(), kT0);
  EXPECT_EQ(e.Duration(), 250ms);
  EXPECT_TRUE(e.SlowQueryFlag());
  EXPECT_EQ(e.AffectedRows(), 5u);
  EXPECT_EQ(e.Warnings(), 2u);
  EXPECT_EQ(e.Error(), "");
  EXPECT_FALSE(e.TextIsEmpty());
  EXPECT_FALSE(e.DigestIsTruncated());
  EXPECT_FALSE(e.IsBlacklisted());
}

TEST_F(Events, QueryWithSamplingOffAndSetKeyspace) {
  samplingEnabled = false;
  auto ev = Exchange(0x07, Query("USE other"), 0x08, Body().intv(3).string("other"), 5ms);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(conn_.db, "other");
  EXPECT_EQ(ev[0].Database(), "other");  // the keyspace changed before the event was built
  EXPECT_EQ(ev[0].Text(), "");
  EXPECT_TRUE(ev[0].TextIsEmpty());
  EXPECT_EQ(ev[0].TextEmptyReason(), "sampling-disabled");
  EXPECT_EQ(ev[0].Verb(), "use");
  EXPECT_FALSE(ev[0].SlowQueryFlag());
}

TEST_F(Events, ErrorAnswerAndUnseenRequests) {
  auto ev = Exchange(0x07, Query("SELECT x FROM nowhere"), 0x00, Body().intv(0x2200).string("unconfigured table"));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Error(), "2200");
  EXPECT_EQ(ev[0].AffectedRows(), 0u);
  EXPECT_EQ(ev[0].Database(), "home");
  // A statement without a digest, a request of unknown time and a response without a request
  // give no event.
  EXPECT_TRUE(Exchange(0x07, Query(""), 0x08, Rows("shop", 1)).empty());
  ASSERT_TRUE(onRequest(conn_, testing::Frame(0x07, Query("SELECT 1"), 4, 4, core::Time{})));
  EXPECT_EQ(onResponse(conn_, *testing::Frame(0x08, Rows("shop", 1), 4)), 0u);
  EXPECT_EQ(onResponse(conn_, *testing::Frame(0x08, Rows("shop", 1), 9)), 0u);
  EXPECT_TRUE(conn_.Events.empty());
  // A PREPARE answered by an ERROR makes no cache entry: its event keeps its own text.
  auto pe = Exchange(0x09, Body().longString("SELECT y FROM nowhere"), 0x00, Body().intv(0x2200).string("no"));
  ASSERT_EQ(pe.size(), 1u);
  EXPECT_EQ(pe[0].Text(), "SELECT y FROM nowhere");
  EXPECT_EQ(pe[0].Error(), "2200");
}

TEST_F(Events, AStatementKeepsItsFirstTags) {
  std::string text = "SELECT 1 /*";
  for (size_t i = 0; i < kMaxEventTags + 10; i++) text += " t" + std::to_string(i) + "=v";
  text += " */";
  for (uint8_t op : {uint8_t{0x07}, uint8_t{0x09}}) {
    auto ev = Exchange(op, op == 0x07 ? Query(text) : Body().longString(text), 0x08,
                       op == 0x07 ? Rows("shop", 1) : Prepared("pt", "shop", {}));
    ASSERT_EQ(ev.size(), 1u);
    std::vector<digest::Tag> tags = ev[0].Tags();
    ASSERT_EQ(tags.size(), kMaxEventTags);
    EXPECT_EQ(tags.front(), (digest::Tag{"t0", "v"}));
    EXPECT_EQ(tags.back(), (digest::Tag{"t" + std::to_string(kMaxEventTags - 1), "v"}));
    EXPECT_EQ(ev[0].Text(), text);
  }
}

// A client that the capture sees without end: answered statements nobody takes from the queue,
// and requests that are never answered, cost a bounded amount of memory; the newest events stay.
TEST_F(Events, ANeverDrainedOrNeverAnsweredConnectionStaysBounded) {
  for (int k = 0; k < 2000; k++) {
    const std::string text = "SELECT v" + std::to_string(k) + " FROM t";
    ASSERT_TRUE(onRequest(conn_, testing::Frame(0x07, Query(text), 3, 4, kT0)));
    ASSERT_EQ(onResponse(conn_, *testing::Frame(0x08, Rows("shop", 1), 3, 4, kT0 + 1ms)), 1u);
  }
  EXPECT_EQ(conn_.Events.size(), kMaxQueuedEvents);
  EXPECT_EQ(conn_.Events.Dropped(), 2000 - kMaxQueuedEvents);
  EXPECT_EQ(std::prev(conn_.Events.end())->Text(), "SELECT v1999 FROM t");
  std::deque<QueryEvent> taken = conn_.Events.Take();
  EXPECT_EQ(taken.size(), kMaxQueuedEvents);
  EXPECT_TRUE(conn_.Events.empty());
  EXPECT_EQ(conn_.Events.Bytes(), 0u);

  // Huge texts: the byte bound holds the queue well below its count.
  const std::string big = "SELECT '" + std::string(1 << 20, 'x') + "'";
  for (int k = 0; k < 10; k++) {
    ASSERT_TRUE(onRequest(conn_, testing::Frame(0x07, Query(big), 3, 4, kT0)));
    onResponse(conn_, *testing::Frame(0x08, Rows("shop", 1), 3, 4, kT0 + 1ms));
  }
  EXPECT_LE(conn_.Events.Bytes(), kMaxQueuedEventBytes);
  EXPECT_LT(conn_.Events.size(), 5u);
  conn_.Events.Clear();

  // Unanswered requests on every stream, 4 KB each: refused once the pending bytes are spent.
  const std::string stmt = "SELECT * FROM t WHERE k = '" + std::string(4096, 'k') + "'";
  int accepted = 0;
  for (int s = 0; s < 65536; s++) accepted += onRequest(conn_, testing::Frame(0x07, Query(stmt), static_cast<uint16_t>(s), 4, kT0));
  EXPECT_LE(conn_.pendingBytes, kMaxPendingBytes);
  EXPECT_LT(accepted, 65536);
  EXPECT_EQ(conn_.refusedRequests, static_cast<uint64_t>(65536 - accepted));
  // An answer frees its request's share, and a later request fits again.
  const size_t before = conn_.pendingBytes;
  EXPECT_EQ(onResponse(conn_, *testing::Frame(0x08, Rows("shop", 1), 0, 4, kT0 + 1ms)), 1u);
  EXPECT_LT(conn_.pendingBytes, before);
  EXPECT_TRUE(onRequest(conn_, testing::Frame(0x07, Query(stmt), 0, 4, kT0)));
}

TEST_F(Events, PrepareThenExecuteRebuildsTheText) {
  const std::string text = "SELECT * FROM items WHERE a = ? AND b = ?";
  auto pe = Exchange(0x09, Body().longString(text), 0x08, Prepared("p1", "shop", {0x0009, 0x000D}), 2ms);
  ASSERT_EQ(pe.size(), 1u);
  EXPECT_EQ(pe[0].Action(), "prepare");
  EXPECT_EQ(pe[0].Digest(), "select * from items where a=? and b=?");
  EXPECT_EQ(pe[0].QueryID(), ident::IDFromString(pe[0].Digest()));
  EXPECT_EQ(pe[0].Text(), text);
  EXPECT_EQ(pe[0].Database(), "home");  // the connection's
  EXPECT_EQ(pe[0].Duration(), 2ms);

  struct Case {
    std::vector<std::optional<std::string>> values;
    std::string want;
  } cases[] = {
      {{std::string("\x00\x00\x00\x07", 4), std::string("abc")}, "SELECT * FROM items WHERE a = 7 AND b = 'abc'"},
      {{std::nullopt, std::string("it's")}, "SELECT * FROM items WHERE a = null AND b = 'it\\'s'"},
      {{std::string("\x00\x00\x00\x07", 4), std::string("abc"), std::string("x")}, text},  // three values, two types
      {{}, text},
  };
  for (const Case& c : cases) {
    auto ev = Exchange(0x0A, Execute("p1", c.values), 0x08, Rows("", 3));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Action(), "execute");
    EXPECT_EQ(ev[0].Text(), c.want);
    EXPECT_EQ(ev[0].QueryID(), pe[0].QueryID());
    EXPECT_EQ(ev[0].Verb(), "select");
    EXPECT_EQ(ev[0].Digest(), "");
    EXPECT_EQ(ev[0].Database(), "shop");  // the Prepared result's
    EXPECT_EQ(ev[0].AffectedRows(), 3u);
    EXPECT_TRUE(ev[0].Tags().empty());
  }
}

TEST_F(Events, RebuiltTextEndsWithTheLastPieceOrValue) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"UPDATE t SET a = ? WHERE k = ?", "UPDATE t SET a = 7 WHERE k = 'abc'"},
      {"UPDATE t SET a = ? WHERE k = ? IF EXISTS", "UPDATE t SET a = 7 WHERE k = 'abc' IF EXISTS"},
  };
  std::vector<QueryEvent> kept;
  for (const Case& c : cases) {
    Prepare(c.text, "p2", {0x0009, 0x000D});
    auto ev = Exchange(0x0A, Execute("p2", {std::string("\x00\x00\x00\x07", 4), std::string("abc")}), 0x08,
                       Body().intv(1));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Text(), c.want);
    kept.push_back(ev[0]);
  }
  // An event keeps its text when its statement is prepared again, or dropped from the cache.
  prepStmtCache().Clear();
  EXPECT_EQ(kept[0].Text(), cases[0].want);
  EXPECT_FALSE(kept[0].TextIsEmpty());
}

TEST_F(Events, ExecuteOfAnUnknownId) {
  auto ev = Exchange(0x0A, Execute("never", {std::string("x")}), 0x08, Body().intv(1));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Action(), "execute");
  EXPECT_EQ(ev[0].Verb(), "unknown");
  EXPECT_EQ(ev[0].Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[0].QueryID(), kUnknownPreparedStatementID);
  EXPECT_EQ(ev[0].Text(), "");
  EXPECT_EQ(ev[0].Database(), "home");
}

TEST_F(Events, BatchGivesPreparedEventsFirst) {
  Prepare("INSERT INTO t (a) VALUES (?)", "p3", {0x0009});
  Body b;
  b.byte(0).shortv(3);
  b.byte(0).longString("DELETE FROM t WHERE k = 1").shortv(0);
  b.byte(1).string("p3").shortv(1).value(std::string("\x00\x00\x00\x01", 4));
  b.byte(1).string("gone").shortv(0);
  b.shortv(4).byte(0);
  auto ev = Exchange(0x0D, b, 0x00, Body().intv(0x1100).string("timeout"));
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Action(), "execute");
  EXPECT_EQ(ev[0].Verb(), "insert");
  EXPECT_EQ(ev[0].Text(), "");  // a batch's bound values are not kept
  EXPECT_EQ(ev[0].Database(), "shop");
  EXPECT_EQ(ev[1].Action(), "query");
  EXPECT_EQ(ev[1].Verb(), "delete");
  EXPECT_EQ(ev[1].Digest(), "delete from t where k=?");
  EXPECT_EQ(ev[1].Text(), "DELETE FROM t WHERE k = 1");
  EXPECT_EQ(ev[1].Database(), "home");
  for (const auto& e : ev) {
    EXPECT_EQ(e.Error(), "1100");
    EXPECT_EQ(e.Duration(), 250ms);
    EXPECT_EQ(e.Timestamp(), kT0);
    EXPECT_EQ(e.AffectedRows(), 0u);
  }
}

TEST_F(Events, HandshakeStatesGiveNone) {
  EXPECT_TRUE(Exchange(0x05, "", 0x06, Body().shortv(0)).empty());
  EXPECT_TRUE(Exchange(0x01, Body().stringMap({{"CQL_VERSION", "3.0.0"}}), 0x02, "").empty());
  std::string token("\0bob\0pw", 7);
  EXPECT_TRUE(Exchange(0x0F, Body().value(token), 0x10, Body().intv(-1)).empty());
  EXPECT_EQ(conn_.user, "bob");
}

}  // namespace
}  // namespace ks::cstar
