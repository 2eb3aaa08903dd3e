#include "core/clock.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/panic.h"

namespace ks::core {
namespace {

// The scheduled calls of one clock, ordered by due time (then by id, so equal times keep the
// order in which they were scheduled).
class TimerQueue {
 public:
  using Key = std::pair<SteadyTime, uint64_t>;

  uint64_t Add(SteadyTime due, std::function<void()> fn) {
    uint64_t id = ++last_id_;
    entries_.emplace(Key{due, id}, std::move(fn));
    by_id_[id] = due;
    return id;
  }
  // Takes the entry out into *fn (which the caller destroys once it has let go of its lock: a
  // call may own what takes other locks when it goes).
  bool Remove(uint64_t id, std::function<void()>* fn) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    auto entry = entries_.find(Key{it->second, id});
    *fn = std::move(entry->second);
    entries_.erase(entry);
    by_id_.erase(it);
    return true;
  }
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  SteadyTime NextDue() const { return entries_.begin()->first.first; }
  // Takes the earliest entry out.
  std::function<void()> PopFront() {
    auto it = entries_.begin();
    std::function<void()> fn = std::move(it->second);
    by_id_.erase(it->first.second);
    entries_.erase(it);
    return fn;
  }

 private:
  uint64_t last_id_ = 0;
  std::map<Key, std::function<void()>> entries_;
  std::map<uint64_t, SteadyTime> by_id_;
};

// The real clock. Its timer thread starts at the first Schedule and lives as long as the process
// (it is never joined: the process ends through Exit or a return from main). A thread the system
// refuses then is asked for again at every later Schedule; the calls wait in the queue meanwhile.
// (A plain thread, not Spawn's: it may start before the hooks are set.)
class RealClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }

  uint64_t Schedule(Duration d, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { Loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
      }
    }
    SteadyTime due = Steady() + d;
    uint64_t id = queue_.Add(due, std::move(fn));
    if (due < wakeAt_) cv_.notify_one();  // a later call is found when the thread wakes anyway
    return id;
  }

  bool Cancel(uint64_t id) override {
    std::function<void()> dropped;
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.Remove(id, &dropped);  // dropped goes after the lock (declared before it)
  }

 private:
  // Sleeps until the earliest call due, or until the earlier wake-up it had planned when that
  // call was cancelled: a timer set and cancelled per request then costs no notification.
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      SteadyTime now = Steady();
      if (queue_.Empty() || now < queue_.NextDue()) {
        if (!queue_.Empty() && queue_.NextDue() < wakeAt_) wakeAt_ = queue_.NextDue();
        if (wakeAt_ <= now) wakeAt_ = queue_.Empty() ? SteadyTime::max() : queue_.NextDue();
        if (wakeAt_ == SteadyTime::max()) {
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, wakeAt_);
        }
        continue;
      }
      std::function<void()> fn = queue_.PopFront();
      lock.unlock();
      fn();
      fn = nullptr;  // what the call owned goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerQueue queue_;
  SteadyTime wakeAt_ = SteadyTime::max();  // when the thread wakes next, max while it waits for a call
  bool started_ = false;
};

RealClock& TheRealClock() {
  static RealClock* c = new RealClock();  // never destroyed: its thread may outlive main
  return *c;
}

std::atomic<Clock*> current{nullptr};

}  // namespace

void Clock::Sleep(Duration d) {
  Latch done;
  Schedule(d, [done] { done.Close(); });
  done.Wait();
}

Clock& CurrentClock() {
  Clock* c = current.load(std::memory_order_acquire);
  return c ? *c : TheRealClock();
}

Clock& SystemClock() { return TheRealClock(); }

ScopedClock::ScopedClock(Clock& c) : saved_(current.exchange(&c)) {}
ScopedClock::~ScopedClock() { current.store(saved_); }

Chan<Time> After(Duration d) {
  Chan<Time> ch(1);
  Clock& clock = CurrentClock();
  clock.Schedule(d, [ch, &clock] { ch.TrySend(clock.Now()); });
  return ch;
}

// The ticker's schedule lives in State, shared with the scheduled call, so that a tick firing
// while Stop runs finds the ticker stopped instead of a destroyed object.
struct Ticker::State {
  std::mutex mu;
  Clock* clock;
  Chan<Time> ch;
  Duration period;
  SteadyTime next;
  uint64_t id = 0;
  bool stopped = false;
};

namespace {
void ScheduleTick(const std::shared_ptr<Ticker::State>& s);
}

Ticker::Ticker(Duration period) : ch_(1) {
  if (period <= Duration::zero()) ThrowPanic("non-positive interval for NewTicker");
  state_ = std::make_shared<State>();
  state_->clock = &CurrentClock();
  state_->ch = ch_;
  state_->period = period;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->next = state_->clock->Steady() + period;
  ScheduleTick(state_);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->clock->Cancel(state_->id);
}

namespace {

// Called with s->mu held. A tick late by more than a period skips the missed ones, as a ticker
// whose reader is slow drops them anyway.
void ScheduleTick(const std::shared_ptr<Ticker::State>& s) {
  std::weak_ptr<Ticker::State> weak = s;
  s->id = s->clock->Schedule(s->next - s->clock->Steady(), [weak] {
    std::shared_ptr<Ticker::State> st = weak.lock();
    if (!st) return;
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->stopped) return;
    st->ch.TrySend(st->clock->Now());
    SteadyTime now = st->clock->Steady();
    st->next += st->period;
    if (st->next <= now) st->next += ((now - st->next) / st->period + 1) * st->period;
    ScheduleTick(st);
  });
}

}  // namespace

// --- FakeClock ----------------------------------------------------------------------------------

struct FakeClock::Impl {
  std::mutex mu;
  std::condition_variable changed;
  Time wall;
  SteadyTime mono;
  TimerQueue queue;
};

FakeClock::FakeClock(Time start) : impl_(std::make_shared<Impl>()) {
  impl_->wall = start;
  impl_->mono = SteadyTime(std::chrono::hours(1000));
}

Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->wall;
}

SteadyTime FakeClock::Steady() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->mono;
}

uint64_t FakeClock::Schedule(Duration d, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  uint64_t id = impl_->queue.Add(impl_->mono + d, std::move(fn));
  impl_->changed.notify_all();
  return id;
}

bool FakeClock::Cancel(uint64_t id) {
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->queue.Remove(id, &dropped);
}

void FakeClock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  Clock::Sleep(d);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  SteadyTime end = impl_->mono + d;
  while (!impl_->queue.Empty() && impl_->queue.NextDue() <= end) {
    SteadyTime due = impl_->queue.NextDue();
    if (due > impl_->mono) {
      impl_->wall += due - impl_->mono;
      impl_->mono = due;
    }
    std::function<void()> fn = impl_->queue.PopFront();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  impl_->wall += end - impl_->mono;
  impl_->mono = end;
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->wall += d;
}

size_t FakeClock::Pending() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->queue.Size();
}

void FakeClock::WaitPending(size_t n) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->queue.Size() >= n; });
}

}  // namespace ks::core

namespace ks::core {

std::string LocalDateTime(Time t) {
  LocalTm tm = ToLocal(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.year, tm.month, tm.day, tm.hour, tm.minute, tm.second);
  return buf;
}

std::string FormatRFC3339Nano(Time t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{ns - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                        int(hms.seconds().count()));
  std::string out(buf, n);
  long long frac = hms.subseconds().count();
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

}  // namespace ks::core
