// Request bodies as a real client driver encodes them (Debian's python3-cassandra, run as a child
// process by driver_frames.py), read by the request handlers and rendered; skipped where the
// driver is not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "builder.h"
#include "core/ident/ident.h"
#include "proto/cstar/connection.h"
#include "proto/cstar/opcode.h"
#include "proto/cstar/render.h"

namespace ks::cstar {
namespace {

// Turns pairs of hex digits into raw bytes: "4142" gives "AB". An odd last digit is dropped, and
// empty input gives an empty string. std::stoi throws on a pair that does not start as hex.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

struct DriverFrame {
  int opcode = -1;
  std::string body;
};

// The frames the script wrote, by name; empty when the driver is missing.
std::map<std::string, DriverFrame> DriverFrames() {
  std::map<std::string, DriverFrame> out;
  const std::string cmd = "/usr/bin/python3 " KS_SOURCE_DIR "/tests/proto/cstar/driver_frames.py 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[4096];
  // fread may return less than a full buffer, so exactly n bytes are appended. The pipe is drained
  // before pclose, which waits for the child.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
  // A non-zero exit status discards what was read, so a script that fails halfway leads to skipped
  // tests rather than to a partial set of frames.
  if (pclose(p) != 0) return {};
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string name, hex;
    DriverFrame d;
    // A line holds a name, a decimal opcode and the body in hex. With no third field, hex stays
    // empty and so does the body.
    f >> name >> d.opcode >> hex;
    d.body = Unhex(hex);
    out[name] = d;
  }
  return out;
}

class DriverFramesTest : public ::testing::Test {
 protected:
  // The child process runs once for the suite; the tests then share the map and only read it.
  static void SetUpTestSuite() { frames_ = new std::map<std::string, DriverFrame>(DriverFrames()); }
  void SetUp() override {
    if (frames_->empty()) GTEST_SKIP() << "python3-cassandra is not installed (scripts/install-deps installs it)";
    // The cache and the sampling flag are global, so they are set here and reset in TearDown to
    // keep one test's statements from reaching the next.
    prepStmtCache().Clear();
    samplingEnabled = true;
  }
  void TearDown() override {
    prepStmtCache().Clear();
    samplingEnabled = false;
  }
  // Calls the opcode's handler directly, with no connection state. Both at() calls throw on a
  // missing key, which fails the test.
  reqResult Handle(const std::string& name) {
    const DriverFrame& d = frames_->at(name);
    return opcodeTable().at(static_cast<opcodeType>(d.opcode)).procReq(testing::Frame(d.opcode, d.body));
  }
  static std::map<std::string, DriverFrame>* frames_;
};
std::map<std::string, DriverFrame>* DriverFramesTest::frames_ = nullptr;

TEST_F(DriverFramesTest, HandshakeQueryAndPrepare) {
  EXPECT_TRUE(dynamic_cast<dtStartup*>(Handle("startup").state.get()));
  EXPECT_TRUE(dynamic_cast<dtOptions*>(Handle("options").state.get()));
  reqResult q = Handle("query");  // with page size and paging state after the consistency
  ASSERT_TRUE(dynamic_cast<dtQuery*>(q.state.get()));
  EXPECT_EQ(dynamic_cast<dtQuery*>(q.state.get())->text, "SELECT * FROM shop.items WHERE id = 1");
  reqResult p = Handle("prepare");
  ASSERT_TRUE(dynamic_cast<dtPrepare*>(p.state.get()));
  EXPECT_EQ(dynamic_cast<dtPrepare*>(p.state.get())->verb, "select");
  reqResult a = Handle("auth");
  ASSERT_TRUE(dynamic_cast<dtAuthResponse*>(a.state.get()));
  EXPECT_EQ(dynamic_cast<dtAuthResponse*>(a.state.get())->user, "alice");
}

TEST_F(DriverFramesTest, ExecuteValuesOfEveryTypeRender) {
  // Row i gives the type and expected rendering of the i-th bound value, so the order must match
  // the script's. The strings are C++-escaped: the first row expects 'It\'s'.
  const std::pair<fieldType, const char*> want[] = {
      {0x0001, "'It\\'s'"},
      {0x0002, "-9000000000"},
      {0x0003, "0xdeadbeef"},
      {0x0004, "true"},
      {0x0005, "12"},
      {0x0006, "-123.45"},
      {0x0007, "1.5"},
      {0x0008, "0.1"},
      {0x0009, "7"},
      {0x000B, "'2017-07-14T02:40:00.123Z'"},
      {0x000C, "123e4567-e89b-12d3-a456-426614174000"},
      {0x000D, "'a\\\\b'"},
      {0x000E, "-2361183241434822606848"},
      {0x000F, "d2177dd0-eaa2-11de-a572-001b779c76e3"},
      {0x0010, "'2001:db8::1'"},
      {0x0011, "'2019-01-01'"},
      {0x0012, "3600000000000"},
      {0x0013, "-2"},
      {0x0014, "5"},
      {0x0009, "null"},
  };
  // The entry lists no field types; the loop below takes them from want.
  prepStmtCache().Put("prep-id", prepStmt{.text = "x", .validText = true});
  reqResult r = Handle("execute");
  auto* e = dynamic_cast<dtExecute*>(r.state.get());
  ASSERT_TRUE(e);
  ASSERT_EQ(e->values.size(), std::size(want));
  for (size_t i = 0; i < e->values.size(); i++) {
    // Stays empty for a null value, which build renders as null, as in the last row.
    std::optional<std::string_view> v;
    if (e->values[i]) v = *e->values[i];
    EXPECT_EQ(build(want[i].first, v), want[i].second) << i;
  }
}

TEST_F(DriverFramesTest, Batch) {
  // Must exist before Handle runs, or the handler's log lines would be missed.
  testing::LogCapture log;
  reqResult r = Handle("batch");
  auto* b = dynamic_cast<dtBatch*>(r.state.get());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->queries, (std::vector<std::string>{"INSERT INTO t (a) VALUES (1)", "UPDATE t SET a = 2 WHERE k = 0"}));
  EXPECT_EQ(b->prepareIDs, (std::vector<std::string>{"prep-id"}));
  EXPECT_EQ(log.all().find("extra bytes"), std::string::npos);  // serial consistency and timestamp read
}

