/*
 * Checks channels, offers, latches and selects through what a caller can observe: values and
 * statuses, the index of the chosen case, panic texts and elapsed time. Blocking is set up with
 * helper threads, and what they write to plain variables is read only after the join. The stress
 * tests at the end give each sent value its own number and count arrivals in a Ledger. They also
 * depend on shutdown order: the channel closes after the producers are joined, or the quit latch
 * closes once the expected number of values is counted.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.h"

namespace ks::core {
namespace {

using namespace std::chrono_literals;

// The deadline is fixed when this is called, not when the wait starts. A negative d gives a
// deadline that has already passed.
SteadyTime In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Runs fn and returns the text of the Panic it threw, or "" when it returned.
template <class F>
std::string PanicOf(F&& fn) {
  // Only Panic is caught. Any other exception passes through, and on a std::thread it would end
  // the process.
  try {
    fn();
  } catch (const Panic& p) {
    return p.value();
  }
  return "";
}

// Retries op (a non-blocking attempt) until it succeeds; false after a generous deadline.
template <class F>
bool Eventually(F&& op) {
  // The deadline is set once for the whole loop and looked at only after a failed attempt, so op
  // runs at least once.
  SteadyTime deadline = In(20s);
  while (!op()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// --- hand-over and queueing ---------------------------------------------------------------------

// An offer waits without a thread; `taken` runs once, when a receiver takes the value, and never
// after a withdrawal or a close.
TEST(OfferTest, WaitsUntilTakenWithdrawnOrClosed) {
  struct Case {
    const char* name;
    std::function<void(Chan<int>&, Offer<int>&)> act;
    bool taken;
  };
  const Case cases[] = {
      {"a receiver takes it", [](Chan<int>& ch, Offer<int>&) { EXPECT_EQ(ch.TryRecv().value, 7); }, true},
      {"withdrawn", [](Chan<int>&, Offer<int>& o) { EXPECT_TRUE(o.Withdraw()); }, false},
      {"closed", [](Chan<int>& ch, Offer<int>&) { ch.Close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(0);
    std::atomic<int> taken{0};
    // With capacity 0 and no receiver, the offer has nowhere to put its value and must wait.
    Offer<int> offer(ch, 7, [&] { ++taken; });
    EXPECT_FALSE(offer.TakenAtOnce());
    c.act(ch, offer);
    // Read right after act on the same thread, so the callback must already have run inside
    // TryRecv.
    EXPECT_EQ(taken.load(), c.taken ? 1 : 0);
    EXPECT_FALSE(offer.Withdraw()) << "no longer waiting";
    // After a take or a withdrawal the open channel is merely empty; after the close it reports
    // kClosed, which also shows that the 7 was not left to drain.
    EXPECT_EQ(ch.TryRecv().status, ch.IsClosed() ? RecvStatus::kClosed : RecvStatus::kEmpty) << "nothing else came";
  }
}

TEST(OfferTest, AWaitingReceiverOrAFreeSlotTakesItAtOnce) {
  Chan<int> slot(1);
  Offer<int> queued(slot, 1, [] { ADD_FAILURE() << "taken at once: no call"; });
  EXPECT_TRUE(queued.TakenAtOnce());
  EXPECT_EQ(slot.TryRecv().value, 1);

  Chan<int> hand(0);
  std::optional<int> got;
  std::thread receiver([&] { got = hand.Recv(); });
  std::optional<Offer<int>> offer;
  // The receiver may reach Recv before or after the offer is made, and only the first order tests
  // the immediate hand-over. Each attempt therefore makes a fresh offer of the same 2, so got ends
  // as 2 whichever attempt succeeds.
  ASSERT_TRUE(Eventually([&] {
    offer.emplace(hand, 2, [] {});
    if (offer->TakenAtOnce()) return true;
    // The receiver was not waiting yet; it may have taken the waiting offer since: then another
    // receiver waits for the next one.
    if (!offer->Withdraw()) {
      // The join must come first: assigning to a std::thread that is still joinable terminates the
      // process, and both receivers write got.
      receiver.join();
      receiver = std::thread([&] { got = hand.Recv(); });
    }
    offer.reset();
    return false;
  }));
  receiver.join();
  EXPECT_EQ(got, 2);
}

// A receiver that selects on the offered channel and others gets the offer, and `taken` runs on
// the receiver's side before the select returns.
TEST(OfferTest, SelectTakesTheOfferAndTheCallRunsBeforeItReturns) {
  Chan<int> ch(0);
  Latch quit;
  std::atomic<bool> taken{false};
  Offer<int> offer(ch, 5, [&] { taken = true; });
  std::optional<int> got;
  // quit stays open, so the waiting offer is the one ready case; Select returns its position in
  // the argument list, 1.
  ASSERT_EQ(Select(RecvCase(quit), RecvCase(ch, &got)), 1);
  EXPECT_EQ(got, 5);
  EXPECT_TRUE(taken.load());
}

TEST(OfferTest, OnAClosedChannelPanics) {
  Chan<int> ch(0);
  ch.Close();
  // The constructor itself panics, so no Offer object comes to exist.
  EXPECT_EQ(PanicOf([&] { Offer<int> o(ch, 1, [] {}); }), "send on closed channel");
}

TEST(ChanTest, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waits";
  // A result of -1 means the deadline passed with no case carried out.
  EXPECT_EQ(SelectUntil(In(20ms), SendCase(ch, 2)), -1);
  EXPECT_EQ(ch.TryRecv().status, RecvStatus::kEmpty) << "a failed send left a value behind";

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(7);
    sent = true;
  });
  // Gives a faulty Send time to return early. If the sender thread starts late, the check below
  // still holds, so a slow machine cannot fail it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "Send returned before the value was taken";
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  // Checked only after the join, because Recv can return before the sender thread has reached its
  // store to sent.
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, WaitingReceiverTakesTrySend) {
  Chan<int> ch;
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  // On an unbuffered channel TrySend succeeds only when a receiver is already waiting, so the
  // retries last until the thread blocks in Recv.
  EXPECT_TRUE(Eventually([&] { return ch.TrySend(5); }));
  receiver.join();
  EXPECT_EQ(got, 5);
}

TEST(ChanTest, ReceiverWaitingInSelectTakesSend) {
  Chan<int> a, b;
  Latch quit;
  std::optional<int> from_a, from_b;
  int chosen = -1;
  std::thread receiver(
      [&] { chosen = Select(RecvCase(a, &from_a), RecvCase(quit), RecvCase(b, &from_b)); });
  EXPECT_TRUE(Eventually([&] { return b.TrySend(9); }));
  receiver.join();
  EXPECT_EQ(chosen, 2);
  EXPECT_EQ(from_b, 9);
  EXPECT_FALSE(from_a.has_value());
  // An unbuffered TrySend needs a waiting receiver, so a failure here shows that the select
  // withdrew from a when b was chosen.
  EXPECT_FALSE(a.TrySend(1)) << "the select left a receiver behind on a";
}

TEST(ChanTest, BufferedIsFifoAndBlocksWhenFull) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(ch.TrySend(4));  // wraps around the ring
  // The 4 went in after the 1 came out, so the order must be 2, 3, 4 across the wrap.
  for (int want = 2; want <= 4; ++want) EXPECT_EQ(ch.Recv(), want);
}

TEST(ChanTest, BlockedSenderGetsTheFreedSlot) {
  // The sender must be blocked before the slot frees; a round in which it came too late (the slot
  // is still empty right after the receive) proves nothing and is run again.
  for (int round = 1; round <= 8; ++round) {
    Chan<int> ch(1);
    ch.Send(1);
    std::thread sender([&] { ch.Send(2); });
    // The wait grows from 20 ms to 160 ms over the eight rounds, so a slow machine gets more time
    // to block the sender.
    std::this_thread::sleep_for(round * 20ms);
    EXPECT_EQ(ch.Recv(), 1);
    // A length of 1 means the sender's 2 already holds the only slot, so TrySend(3) has to fail.
    // Without the refill, a 3 could get in ahead of the 2 and spoil the receive below, so it is
    // not tried.
    bool refilled = ch.Len() == 1;
    if (refilled) {
      EXPECT_FALSE(ch.TrySend(3)) << "a later send overtook the blocked one";
    }
    EXPECT_EQ(ch.Recv(), 2);
    sender.join();
    if (refilled) return;
  }
  ADD_FAILURE() << "the freed slot never went to the blocked sender";
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ch.Send(std::make_unique<int>(3));
  std::optional<std::unique_ptr<int>> got = ch.Recv();
  // Both the optional and the pointer inside it are checked before the double dereference.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 3);

  // The value of a send case not chosen stays with the case.
  Chan<std::unique_ptr<int>> full(1);
  full.Send(std::make_unique<int>(0));
  // A named case, so that it can be passed to several selects and still own its pointer after
  // those that do not choose it.
  SendCase<std::unique_ptr<int>> kept(full, std::make_unique<int>(1));
  // full still holds the 0, so kept cannot send, while ch has a free slot: case 1 is the one ready
  // choice.
  EXPECT_EQ(Select(kept, SendCase(ch, std::make_unique<int>(2))), 1);
  EXPECT_EQ(**ch.Recv(), 2);
  // The slot is still taken, so only the receive is ready. It discards the 0 and frees the slot,
  // which lets kept send its 1 in the next select.
  EXPECT_EQ(Select(RecvCase(full), kept), 0);
  EXPECT_EQ(Select(kept), 0);
  EXPECT_EQ(**full.Recv(), 1);
}

// --- close ----------------------------------------------------------------------------------------

TEST(ChanTest, ReceiversDrainThenSeeClosed) {
  Chan<int> ch(2);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_EQ(ch.Recv(), 1);
  // Closed, but a buffered value remains: the status must be kValue until the buffer is drained.
  TryRecvResult<int> r = ch.TryRecv();
  EXPECT_EQ(r.status, RecvStatus::kValue);
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv().status, RecvStatus::kClosed);
  EXPECT_EQ(ch.RecvUntil(In(10s)).status, RecvStatus::kClosed);

  // Starts non-empty so that the reset by the select can be seen.
  std::optional<int> out = 42;
  EXPECT_EQ(Select(RecvCase(ch, &out)), 0);
  EXPECT_FALSE(out.has_value()) << "a receive case on a closed channel leaves its output empty";
}

TEST(ChanTest, CloseWakesEveryBlockedReceiver) {
  Chan<int> ch;
  Chan<int> other;
  constexpr int kReceivers = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  // Receivers 0 and 2 block in Recv, 1 and 3 in a select. Nothing is sent on or closes other, so
  // those selects can end only with case 1.
  for (int i = 0; i < kReceivers; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        if (ch.Recv() == std::nullopt) ++woken;
      } else {
        std::optional<int> out = 1;
        if (Select(RecvCase(other), RecvCase(ch, &out)) == 1 && !out) ++woken;
      }
    });
  }
  std::this_thread::sleep_for(20ms);  // let them block (they see the close either way)
  ch.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, kReceivers);
}

TEST(ChanTest, CloseWakesBlockedSendersWithPanic) {
  Chan<int> ch;
  Chan<int> other;
  std::string plain, in_select;
  // The panic has to be caught on the thread that sends, since an exception leaving a thread
  // function terminates the process.
  std::thread a([&] { plain = PanicOf([&] { ch.Send(1); }); });
  std::thread b([&] { in_select = PanicOf([&] { Select(SendCase(ch, 2), RecvCase(other)); }); });
  // Makes it likely that both senders are blocked at the close; one that comes later meets a
  // closed channel and panics with the same text.
  std::this_thread::sleep_for(20ms);
  ch.Close();
  a.join();
  b.join();
  EXPECT_EQ(plain, "send on closed channel");
  EXPECT_EQ(in_select, "send on closed channel");
  EXPECT_EQ(ch.Recv(), std::nullopt) << "a failed send delivered its value";
}

TEST(ChanTest, MisusePanicsWithGoTexts) {
  // The free slot matters: a send that ignored the close would return and fail the text comparison
  // instead of blocking the test.
  Chan<int> closed(1);
  closed.Close();
  struct Case {
    const char* name;
    std::function<void()> op;
    const char* text;
  } cases[] = {
      {"Send", [&] { closed.Send(1); }, "send on closed channel"},
      {"TrySend", [&] { closed.TrySend(1); }, "send on closed channel"},
      {"TrySelect", [&] { TrySelect(SendCase(closed, 1)); }, "send on closed channel"},
      {"Close twice", [&] { closed.Close(); }, "close of closed channel"},
      {"Close nil", [] { Chan<int>::Nil().Close(); }, "close of nil channel"},
  };
  for (const Case& c : cases) EXPECT_EQ(PanicOf(c.op), c.text) << c.name;
  // Buffered values are delivered before kClosed is reported, so this also shows that none of the
  // failed sends left its 1 in the slot.
  EXPECT_EQ(closed.TryRecv().status, RecvStatus::kClosed);
}

// --- non-blocking and timed ----------------------------------------------------------------------

TEST(ChanTest, TryRecvReportsEmptyValueClosed) {
  Chan<std::string> ch(1);
  EXPECT_EQ(ch.TryRecv().status, RecvStatus::kEmpty);
  ch.Send("x");
  TryRecvResult<std::string> r = ch.TryRecv();
  EXPECT_EQ(r.status, RecvStatus::kValue);
  EXPECT_EQ(r.value, "x");
  ch.Close();
  // Assigned over the earlier result that held "x", so the value must come back empty as well as
  // the status changed.
  r = ch.TryRecv();
  EXPECT_EQ(r.status, RecvStatus::kClosed);
  EXPECT_FALSE(r.value.has_value());
}

TEST(ChanTest, RecvUntilWaitsForTheDeadline) {
  Chan<int> ch;
  SteadyTime deadline = In(30ms);
  EXPECT_EQ(ch.RecvUntil(deadline).status, RecvStatus::kEmpty);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline) << "returned before the deadline";

  // Either side may arrive first; the 20 s below is only a bound that keeps a failure from hanging
  // the test.
  std::thread sender([&] { ch.Send(3); });
  TryRecvResult<int> r = ch.RecvUntil(In(20s));
  sender.join();
  EXPECT_EQ(r.status, RecvStatus::kValue);
  EXPECT_EQ(r.value, 3);

  // The delay makes it likely that the receiver is already waiting, so a deadline that wrapped
  // into the past would show up as an empty result.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    ch.Send(5);
  });
  EXPECT_EQ(ch.RecvUntil(SteadyTime::max()).value, 5) << "a far deadline must not overflow";
  late.join();

  Chan<int> ready(1);
  ready.Send(4);
  EXPECT_EQ(ready.RecvUntil(In(-1ms)).value, 4) << "a passed deadline still takes a ready value";
  // The 4 is gone by now, so the earliest possible deadline yields kEmpty.
  EXPECT_EQ(ready.RecvUntil(SteadyTime::min()).status, RecvStatus::kEmpty);
}

// --- nil channel -------------------------------------------------------------------------------

TEST(ChanTest, NilChannelIsNeverReady) {
  // A nil channel differs from a default-constructed one, which is a real unbuffered channel.
  Chan<int> nil = Chan<int>::Nil();
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(Chan<int>().IsNil());
  EXPECT_FALSE(nil.TrySend(1));
  EXPECT_EQ(nil.TryRecv().status, RecvStatus::kEmpty);
  EXPECT_EQ(nil.RecvUntil(In(10ms)).status, RecvStatus::kEmpty);
  EXPECT_FALSE(nil.IsClosed());
  EXPECT_EQ(nil.Len(), 0u);
  EXPECT_EQ(SelectUntil(In(10ms), RecvCase(nil), SendCase(nil, 1)), -1);

  Chan<int> ready(1);
  // Each round refills the slot that the last select emptied, so ready is the only case able to
  // proceed. Repeating it guards against a random choice that picks a nil case only now and then.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ready.TrySend(i));
    EXPECT_EQ(Select(RecvCase(nil), SendCase(nil, 0), RecvCase(ready)), 2);
  }
}

TEST(ChanTest, HandlesCompareByIdentity) {
  Chan<int> a, b;
  Chan<int> a2 = a;
  EXPECT_TRUE(a == a2);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(Chan<int>::Nil() == Chan<int>::Nil());
  // Copies are handles to one channel, so closing through a2 is seen through a.
  a2.Close();
  EXPECT_TRUE(a.IsClosed());
  Latch l;
  Latch l2 = l;
  EXPECT_TRUE(l == l2);
  EXPECT_FALSE(l == Latch());
}

// --- latch ---------------------------------------------------------------------------------------

TEST(LatchTest, ClosesOnceAndStaysReady) {
  Latch l;
  EXPECT_FALSE(l.IsClosed());
  EXPECT_FALSE(l.WaitUntil(In(10ms)));
  EXPECT_EQ(TrySelect(RecvCase(l)), -1);
  // Close returns true for the call that closed the latch and false afterwards. Unlike a second
  // close of a channel, it does not panic.
  EXPECT_TRUE(l.Close());
  EXPECT_FALSE(l.Close());
  EXPECT_TRUE(l.IsClosed());
  l.Wait();
  // A passed deadline still gives true, because the closed state counts before the time.
  EXPECT_TRUE(l.WaitUntil(In(-1s)));
  // Receiving from a closed latch uses nothing up, so the case is ready each time.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TrySelect(RecvCase(l)), 0);
}

TEST(LatchTest, ConcurrentClosersAndWaiters) {
  Latch l;
  std::atomic<int> closers{0}, waiters{0};
  std::vector<std::thread> threads;
  // Two waiters per round make eight in all, half without a deadline. One that starts after the
  // close still returns, as the latch stays closed.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      l.Wait();
      ++waiters;
    });
    threads.emplace_back([&] {
      if (l.WaitUntil(In(20s))) ++waiters;
    });
  }
  std::this_thread::sleep_for(10ms);
  // Four threads race to close; summing their results shows that exactly one was told it did so.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { closers += l.Close() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(closers, 1);
  EXPECT_EQ(waiters, 8);
}

// --- select --------------------------------------------------------------------------------------

TEST(SelectTest, CarriesOutTheReadyCase) {
  Chan<int> ints(1);
  Chan<std::string> strs(1);
  Chan<int> out(1);
  Latch quit;
  std::optional<int> i;
  std::optional<std::string> s;

  EXPECT_EQ(TrySelect(RecvCase(ints, &i), RecvCase(strs, &s), RecvCase(quit)), -1);
  strs.Send("hi");
  i = 5;  // left over from an earlier round
  EXPECT_EQ(Select(RecvCase(ints, &i), RecvCase(strs, &s), RecvCase(quit)), 1);
  EXPECT_EQ(s, "hi");
  EXPECT_FALSE(i.has_value()) << "a case not chosen kept an old value";

  // ints is empty and quit still open, while out has a free slot, so the send at index 1 is the
  // only ready case.
  EXPECT_EQ(Select(RecvCase(ints, &i), SendCase(out, 8), RecvCase(quit)), 1);
  EXPECT_EQ(out.Recv(), 8);

  quit.Close();
  EXPECT_EQ(Select(RecvCase(ints, &i), RecvCase(strs, &s), RecvCase(quit)), 2);

  // With no cases nothing can be ready, and the result is the same -1.
  EXPECT_EQ(TrySelect(), -1);
}

TEST(SelectTest, UntilTimesOutWithoutTakingAnything) {
  Chan<int> a, b;
  SteadyTime deadline = In(30ms);
  EXPECT_EQ(SelectUntil(deadline, RecvCase(a), SendCase(b, 1)), -1);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(b.TrySend(2)) << "the timed-out select left a waiter behind";
  EXPECT_EQ(a.TryRecv().status, RecvStatus::kEmpty);
}

TEST(SelectTest, SelectHandsOverToSelect) {
  // Nothing uses the other end of never, so each select can finish only by meeting the other one
  // on ch. Whichever thread arrives first waits, and no sleep is needed.
  Chan<int> ch, never;
  std::optional<int> got;
  int send_idx = -1, recv_idx = -1;
  std::thread sender([&] { send_idx = Select(RecvCase(never), SendCase(ch, 11)); });
  std::thread receiver([&] { recv_idx = Select(RecvCase(ch, &got), RecvCase(never)); });
  sender.join();
  receiver.join();
  EXPECT_EQ(send_idx, 1);
  EXPECT_EQ(recv_idx, 0);
  EXPECT_EQ(got, 11);
}

TEST(SelectTest, PicksAmongReadyCasesAtRandom) {
  Chan<int> a(1), b(1);
  Latch closed;
  closed.Close();
  int counts[3] = {};
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    // The results are ignored on purpose: a slot not chosen in the last round is still full, and
    // either way all three cases are ready for the select.
    a.TrySend(0);
    b.TrySend(0);
    int k = Select(RecvCase(a), RecvCase(b), RecvCase(closed));
    ASSERT_GE(k, 0);
    ++counts[k];
  }
  // An even choice gives about 1000 picks per case. The bound of 500 is far enough below that for
  // chance not to fail the test, yet catches a fixed preference.
  for (int k = 0; k < 3; ++k) EXPECT_GT(counts[k], kRounds / 6) << "case " << k;
}

// --- stress --------------------------------------------------------------------------------------

// Values each producer sends. Smaller on Windows, where a thread hand-off under emulation costs
// about a millisecond; the native and sanitizer runs carry the volume.
#ifdef _WIN32
constexpr int kPerProducer = 800;
#else
// With four producers this makes 16000 values for each run, against 3200 with the smaller count.
constexpr int kPerProducer = 4000;
#endif

// Every value 0..n-1 must be received exactly once.
class Ledger {
 public:
  // Sized once here, because atomics cannot be moved when a vector grows. The counters start at
  // zero.
  explicit Ledger(int n) : seen_(n) {}
  // Called from several consumers at once. A value out of range fails the test and returns before
  // either counter changes, so it cannot index past the vector.
  void Got(int v) {
    ASSERT_GE(v, 0);
    ASSERT_LT(v, static_cast<int>(seen_.size()));
    seen_[v].fetch_add(1);
    total_.fetch_add(1);
  }
  int total() const { return total_; }
  // The total alone is not enough: one value lost and another received twice would cancel out.
  // Call it after the consumers are joined.
  void ExpectEachOnce() const {
    for (size_t v = 0; v < seen_.size(); ++v) {
      ASSERT_EQ(seen_[v].load(), 1) << "value " << v;
    }
  }

 private:
  std::vector<std::atomic<int>> seen_;
  std::atomic<int> total_{0};
};

TEST(ChanStressTest, ProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4;
  for (size_t cap : {0, 1, 16}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    Chan<int> ch(cap);
    Ledger ledger(kProducers * kPerProducer);
    std::vector<std::thread> producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // Gives each producer its own range: with 4000 per producer, producer 1 sends 4000 to
        // 7999.
        for (int i = 0; i < kPerProducer; ++i) ch.Send(p * kPerProducer + i);
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        for (;;) {
          std::optional<int> v;
          if (c % 2 == 0) {
            v = ch.Recv();
          } else {
            TryRecvResult<int> r = ch.RecvUntil(In(1ms));
            // Empty means only that the 1 ms ran out, so the consumer tries again. A closed
            // channel leaves v empty and ends the loop below.
            if (r.status == RecvStatus::kEmpty) continue;
            v = r.value;
          }
          if (!v) return;
          ledger.Got(*v);
        }
      });
    }
    // The order matters: closing while a producer still sends would make it panic on its thread,
    // and without the close the consumers would never end. They drain what is buffered before they
    // stop.
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(ledger.total(), kProducers * kPerProducer);
    ledger.ExpectEachOnce();
  }
}

// Producers offer each value to one of two channels through a select that may time out (a value
// whose send timed out must not have arrived, and is offered again); consumers select over both
// channels and a quit latch, some with deadlines.
TEST(SelectStressTest, SelectsLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4;
  constexpr int kTotal = kProducers * kPerProducer;
  Chan<int> a, b(4);
  Latch quit;
  Ledger ledger(kTotal);
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        // Every third value is sent with a deadline, alternating between 0 and 1 ms: i = 0 gives
        // 0, i = 3 gives 1, i = 6 gives 0. The same v is retried until sent, so a timed-out send
        // that did arrive would be counted twice.
        if (i % 3 == 0) {
          while (SelectUntil(In(std::chrono::milliseconds(i % 2)), SendCase(a, v), SendCase(b, v)) <
                 0) {
            ++timeouts;
          }
        } else {
          ASSERT_GE(Select(SendCase(a, v), SendCase(b, v)), 0);
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      for (;;) {
        std::optional<int> va, vb;
        // The two kinds of consumer list the cases in different orders, so k serves only to detect
        // a timeout; va and vb tell which channel delivered.
        int k = c % 2 == 0 ? Select(RecvCase(a, &va), RecvCase(b, &vb), RecvCase(quit))
                           : SelectUntil(In(1ms), RecvCase(quit), RecvCase(b, &vb), RecvCase(a, &va));
        if (k < 0) {
          ++timeouts;
          continue;
        }
        if (va) {
          ledger.Got(*va);
        } else if (vb) {
          ledger.Got(*vb);
        } else {
          // a and b are never closed, so a chosen case that filled neither output must be quit.
          return;  // quit
        }
        EXPECT_FALSE(va && vb) << "one select received twice";
        // Closed only when the last value has been counted, so quit cannot make a consumer leave
        // values behind. More than one consumer may see the full total, which is fine because a
        // latch can be closed again.
        if (ledger.total() == kTotal) quit.Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ledger.total(), kTotal);
  ledger.ExpectEachOnce();
  EXPECT_EQ(a.TryRecv().status, RecvStatus::kEmpty);
  EXPECT_EQ(b.TryRecv().status, RecvStatus::kEmpty);
}

}  // namespace
}  // namespace ks::core
