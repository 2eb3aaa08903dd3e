#include "core/cadencer/cadencer.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <optional>

#include "core/panic.h"

namespace ks::cadencer {
namespace {

// The last 32 recorded outcomes as bits (newest in bit 0; 1 = taken, 0 = lost) and how many were
// recorded, counted up to 31.
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;

  int PercentSuccess() const { return std::popcount(val) * 100 / 32; }
  // Records an outcome; returns whether 31 samples were recorded before it.
  bool Record(bool taken) {
    val = val << 1 | (taken ? 1u : 0u);
    bool full = samples == 31;
    if (!full) ++samples;
    return full;
  }
};

// A subscriber's fields; all of them (but name and ch, which never change) belong to the
// ticker's mux.
struct SubState {
  SubState(std::string n) : name(std::move(n)) {}

  const std::string name;
  const core::Chan<core::Time> ch{1};
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  int64_t dropped = 0;
  int period = 1;
  int ticksToSkip = 0;
  int minSuccessPct = 0;
  std::optional<MovingAverage> successPct;

  void CloseCh() {
    if (chClosed) return;
    chClosed = true;
    ch.Close();
  }
};

// The ticker's fields, shared by the ticker, its timer's calls and its subscribers' handles.
struct State {
  explicit State(core::Clock& c) : clock(c) {}

  std::mutex mux;
  std::map<std::string, std::shared_ptr<SubState>> subscribers;
  // The ticks, once aligned: the next one at `next` on the steady clock, then one every `period`.
  // One timer of the clock is set for the first tick that delivers to some subscriber; the ticks
  // before it change only the counts of ticks to skip, and are caught up (in order, before
  // anything else changes) by the timer's call and by every operation that reads or changes the
  // subscriptions. So an idle ticker costs a wake-up only when a tick is due somewhere.
  bool running = false;
  core::SteadyTime next{};
  core::Duration period{};
  core::Clock& clock;
  std::weak_ptr<State> self;
  // The timer set (the alignment wait, or the next delivery), and the generation of the call it
  // makes: a call that finds another generation was replaced while it ran, and does nothing.
  std::optional<uint64_t> timer;
  uint64_t generation = 0;
  core::Latch stopCh;
  core::Latch finishCh;
  bool stopChClosed = false;
  bool finishChClosed = false;
  int64_t dropped = 0;

  // Under mux.
  void CloseFinishIfDone() {
    if (stopChClosed && !finishChClosed && subscribers.empty()) {
      finishChClosed = true;
      finishCh.Close();
    }
  }
  void CloseAllQueues() {
    for (auto& [name, sub] : subscribers) sub->CloseCh();
  }

  // Delivers every tick due by now, under mux.
  void CatchUp() {
    if (!running || stopChClosed) return;
    const core::SteadyTime now = core::Steady();
    if (next > now) return;
    const core::Time wallNow = core::Now();
    for (; next <= now; next += period) Deliver(wallNow - (now - next));
  }

  // Under mux, after CatchUp: the first tick that delivers to a subscriber; max when none will
  // until the subscriptions change.
  core::SteadyTime NextDelivery() const {
    core::SteadyTime due = core::SteadyTime::max();
    for (const auto& [name, s] : subscribers) {
      if (!s->started || s->chClosed || s->ticksToSkip < 0) continue;
      due = std::min(due, next + period * s->ticksToSkip);
    }
    return due;
  }

  // Under mux: takes back the timer set.
  void Disarm() {
    ++generation;
    if (timer) clock.Cancel(*timer);
    timer.reset();
  }

  // Under mux, once the subscriptions changed or a delivery is due: catches up and sets the
  // timer for the next delivery (before the aligned instant the alignment wait stays set). A
  // clock that moved on between its reading and the Schedule would have set the timer late by as
  // much: then it is set again.
  void Changed() {
    if (!running || stopChClosed) return;
    Disarm();
    for (;;) {
      CatchUp();
      const core::SteadyTime due = NextDelivery();
      if (due == core::SteadyTime::max()) return;
      const core::SteadyTime now = core::Steady();
      if (due <= now) continue;
      Arm(due - now, [](State& st) { st.Changed(); });
      if (core::Steady() - now < std::chrono::milliseconds(1)) return;
      Disarm();
    }
  }

  // Under mux: sets the timer to call fn under mux after d, unless it is replaced first.
  void Arm(core::Duration d, void (*fn)(State&)) {
    const uint64_t g = ++generation;
    timer = clock.Schedule(d, [weak = self, g, fn] {
      std::shared_ptr<State> st = weak.lock();
      if (!st) return;
      std::lock_guard<std::mutex> lock(st->mux);
      if (st->generation != g) return;
      st->timer.reset();
      fn(*st);
    });
  }

  // Under mux: the aligned instant has come; the ticks begin one period later.
  void Begin() {
    if (stopChClosed) return;
    next = core::Steady() + period;
    running = true;
    Changed();
  }