// The driver's PREPARE, EXECUTE, QUERY and BATCH, each answered 40 ms later by a hand-built result,
// as query events on the connection.
TEST_F(DriverFramesTest, QueryEventsOfDriverRequests) {
  using namespace std::chrono_literals;
  const core::Time t0 = core::FromUnixNano(1'600'000'000'000'000'000);
  CassaConnectionState conn;
  conn.db = "shop";
  // Request and response share stream 5, which pairs them, and the 40 ms between their times
  // becomes the event's duration. The queue is copied and then cleared, so each call returns only
  // its own events.
  auto exchange = [&](const std::string& name, std::string rsp) {
    const DriverFrame& d = frames_->at(name);
    EXPECT_TRUE(onRequest(conn, testing::Frame(d.opcode, d.body, 5, 4, t0))) << name;
    onResponse(conn, *testing::Frame(0x08, std::move(rsp), 5, 4, t0 + 40ms));
    std::vector<QueryEvent> out(conn.Events.begin(), conn.Events.end());
    conn.Events.clear();
    return out;
  };
  testing::Body prepared;
  // The id must be the one the driver's EXECUTE and BATCH name. The column types given here,
  // 0x0009 for a and 0x000D for b, decide how execute2's values are rendered: 7 and 'abc'.
  prepared.intv(4).string("prep-id").intv(0x01).intv(2).intv(0).string("shop").string("items");
  prepared.string("a").shortv(0x0009).string("b").shortv(0x000D).intv(0x04).intv(0);
  auto p = exchange("prepare", prepared);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Digest(), "select * from items where a=? and b=?");

  auto e = exchange("execute2", testing::Body().intv(1));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Text(), "SELECT * FROM items WHERE a = 7 AND b = 'abc'");
  // An EXECUTE carries the query id of its prepared statement's digest, so it groups with the
  // PREPARE.
  EXPECT_EQ(e[0].QueryID(), ident::IDFromString(p[0].Digest()));
  EXPECT_EQ(e[0].Verb(), "select");
  EXPECT_EQ(e[0].Duration(), 40ms);

  auto q = exchange("query", testing::Body().intv(1));
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Digest(), "select * from shop.items where id=?");
  EXPECT_EQ(q[0].Text(), "SELECT * FROM shop.items WHERE id = 1");
  EXPECT_EQ(q[0].Database(), "shop");

  auto b = exchange("batch", testing::Body().intv(1));
  // One event for the prepared id, then one for each of the two texts.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].Action(), "execute");
  EXPECT_EQ(b[1].Verb(), "insert");
  EXPECT_EQ(b[2].Verb(), "update");
  EXPECT_EQ(b[2].Text(), "UPDATE t SET a = 2 WHERE k = 0");
}

}  // namespace
}  // namespace ks::cstar
