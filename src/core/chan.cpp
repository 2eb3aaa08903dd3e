// The channel machinery: per-channel lock and queues of waiting cases, and the select.
//
// Lock order: channel locks (several at once only in address order) before a waiter's lock; a
// waiter's lock is never held while a channel lock is taken. A waiting case is completed only by
// whoever first sets its waiter's `fired` (under the waiter's lock), and the transfer is done in
// the same critical section, so a select completes at most one case. A select that wakes takes
// the lock of every channel it waited on to unlink its cases; after that no other thread can still
// refer to its cases or its waiter, which live on its stack.
#include "core/chan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/panic.h"

namespace ks::core::detail {

namespace {

constexpr int kNotFired = -1;
constexpr int kTimedOut = -2;

// Queue of waiting cases, linked through SelectCase::prev/next.
struct WaitQueue {
  SelectCase* head = nullptr;
  SelectCase* tail = nullptr;

  void PushBack(SelectCase* c) {
    c->prev = tail;
    c->next = nullptr;
    if (tail != nullptr) {
      tail->next = c;
    } else {
      head = c;
    }
    tail = c;
    c->queue = this;
  }
  void Remove(SelectCase* c) {
    if (c->prev != nullptr) {
      c->prev->next = c->next;
    } else {
      head = c->next;
    }
    if (c->next != nullptr) {
      c->next->prev = c->prev;
    } else {
      tail = c->prev;
    }
    c->prev = c->next = nullptr;
    c->queue = nullptr;
  }
  SelectCase* PopFront() {
    SelectCase* c = head;
    if (c != nullptr) Remove(c);
    return c;
  }
};

// Small scratch arrays for a select, on the stack for the common sizes.
template <class T>
class Scratch {
 public:
  explicit Scratch(int n) : data_(inline_.data()) {
    if (n > static_cast<int>(inline_.size())) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  T& operator[](int i) { return data_[i]; }
  T* begin() { return data_; }

 private:
  std::array<T, 8> inline_{};
  std::vector<T> heap_;
  T* data_;
};

uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Per-thread generator for the select's case order.
uint64_t NextRandom() {
  static std::atomic<uint64_t> seeds{0};
  thread_local uint64_t state = [] {
    uint64_t s = static_cast<uint64_t>(
                     std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (seeds.fetch_add(1, std::memory_order_relaxed) * 0xd1342543de82ef95ULL);
    SplitMix(s);
    return s;
  }();
  return SplitMix(state);
}

class Signal final : public ChanCore {
 public:
  Signal() : ChanCore(0) {}
  void Store(std::size_t, void*) override {}
  void Take(std::size_t, void*) override {}
  void Hand(void*, void*) override {}
};

}  // namespace

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int fired = kNotFired;  // index of the completed case, or kTimedOut
  std::function<void()> taken;  // an offer's: run when its value is taken, instead of a wake-up
};

struct ChanCore::Sync {
  mutable std::mutex mu;
  bool closed = false;
  std::size_t head = 0;  // ring slot of the oldest queued value
  std::size_t len = 0;
  WaitQueue senders;
  WaitQueue receivers;
};

// Channel operations. TrySend and TryRecv run with the channel's lock held; Close takes it.
struct ChanOps {
  static ChanCore::Sync& S(ChanCore* ch) { return *ch->sync_; }
  static std::mutex& Mu(ChanCore* ch) { return ch->sync_->mu; }

  // Completes the waiting case c if its select has not completed another case (or timed out):
  // runs `complete` and wakes the waiter. False when the waiter was already done.
  template <class F>
  static bool Fire(SelectCase* c, F&& complete) {
    Waiter* w = c->waiter;
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->fired != kNotFired) return false;
    w->fired = c->index;
    complete();
    if (!w->taken) {
      w->cv.notify_one();
    } else if (!c->closed) {
      w->taken();
    }
    return true;
  }

