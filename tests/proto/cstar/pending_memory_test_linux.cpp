// What the unanswered requests of one connection hold, measured by the allocator rather than by
// the connection's own count: requests of each shape are sent without answers until the budget
// refuses them, and the heap must have grown by no more than the budget.
#include <malloc.h>

#include <gtest/gtest.h>

#include "builder.h"
#include "proto/cstar/connection.h"
#include "proto/cstar/request.h"

// The sanitizers' allocators count what is allocated; glibc's does the same without them.
// ThreadSanitizer's rounds large blocks up to coarse size classes (a 64 KiB text takes a fifth
// more), which the program's allocator does not: its leg does not measure.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
extern "C" void __tsan_acquire(void* addr) __attribute__((weak));

namespace ks::cstar {
namespace {

using testing::Body;

size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string PendingQuery(size_t textBytes) {
  return Body().longString("SELECT '" + std::string(textBytes, 'q') + "'").shortv(1).byte(0);
}
std::string PendingPrepare(size_t textBytes) {
  return Body().longString("SELECT * FROM t WHERE k = '" + std::string(textBytes, 'p') + "' AND v = ?");
}
// An EXECUTE of the prepared id "p" with n null values: 4 bytes each on the wire.
std::string NullsExecute(uint16_t n) {
  Body b;
  b.string("p").shortv(1).byte(0x01).shortv(n);
  for (uint16_t i = 0; i < n; i++) b.intv(-1);
  return b;
}
// A BATCH of n statements: empty texts, or the prepared id "p" each time.
std::string ManyBatch(uint16_t n, bool prepared) {
  Body b;
  b.byte(0).shortv(n);
  for (uint16_t i = 0; i < n; i++) {
    if (prepared) b.byte(1).string("p");
    else b.byte(0).longString("");
    b.shortv(0);
  }
  return b.shortv(1).byte(0);
}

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
  if (__tsan_acquire) GTEST_SKIP() << "ThreadSanitizer's allocator rounds blocks up";
  struct Case {
    const char* name;
    uint8_t opcode;
    std::string body;
  } cases[] = {
      {"64 KiB QUERYs", 0x07, PendingQuery(64 << 10)},
      {"64 KiB PREPAREs", 0x09, PendingPrepare(64 << 10)},
      {"EXECUTEs of 4000 nulls", 0x0A, NullsExecute(4000)},
      {"BATCHes of 4000 empty texts", 0x0D, ManyBatch(4000, false)},
      {"BATCHes naming one id 4000 times", 0x0D, ManyBatch(4000, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice as many requests as the budget would take if each held only its body.
    const size_t n = std::min<size_t>(65536, 2 * kMaxPendingBytes / c.body.size() + 16);
    const size_t before = AllocatedBytes();
    {
      CassaConnectionState conn;
      size_t accepted = 0;
      for (size_t s = 0; s < n; s++)
        accepted += onRequest(conn, testing::Frame(c.opcode, c.body, static_cast<uint16_t>(s)));
      const size_t held = AllocatedBytes() - before;
      EXPECT_GT(conn.refusedRequests, 0u);
      EXPECT_EQ(conn.refusedRequests + accepted, n);
      EXPECT_LE(conn.pendingBytes, kMaxPendingBytes);
      // What is held stays within the budget (and a little for the map of pending states), and
      // the count follows what is held: the budget is spent, not refused early.
      EXPECT_LE(held, kMaxPendingBytes + kMaxPendingBytes / 32)
          << accepted << " accepted, " << conn.pendingBytes << " counted";
      EXPECT_GE(conn.pendingBytes + kMaxPendingBytes / 8, held) << accepted << " accepted, " << held << " held";
      EXPECT_GT(conn.pendingBytes, kMaxPendingBytes / 2);
    }
  }
}

// The prepared-statement cache's byte budget, measured the same way: entries of large texts fill
// it and the oldest go, and the heap holds no more than the budget.
TEST(PrepStmtCacheMemory, HeapGrowsByNoMoreThanTheByteBudget) {
  if (__tsan_acquire) GTEST_SKIP() << "ThreadSanitizer's allocator rounds blocks up";
  constexpr size_t kBudget = 4u << 20;
  const size_t before = AllocatedBytes();
  PrepStmtCache c(kPrepStmtCacheCap, kBudget);
  for (int i = 0; i < 2000; i++) {
    c.Put("id" + std::to_string(i), prepStmt{.verb = "select", .db = "ks", .text = std::string(20 << 10, 's'),
                                             .fields = {0x0009, 0x0009}, .partsLen = {1, 2, 3}, .validText = true});
  }
  const size_t held = AllocatedBytes() - before;
  EXPECT_GT(c.Evicted(), 0u);
  EXPECT_LE(held, kBudget + kBudget / 32) << c.Bytes() << " counted";
  EXPECT_GE(c.Bytes() + kBudget / 8, held) << held << " held";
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
