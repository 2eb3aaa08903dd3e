// What the decoder holds, measured by the allocator rather than by the decoder's own counts:
// unanswered requests of each shape are sent until the pending budget refuses them, answered
// requests leave their events in the queue, and the heap must have grown by no more than the
// bounds (and, under the sanitizers, must never have peaked above them on the way).
#include <atomic>

#include <gtest/gtest.h>

#include "builder.h"
#include "core/heap_linux.h"
#include "proto/cstar/connection.h"
#include "proto/cstar/request.h"

extern "C" void __tsan_acquire(void* addr) __attribute__((weak));

namespace ks::cstar {
namespace {

using ks::heap::Heap;
using testing::Body;

std::string PendingQuery(size_t textBytes) {
  return Body().longString("SELECT '" + std::string(textBytes, 'q') + "'").shortv(1).byte(0);
}
std::string PendingPrepare(size_t textBytes) {
  return Body().longString("SELECT * FROM t WHERE k = '" + std::string(textBytes, 'p') + "' AND v = ?");
}
// A statement of about `bytes` bytes that is almost all tags, four bytes each ("a=b ").
std::string TagsStatement(size_t bytes) {
  std::string s = "/* ";
  s.reserve(bytes + 16);
  while (s.size() + 4 + 12 <= bytes) s += "a=b ";
  return s + "*/ SELECT 1";
}
// A statement of n tags whose names and values have 16 bytes.
std::string LongTagsStatement(int n) {
  std::string s = "/* ";
  for (int i = 0; i < n; i++) {
    const std::string k = std::to_string(i);
    s += "name" + std::string(12 - k.size(), 'n') + k + "=value6789abcdefg ";
  }
  return s + "*/ SELECT * FROM t WHERE v = ?";
}
// An EXECUTE of the prepared id "p" with n values of `bytes` bytes each, or null (-1) values.
std::string ValuesExecute(uint16_t n, int bytes) {
  Body b;
  b.string("p").shortv(1).byte(0x01).shortv(n);
  for (uint16_t i = 0; i < n; i++) bytes < 0 ? b.intv(-1) : b.value(std::string(static_cast<size_t>(bytes), 'v'));
  return b;
}
// A BATCH of n statements: texts of `bytes` bytes, or the prepared id "p" padded to `bytes`.
std::string ManyBatch(uint16_t n, bool prepared, size_t bytes = 0) {
  Body b;
  b.byte(0).shortv(n);
  for (uint16_t i = 0; i < n; i++) {
    if (prepared) b.byte(1).string("p" + std::string(bytes > 1 ? bytes - 1 : 0, 'p'));
    else b.byte(0).longString(std::string(bytes, 't'));
    b.shortv(0);
  }
  return b.shortv(1).byte(0);
}
const std::string kVoidResult = Body().intv(1);

// The measures hold under ThreadSanitizer too, but its allocator makes them slow, and they test no
// threads: its leg skips them.
#define SKIP_UNDER_TSAN() \
  if (__tsan_acquire) GTEST_SKIP() << "heap measures: not a thread test, and slow under ThreadSanitizer"

class PendingMemory : public ::testing::Test {
 protected:
  PendingMemory() {
    prepStmtCache().Clear();
    samplingEnabled = true;
    prepStmtCache().Put("p", prepStmt{.text = "SELECT * FROM t WHERE v = ?", .fields = {0x0009}, .partsLen = {26, 0},
                                      .validText = true});
  }
  ~PendingMemory() override {
    prepStmtCache().Clear();
    samplingEnabled = false;
  }
};

TEST_F(PendingMemory, HeapGrowsByNoMoreThanTheBudget) {
  SKIP_UNDER_TSAN();
  struct Case {
    const char* name;
    uint8_t opcode;
    std::string body;
  } cases[] = {
      {"64 KiB QUERYs", 0x07, PendingQuery(64 << 10)},
      {"64 KiB PREPAREs", 0x09, PendingPrepare(64 << 10)},
      {"PREPAREs of 300 tags of 16-byte names and values", 0x09, Body().longString(LongTagsStatement(300))},
      {"EXECUTEs of 4000 nulls", 0x0A, ValuesExecute(4000, -1)},
      {"EXECUTEs of 65,535 values of 16 bytes", 0x0A, ValuesExecute(65535, 16)},
      {"EXECUTEs of 65,535 values of 25 bytes", 0x0A, ValuesExecute(65535, 25)},
      {"BATCHes of 4000 empty texts", 0x0D, ManyBatch(4000, false)},
      {"BATCHes of 65,534 texts of 16 bytes", 0x0D, ManyBatch(65534, false, 16)},
      {"BATCHes naming one id 4000 times", 0x0D, ManyBatch(4000, true)},
      {"BATCHes naming one id of 16 bytes 65,534 times", 0x0D, ManyBatch(65534, true, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Heap::Held();
    {
      // Requests on streams of their own until the budget has refused a few.
      CassaConnectionState conn;
      size_t sent = 0, accepted = 0;
      for (; sent < 65536 && conn.refusedRequests < 3; sent++)
        accepted += onRequest(conn, testing::Frame(c.opcode, c.body, static_cast<uint16_t>(sent)));
      const int64_t held = Heap::Held() - before;
      EXPECT_EQ(conn.refusedRequests, 3u);
      EXPECT_EQ(conn.refusedRequests + accepted, sent);
      EXPECT_LE(conn.pendingBytes, kMaxPendingBytes);
      // What is held stays within the budget (and a little for the map of pending states), and
      // the count follows what is held: the budget is spent, not refused early.
      EXPECT_LE(held, static_cast<int64_t>(kMaxPendingBytes + kMaxPendingBytes / 32))
          << accepted << " accepted, " << conn.pendingBytes << " counted";
      EXPECT_GE(static_cast<int64_t>(conn.pendingBytes + kMaxPendingBytes / 8), held)
          << accepted << " accepted, " << held << " held";
      EXPECT_GT(conn.pendingBytes, kMaxPendingBytes / 2);
    }
  }
}

// One answered statement of 16 MB of tags, four bytes each: its event holds its text and a
// bounded number of tags, and neither the request nor the answer takes much more than that on the
// way (the tags alone would take some 16 times the text).
TEST_F(PendingMemory, AStatementOfManyTagsHoldsLittleMoreThanItsText) {
  SKIP_UNDER_TSAN();
  const std::string stmt = TagsStatement(16'000'000 - 7);
  const int64_t textBytes = static_cast<int64_t>(stmt.size());
  const int64_t slack = kMaxPendingBytes / 32;
  for (bool sampling : {true, false}) {
    SCOPED_TRACE(sampling ? "sampling" : "no sampling");
    samplingEnabled = sampling;
    const int64_t kept = sampling ? textBytes : 0;  // the sample the event carries
    CassaConnectionState conn;
    auto f = testing::Frame(0x07, Body().longString(stmt).shortv(1).byte(0));
    const int64_t start = Heap::Held();
    Heap::ResetPeak();
    ASSERT_TRUE(onRequest(conn, f));
    f.reset();
    const int64_t pending = Heap::Held() - start;
    EXPECT_LE(pending, textBytes + slack);
    ASSERT_EQ(onResponse(conn, *testing::Frame(0x08, kVoidResult, 1)), 1u);
    EXPECT_EQ(conn.Events.begin()->Tags().size(), kMaxEventTags);
    // The request's text is freed once its event is built; the event keeps its sample.
    EXPECT_LE(Heap::Held() - start, kept + slack);
    EXPECT_GE(static_cast<int64_t>(conn.Events.Bytes()) + slack, Heap::Held() - start);
    if (Heap::Hooked()) {
      EXPECT_LE(Heap::Peak() - start, textBytes + kept + slack);
    }
  }

  // A PREPARE of 15 MB of tags is taken (it holds its text, with sampling on, and few tags), and
  // one of 32 MiB with sampling off holds only its digest; neither copies its frame on the way
  // beyond the text that sampling keeps.
  struct Case {
    bool sampling;
    std::string stmt;
  } prepares[] = {
      {true, TagsStatement(15'000'000)},
      {false, TagsStatement(15'000'000)},
      {false, "SELECT * FROM t WHERE a = '" + std::string(32 << 20, 'x') + "'"},
  };
  for (Case& c : prepares) {
    SCOPED_TRACE(c.stmt.size());
    samplingEnabled = c.sampling;
    const int64_t kept = c.sampling ? static_cast<int64_t>(c.stmt.size()) : 0;
    CassaConnectionState conn;
    auto f = testing::Frame(0x09, Body().longString(c.stmt));
    c.stmt = {};
    const int64_t body = static_cast<int64_t>(f->body.size());
    const int64_t start = Heap::Held();
    Heap::ResetPeak();
    ASSERT_TRUE(onRequest(conn, f));
    EXPECT_LE(Heap::Held() - start, kept - body + slack);  // the body is freed
    if (Heap::Hooked()) {
      EXPECT_LE(Heap::Peak() - start, kept + slack);
    }
    EXPECT_LE(dynamic_cast<const dtPrepare&>(*conn.pendingEvents.begin()->second.state).tags.size(), kMaxEventTags);
  }
}

// An answered EXECUTE shares its prepared statement's text with the cache, and the queue charges
// what its events share all the same: when the cache drops the entries the events keep them, and
// the queue's bound still holds what they keep.
TEST_F(PendingMemory, ExecuteEventsShareThePreparedText) {
  SKIP_UNDER_TSAN();
  CassaConnectionState conn;
  const std::string exec = ValuesExecute(1, 4);
  const std::string text = "SELECT * FROM t WHERE k = '" + std::string(4 << 20, 'k') + "' AND v = ?";
  prepStmtCache().Put("p", prepStmt{.text = text, .fields = {0x0009}, .partsLen = {text.size() - 1, 0},
                                    .validText = true});
  int64_t start = Heap::Held();
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(onRequest(conn, testing::Frame(0x0A, exec, 1)));
    ASSERT_EQ(onResponse(conn, *testing::Frame(0x08, kVoidResult, 1)), 1u);
  }
  EXPECT_LE(Heap::Held() - start, 64 << 10);
  EXPECT_EQ(conn.Events.begin()->Text(), text.substr(0, text.size() - 1) + "1987475062");  // 0x76767676
  conn.Events.Clear();

  // Each event keeps an entry the cache has dropped.
  const std::string mid(1 << 20, 'm');
  start = Heap::Held();
  for (int i = 0; i < 100; i++) {
    prepStmtCache().Put("p", prepStmt{.text = mid + "?", .fields = {0x0009}, .partsLen = {mid.size(), 0},
                                      .validText = true});
    ASSERT_TRUE(onRequest(conn, testing::Frame(0x0A, exec, 1)));
    ASSERT_EQ(onResponse(conn, *testing::Frame(0x08, kVoidResult, 1)), 1u);
    prepStmtCache().Clear();
  }
  EXPECT_GT(conn.Events.Dropped(), 0u);
  EXPECT_LE(Heap::Held() - start, static_cast<int64_t>(kMaxQueuedEventBytes + kMaxQueuedEventBytes / 32));
}

// The prepared-statement cache's byte budget, measured the same way: entries of large texts, or
// of small ones, fill it and the oldest go, and the heap holds no more than the budget.
TEST(PrepStmtCacheMemory, HeapGrowsByNoMoreThanTheByteBudget) {
  SKIP_UNDER_TSAN();
  constexpr int64_t kBudget = 4 << 20;
  struct Case {
    const char* name;
    std::string text;
    int entries;
  } cases[] = {
      {"20 KiB texts", std::string(20 << 10, 's'), 2000},
      {"16-byte texts and ids", std::string(16, 's'), 40000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t before = Heap::Held();
    PrepStmtCache c(1 << 20, kBudget);
    for (int i = 0; i < k.entries; i++) {
      std::string id = "id" + std::to_string(i);
      c.Put(id + std::string(16 - id.size(), '.'), prepStmt{.verb = "select", .db = "ks", .text = k.text,
                                                             .fields = {0x0009, 0x0009}, .partsLen = {1, 2, 3},
                                                             .validText = true});
    }
    const int64_t held = Heap::Held() - before;
    EXPECT_GT(c.Evicted(), 0u);
    EXPECT_LE(held, kBudget + kBudget / 32) << c.Bytes() << " counted";
    EXPECT_GE(static_cast<int64_t>(c.Bytes()) + kBudget / 8, held) << held << " held";
  }
}

// A QUERY whose text alone is past what remains of the budget is refused before its body is
// read: the handler, which empties the body of the frames it accepts, never sees it.
TEST_F(PendingMemory, QueryPastTheBudgetIsRefusedUnread) {
  CassaConnectionState conn;
  const std::string body = PendingQuery(1 << 20);
  for (uint16_t s = 0; s < 12; s++) ASSERT_TRUE(onRequest(conn, testing::Frame(0x07, body, s)));
  auto big = testing::Frame(0x07, PendingQuery(8 << 20), 100);
  const size_t size = big->body.size();
  EXPECT_FALSE(onRequest(conn, big));
  EXPECT_EQ(big->body.size(), size);
  EXPECT_EQ(conn.refusedRequests, 1u);
  // It takes the place of the stream's unanswered request all the same.
  EXPECT_FALSE(onRequest(conn, testing::Frame(0x07, PendingQuery(8 << 20), 3)));
  EXPECT_EQ(conn.pendingEvents.count(3), 0u);
  EXPECT_EQ(conn.pendingEvents.size(), 11u);
}

}  // namespace
}  // namespace ks::cstar