  static bool PostOffer(ChanCore* ch, SelectCase* c, void* value, std::shared_ptr<Waiter>* waiter,
                        std::function<void()> taken) {
    std::lock_guard<std::mutex> lock(Mu(ch));
    if (S(ch).closed) ThrowPanic("send on closed channel");
    if (TrySend(ch, value)) return true;
    *waiter = std::make_shared<Waiter>();
    (*waiter)->taken = std::move(taken);
    c->core = ch;
    c->send = true;
    c->value = value;
    c->waiter = waiter->get();
    c->index = 0;
    c->closed = false;
    S(ch).senders.PushBack(c);
    return false;
  }

  static bool WithdrawOffer(ChanCore* ch, SelectCase* c) {
    std::lock_guard<std::mutex> lock(Mu(ch));
    if (c->queue == nullptr) return false;
    static_cast<WaitQueue*>(c->queue)->Remove(c);
    return true;
  }

  // Sends *src without waiting; false when no receiver waits and the ring is full. The channel
  // must not be closed.
  static bool TrySend(ChanCore* ch, void* src) {
    ChanCore::Sync& s = S(ch);
    while (SelectCase* r = s.receivers.PopFront()) {
      if (Fire(r, [&] { ch->Hand(src, r->value); })) return true;
    }
    if (s.len < ch->cap_) {
      ch->Store((s.head + s.len) % ch->cap_, src);
      ++s.len;
      return true;
    }
    return false;
  }

  // Receives into *dst without waiting; true when a value came or the channel is closed and
  // drained (then *dst is emptied).
  static bool TryRecv(ChanCore* ch, void* dst) {
    ChanCore::Sync& s = S(ch);
    if (s.len > 0) {
      ch->Take(s.head, dst);
      s.head = (s.head + 1) % ch->cap_;
      --s.len;
      // A freed slot goes to the first waiting sender, keeping the queue order.
      while (SelectCase* w = s.senders.PopFront()) {
        if (Fire(w, [&] {
              ch->Store((s.head + s.len) % ch->cap_, w->value);
              ++s.len;
            })) {
          break;
        }
      }
      return true;
    }
    while (SelectCase* w = s.senders.PopFront()) {
      if (Fire(w, [&] { ch->Hand(w->value, dst); })) return true;
    }
    if (s.closed) {
      ch->Hand(nullptr, dst);
      return true;
    }
    return false;
  }

  static bool Close(ChanCore* ch, bool once) {
    ChanCore::Sync& s = S(ch);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (!s.closed) {
        s.closed = true;
        auto wake = [&](WaitQueue& q, bool sender) {
          while (SelectCase* c = q.PopFront()) {
            Fire(c, [&] {
              c->closed = true;
              if (!sender) ch->Hand(nullptr, c->value);
            });
          }
        };
        wake(s.receivers, false);
        wake(s.senders, true);
        return true;
      }
    }
    if (once) return false;
    ThrowPanic("close of closed channel");
  }
};

ChanCore::ChanCore(std::size_t capacity) : sync_(std::make_unique<Sync>()), cap_(capacity) {}

ChanCore::~ChanCore() = default;

bool ChanCore::Close(bool once) { return ChanOps::Close(this, once); }

bool ChanCore::IsClosed() const {
  std::lock_guard<std::mutex> lock(sync_->mu);
  return sync_->closed;
}

std::size_t ChanCore::Len() const {
  std::lock_guard<std::mutex> lock(sync_->mu);
  return sync_->len;
}

std::shared_ptr<ChanCore> NewSignal() { return std::make_shared<Signal>(); }

void PanicCloseNil() { ThrowPanic("close of nil channel"); }

bool PostOffer(ChanCore* ch, SelectCase* c, void* value, std::shared_ptr<Waiter>* waiter,
               std::function<void()> taken) {
  return ChanOps::PostOffer(ch, c, value, waiter, std::move(taken));
}

bool WithdrawOffer(ChanCore* ch, SelectCase* c) { return ChanOps::WithdrawOffer(ch, c); }

