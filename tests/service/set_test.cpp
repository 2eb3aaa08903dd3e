/*
 * Checks how a Set fans Init, Start and Stop out to its members. Member objects count the calls
 * and record the cancel scope they saw, and the tests read these back once the phase has returned.
 * Latches replace sleeps where order matters: one shows that a Start was entered, another holds it
 * there.
 */
#include "service/set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/chan.h"
#include "core/panic.h"
#include "tethra/context.h"

namespace ks::service {
namespace {

using namespace std::chrono_literals;

core::SteadyTime Deadline() { return std::chrono::steady_clock::now() + 30s; }

// Counts its phases; its Start waits for `gate` when one is given.
class Member : public Service {
 public:
  explicit Member(std::optional<core::Latch> gate = std::nullopt) : gate_(std::move(gate)) {}
  void Init() override {
    // Overwritten by each Init, so a test sees the scope of the latest call.
    initScope = tethra::CancelScope::Current();
    ++inits;
  }
  void Start() override {
    // Closed before the wait on the gate, so a test can see a Start that is entered but still
    // blocked; `starts` goes up only after the gate opens.
    started.Close();
    if (gate_) gate_->Wait();
    ++starts;
  }
  void Stop() override { ++stops; }

  std::atomic<int> inits{0}, starts{0}, stops{0};
  core::Latch started;
  tethra::ContextPtr initScope;  // the cancel scope Init ran under

 private:
  std::optional<core::Latch> gate_;
};

TEST(Set, EachPhaseRunsOnEveryMemberOnce) {
  Set set;
  auto a = std::make_shared<Member>(), b = std::make_shared<Member>();
  set.Add(a);
  set.Add(b);
  set.Add(a);  // one member
  set.Init();
  set.Start();
  set.Stop();
  for (auto* m : {a.get(), b.get()}) {
    EXPECT_EQ(m->inits, 1);
    EXPECT_EQ(m->starts, 1);
    EXPECT_EQ(m->stops, 1);
  }
  set.Remove(b);
  set.Stop();
  // Two Stop phases reached a, but b was removed after the first and stays at 1.
  EXPECT_EQ(a->stops, 2);
  EXPECT_EQ(b->stops, 1);
  Set().Start();  // empty: returns at once
}

TEST(Set, MembersRunUnderTheCallersCancelScope) {
  Set set;
  auto a = std::make_shared<Member>(), b = std::make_shared<Member>();
  set.Add(a);
  set.Add(b);
  set.Init();
  // No CancelScope is open on this thread yet, so the members must see null.
  EXPECT_EQ(a->initScope, nullptr);
  const tethra::ContextPtr stop = tethra::Context::New();
  {
    tethra::CancelScope scope(stop);
    set.Init();
  }
  EXPECT_EQ(a->initScope, stop);
  EXPECT_EQ(b->initScope, stop);
}

TEST(Set, APhaseRunsMembersAtOnceAndLastsAsLongAsTheSlowest) {
  core::Latch gate;
  auto slow = std::make_shared<Member>(gate);
  auto fast = std::make_shared<Member>(), other = std::make_shared<Member>();
  Set set;
  set.Add(slow);
  set.Add(fast);
  set.Add(other);
  core::Latch returned;
  std::thread phase = core::Spawn([&] {
    set.Start();
    returned.Close();
  });
  // The other members start while the slow one still blocks, whatever the order of the calls.
  ASSERT_TRUE(slow->started.WaitUntil(Deadline()));
  EXPECT_TRUE(fast->started.WaitUntil(Deadline()));
  EXPECT_TRUE(other->started.WaitUntil(Deadline()));
  // Start must still be blocked by slow, so this wait has to run out its 100ms.
  EXPECT_FALSE(returned.WaitUntil(std::chrono::steady_clock::now() + 100ms));
  gate.Close();
  phase.join();
  EXPECT_EQ(slow->starts, 1);
  EXPECT_EQ(fast->starts, 1);
}

}  // namespace
}  // namespace ks::service
