// The clock seam: every reading of the time, every sleep and every timer of the program goes
// through Clock(), so that tests can drive time with a FakeClock.
//
// Now() is the wall clock (time stamps); Steady() the monotonic clock (intervals, deadlines).
// Timers: After(d) returns a channel that receives the time once d has passed; a Ticker sends the
// time every period into a channel of one slot and drops a tick that finds the slot full.
//
// Channel waits with a deadline (Chan::RecvUntil, SelectUntil) use the real steady clock: code
// that must be driven by a FakeClock waits on timer channels instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/chan.h"
#include "core/duration.h"

namespace ks::core {

using Time = std::chrono::system_clock::time_point;

// Nanoseconds since the Unix epoch.
inline int64_t UnixNano(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline Time FromUnixNano(int64_t ns) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual SteadyTime Steady() = 0;

  // Calls fn once, on the clock's timer thread, when d has passed (at once for d <= 0). fn must be
  // short and must not block. Returns an id for Cancel.
  virtual uint64_t Schedule(Duration d, std::function<void()> fn) = 0;
  // Cancels a scheduled call; true when it had not run yet. A call that is running is not awaited.
  virtual bool Cancel(uint64_t id) = 0;

  // Blocks the calling thread for d.
  virtual void Sleep(Duration d);
};

// The process's clock: the real one unless a test installed another with ScopedClock.
Clock& CurrentClock();

// The real clock, also while a test's clock is installed: for deadlines that stay in real time
// (network time-outs, the close of idle connections). Its one timer thread runs every call
// scheduled on it, in time order, and sleeps until the next one is due.
Clock& SystemClock();

// Shorthands for CurrentClock().
inline Time Now() { return CurrentClock().Now(); }
inline SteadyTime Steady() { return CurrentClock().Steady(); }
inline void Sleep(Duration d) { CurrentClock().Sleep(d); }

// A channel of one slot that receives the clock's Now() once d has passed.
Chan<Time> After(Duration d);

// The periodic ticker: one tick per period, the first one period after construction; the channel
// has one slot and a tick that finds it full is dropped. The period must be positive (a panic
// otherwise). Stop ends the ticks; the channel is never closed. Stop is idempotent and is also
// done by the destructor.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<Time>& C() const { return ch_; }
  void Stop();

  struct State;  // shared with the scheduled tick

 private:
  std::shared_ptr<State> state_;
  Chan<Time> ch_;
};

// A clock for tests: time moves only when Advance or Set is called; scheduled calls and sleeps
// whose time has come then run, in time order, on the thread that advanced it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = FromUnixNano(1'700'000'000'000'000'000));
  Time Now() override;
  SteadyTime Steady() override;
  uint64_t Schedule(Duration d, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;
  void Sleep(Duration d) override;

  // Moves time forward by d, running what falls due on the way.
  void Advance(Duration d);
  // Sets the wall clock (Now) d forward, or back for a negative d, as an operator or a time
  // daemon would: the steady clock and the calls scheduled on it are untouched, nothing runs.
  void StepWall(Duration d);
  // Number of scheduled calls and sleeps not yet due (lets a test wait until a thread sleeps).
  size_t Pending();
  // Blocks (in real time) until at least n calls or sleeps are pending.
  void WaitPending(size_t n);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Installs a clock for the life of the object (tests only: before the code under test starts
// threads, and removed after they end).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* saved_;
};

}  // namespace ks::core

namespace ks::core {

// The local date and time as log lines begin with them: "2006/01/02 15:04:05 " (with the blank).
std::string LocalDateTime(Time t);

// t in UTC as RFC 3339 with nanoseconds: "2006-01-02T15:04:05.999999999Z" (trailing zeros of
// the fraction dropped, no fraction when it is zero).
std::string FormatRFC3339Nano(Time t);

// The broken-down local time of t (platform half: localtime_r or localtime_s).
struct LocalTm {
  int year, month, day, hour, minute, second;
};
LocalTm ToLocal(Time t);

}  // namespace ks::core