int SelectImpl(SelectCase* cases, int n, SelectMode mode, SteadyTime deadline) {
  // The distinct channels, in address order: the order their locks are taken in.
  Scratch<ChanCore*> chans(n);
  int m = 0;
  for (int i = 0; i < n; ++i) {
    if (cases[i].core != nullptr) chans[m++] = cases[i].core;
  }
  std::sort(chans.begin(), chans.begin() + m, std::less<ChanCore*>());
  m = static_cast<int>(std::unique(chans.begin(), chans.begin() + m) - chans.begin());

  // A random order of the cases: the first ready one in it is a uniform pick among the ready.
  Scratch<int> order(n);
  for (int i = 0; i < n; ++i) {
    int j = static_cast<int>(NextRandom() % static_cast<uint64_t>(i + 1));
    order[i] = order[j];
    order[j] = i;
  }

  auto lock_all = [&] {
    for (int k = 0; k < m; ++k) ChanOps::Mu(chans[k]).lock();
  };
  auto unlock_all = [&] {
    for (int k = m - 1; k >= 0; --k) ChanOps::Mu(chans[k]).unlock();
  };

  lock_all();
  int chosen = -1;
  bool send_on_closed = false;
  for (int k = 0; k < n && chosen < 0; ++k) {
    SelectCase& c = cases[order[k]];
    if (c.core == nullptr) continue;
    if (c.send) {
      if (ChanOps::S(c.core).closed) {
        send_on_closed = true;
        chosen = order[k];
      } else if (ChanOps::TrySend(c.core, c.value)) {
        chosen = order[k];
      }
    } else if (ChanOps::TryRecv(c.core, c.value)) {
      chosen = order[k];
    }
  }
  if (chosen >= 0 || mode == SelectMode::kPoll ||
      (mode == SelectMode::kUntil && std::chrono::steady_clock::now() >= deadline)) {
    unlock_all();
    if (send_on_closed) ThrowPanic("send on closed channel");
    return chosen;
  }

  Waiter waiter;
  for (int i = 0; i < n; ++i) {
    SelectCase& c = cases[i];
    if (c.core == nullptr) continue;
    c.waiter = &waiter;
    c.index = i;
    c.closed = false;
    auto& s = ChanOps::S(c.core);
    (c.send ? s.senders : s.receivers).PushBack(&c);
  }
  unlock_all();

  int fired;
  {
    std::unique_lock<std::mutex> lock(waiter.mu);
    if (mode == SelectMode::kUntil) {
      // Waits an hour at most at a time: where the library converts a steady deadline to the
      // system clock, a far one (SteadyTime::max()) overflows into one already passed.
      while (waiter.fired == kNotFired) {
        SteadyTime now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          waiter.fired = kTimedOut;
          break;
        }
        waiter.cv.wait_until(lock, std::min(deadline, now + std::chrono::hours(1)));
      }
    } else {
      waiter.cv.wait(lock, [&] { return waiter.fired != kNotFired; });
    }
    fired = waiter.fired;
  }

  // Unlink the cases still queued. Taking each lock also waits out any thread that holds a case
  // of this select while it looks at the waiter.
  for (int k = 0; k < m; ++k) {
    std::lock_guard<std::mutex> lock(ChanOps::Mu(chans[k]));
    for (int i = 0; i < n; ++i) {
      SelectCase& c = cases[i];
      if (c.core == chans[k] && c.queue != nullptr) static_cast<WaitQueue*>(c.queue)->Remove(&c);
    }
  }

  if (fired == kTimedOut) return -1;
  if (cases[fired].send && cases[fired].closed) ThrowPanic("send on closed channel");
  return fired;
}

}  // namespace ks::core::detail

namespace ks::core {

Latch::Latch() : state_(detail::NewSignal()) {}

bool Latch::Close() const { return state_->Close(true); }

bool Latch::IsClosed() const { return state_->IsClosed(); }

void Latch::Wait() const { Select(RecvCase(*this)); }

bool Latch::WaitUntil(SteadyTime deadline) const {
  return SelectUntil(deadline, RecvCase(*this)) == 0;
}

}  // namespace ks::core