  // One tick for every subscriber, under mux.
  void Deliver(core::Time t) {
    for (auto& [name, s] : subscribers) {
      if (!s->started || s->chClosed) continue;
      if (s->ticksToSkip != 0) {
        --s->ticksToSkip;
        continue;
      }
      s->ticksToSkip = s->period - 1;
      if (s->ch.TryRecv().status == core::RecvStatus::kValue) {
        ++s->dropped;
        ++dropped;
        if (s->successPct && !s->lastTickLost) {
          s->lastTickLost = true;
          bool full = s->successPct->Record(false);
          if (full && s->successPct->PercentSuccess() < s->minSuccessPct) {
            s->nukedByLostTicks = true;
            s->CloseCh();
            continue;
          }
        }
      } else if (s->successPct) {
        s->lastTickLost = false;
        s->successPct->Record(true);
      }
      s->ch.TrySend(t);
    }
  }
};

class SubscriberImpl : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<State> owner, std::shared_ptr<SubState> s)
      : owner_(std::move(owner)), s_(std::move(s)) {}

  core::Chan<core::Time> C() override {
    std::lock_guard<std::mutex> lock(owner_->mux);
    if (!s_->started) {
      owner_->CatchUp();
      s_->started = true;
      owner_->Changed();
    }
    return s_->ch;
  }

  const std::string& Name() const override { return s_->name; }

  void Nuke() override {
    std::lock_guard<std::mutex> lock(owner_->mux);
    owner_->CatchUp();
    s_->CloseCh();
    owner_->Changed();
  }

  void NukeOnDroppedRate(int pct) override {
    std::lock_guard<std::mutex> lock(owner_->mux);
    owner_->CatchUp();
    if (pct >= 1 && pct <= 99) {
      s_->minSuccessPct = 100 - pct;
      s_->successPct.emplace();
    } else {
      s_->minSuccessPct = 0;
      s_->successPct.reset();
    }
    s_->lastTickLost = false;
  }

  bool NukedByDroppedRate() override {
    std::lock_guard<std::mutex> lock(owner_->mux);
    owner_->CatchUp();
    return s_->nukedByLostTicks;
  }

  void SetPeriod(int n, int phase) override {
    std::lock_guard<std::mutex> lock(owner_->mux);
    owner_->CatchUp();
    bool changed;
    if (n < 1) {
      s_->period = 0;
      s_->ticksToSkip = -1;
      changed = true;
    } else {
      changed = n != s_->period;
      s_->period = n;
      s_->ticksToSkip = (phase >= 0 && phase < n) ? n - phase - 1 : 0;
    }
    if (changed && s_->started && !s_->chClosed) {
      if (s_->ch.TryRecv().status == core::RecvStatus::kValue && s_->ticksToSkip > 0) --s_->ticksToSkip;
    }
    owner_->Changed();
  }

  void Unsubscribe() override {
    std::lock_guard<std::mutex> lock(owner_->mux);
    owner_->CatchUp();
    if (!s_->unsubscribed) {
      s_->unsubscribed = true;
      auto it = owner_->subscribers.find(s_->name);
      if (it != owner_->subscribers.end() && it->second == s_) owner_->subscribers.erase(it);
    }
    s_->CloseCh();
    owner_->CloseFinishIfDone();
    owner_->Changed();
  }

 private:
  const std::shared_ptr<State> owner_;
  const std::shared_ptr<SubState> s_;
};

class TickerImpl : public Ticker {
 public:
  // Waits for the aligned instant on the clock's timer, then begins the ticks.
  TickerImpl(core::Duration period, core::Duration offset) : st_(std::make_shared<State>(core::CurrentClock())) {
    std::lock_guard<std::mutex> lock(st_->mux);
    st_->self = st_;
    st_->period = period;
    core::Duration wait{0};
    if (offset >= core::Duration::zero()) {
      int64_t c = core::UnixNano(core::Now()) % period.count();
      if (c < 0) c += period.count();
      if (c < offset.count()) {
        wait = offset - core::Duration(c);
      } else if (c > offset.count()) {
        wait = period + offset - core::Duration(c);
      }
    }
    if (wait > core::Duration::zero()) {
      st_->Arm(wait, [](State& st) { st.Begin(); });
    } else {
      st_->Begin();
    }
  }

  ~TickerImpl() override { Stop(); }

  int64_t Dropped() override {
    std::lock_guard<std::mutex> lock(st_->mux);
    st_->CatchUp();
    return st_->dropped;
  }

  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> lock(st_->mux);
    st_->CatchUp();
    std::map<std::string, int64_t> out;
    for (auto& [name, sub] : st_->subscribers) out[name] = sub->dropped;
    out["ticker"] = st_->dropped;
    return out;
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return Add(name, false); }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return Add(name, true); }

  core::Latch FinishCh() override { return st_->finishCh; }
  core::Latch StopCh() override { return st_->stopCh; }

  bool IsSubscribed(const std::string& name) override {
    std::lock_guard<std::mutex> lock(st_->mux);
    return st_->subscribers.count(name) != 0;
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(st_->mux);
    if (st_->stopChClosed) return;
    st_->CatchUp();
    st_->stopChClosed = true;
    st_->running = false;
    st_->Disarm();
    st_->stopCh.Close();
    st_->CloseAllQueues();
    st_->CloseFinishIfDone();
  }

  bool Stopped() override {
    std::lock_guard<std::mutex> lock(st_->mux);
    return st_->stopChClosed;
  }

 private:
  std::shared_ptr<Subscriber> Add(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> lock(st_->mux);
    st_->CatchUp();
    auto s = std::make_shared<SubState>(name);
    auto it = st_->subscribers.find(name);
    if (it != st_->subscribers.end()) {
      s->dropped = it->second->dropped;
      it->second->CloseCh();
      it->second->unsubscribed = true;
    }
    if (st_->stopChClosed || dry) s->CloseCh();
    st_->subscribers[name] = s;
    st_->Changed();
    return std::make_shared<SubscriberImpl>(st_, s);
  }

  const std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<Ticker> New(core::Duration period, core::Duration offset) {
  if (period <= core::Duration::zero()) core::ThrowPanic("non-positive interval for NewTicker");
  return std::make_unique<TickerImpl>(period, offset);
}

}  // namespace ks::cadencer
