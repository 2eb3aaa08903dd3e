#include "provider/sys/sys.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/exit.h"
#include "core/timeutil/timeutil.h"
#include "sys/privileges.h"
#include "sys/ps/bindings.h"

namespace ks::provider::sys {

namespace platform {
// The platform's handle of standard error (sys_posix.cpp, sys_windows.cpp).
file::PlatformFile::Handle StderrHandle();
}  // namespace platform

namespace {

core::Result<HostInfo> getOsHostInfo(const std::string& hostname) {
  auto [info, err] = ks::sys::GetOsHostInfo(hostname);
  HostInfo out;
  static_cast<ks::sys::OsHostInfo&>(out) = std::move(info);
  return {std::move(out), err};
}

core::Result<std::unique_ptr<ts::Ticker>> newTsTicker(core::Duration d) { return ts::NewTicker(d); }

core::Chan<ts::Ts> randomTick(ts::Ts interval, std::vector<uint32_t> salt) {
  // Never stopped: the ticker runs for the life of the process.
  return newRandomTicker(interval, std::move(salt)).release()->C();
}

}  // namespace

core::Hook<core::Chan<core::Time>(core::Duration)> After{core::After};
core::Hook<void()> DisableNamespaces{ks::sys::ps::DisableNamespaces};
core::Hook<void()> EnableNamespaces{ks::sys::ps::EnableNamespaces};
core::Hook<void(int)> Exit{[](int status) { core::Exit(status); }};
core::Hook<core::Result<HostInfo>(const std::string&)> GetHostInfo{getOsHostInfo};
core::Hook<core::Result<std::unique_ptr<ts::Ticker>>(core::Duration)> NewTsTicker{newTsTicker};
core::Hook<core::Chan<ts::Ts>(ts::Ts, std::vector<uint32_t>)> RandomTick{randomTick};
core::Hook<void(core::Duration)> Sleep{[](core::Duration d) { core::Sleep(d); }};
core::Hook<core::Time()> TimeNow{[] { return core::Now(); }};
core::Hook<core::Chan<core::Time>(core::Duration)> TimeToBoundary{timeutil::ToBoundary};
core::Hook<ts::Ts()> TsNow{ts::Now};
core::Hook<bool()> HasPrivileges{
    [] { return ks::sys::CurrentProcessHasPrivileges(ks::sys::kPrivilegeElevatedAdmin | ks::sys::kPrivilegeDebug); }};

std::shared_ptr<file::File> Stderr() {
  // Never destroyed: destroying would close the process's stream.
  static auto* f = new std::shared_ptr<file::File>(
      file::NewFile(std::make_shared<file::PlatformFile>(platform::StderrHandle(), "/dev/stderr")));
  return *f;
}

// --- randomised ticker --------------------------------------------------------------------------

ts::Ts randomTicker::Target(ts::Ts t, ts::Ts interval, const std::vector<uint32_t>& salt) {
  return ts::RandomlyWithin(t, interval, salt);
}

// The ticker's schedule, under mu: the timer that waits for the target, or the offer of a tick.
struct randomTicker::State {
  State(core::Clock& c, ts::Ts i, std::vector<uint32_t> salt, core::Chan<ts::Ts> ticks)
      : clock(c), interval(i), entropy(std::move(salt)), ch(std::move(ticks)) {}

  core::Clock& clock;
  const ts::Ts interval;
  const std::vector<uint32_t> entropy;
  const core::Chan<ts::Ts> ch;
  std::weak_ptr<State> self;

  std::mutex mu;
  bool stopped = false;
  ts::Ts target = 0;
  ts::Ts offered = 0;  // the second of the last tick offered
  ts::Ts seen = 0;     // the latest second read from the clock
  std::optional<uint64_t> timer;
  std::unique_ptr<core::Offer<ts::Ts>> offer;

  ts::Ts Now() { return ts::FromTime(clock.Now()); }

  // Under mu: sleeps until the target's second (or the next whole second when that has passed),
  // and looks at the clock again at least once a minute and once an interval, so that a wall
  // clock set back or forward is noticed within both.
  void Wait() {
    const core::Time now = clock.Now();
    const core::Time nextSecond = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
    const core::Time at = std::max(nextSecond, core::FromUnixNano(int64_t{target} * 1'000'000'000));
    const core::Duration look = std::min<core::Duration>(std::chrono::seconds(60), std::chrono::seconds(interval));
    const core::Duration wait = std::min<core::Duration>(at - now, look);
    timer = clock.Schedule(wait, [weak = self] {
      std::shared_ptr<State> st = weak.lock();
      if (!st) return;
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->stopped) return;
      st->timer.reset();
      st->Due();
    });
  }

  // Whether seconds a and b lie in one window.
  bool SameWindow(ts::Ts a, ts::Ts b) const { return a - a % interval == b - b % interval; }

  // Under mu: the target of the window that holds t, or of the next window when that one's has
  // passed or was already offered.
  void AimFrom(ts::Ts t) {
    target = Target(t, interval, entropy);
    if (target < t) target = Target(t - t % interval + interval, interval, entropy);
    if (offered != 0 && SameWindow(target, offered) && target <= offered) {
      target = Target(target - target % interval + interval, interval, entropy);
    }
  }

  // Under mu, on a timer: offers the second once the target has come. A wall clock set back
  // (the second read is before the one read last) makes the ticker aim afresh from the new time,
  // as at its start: without it the target would lie as far ahead as the clock went back. The
  // window of the last tick keeps its one tick only for a step back of less than an interval
  // that stays in it (a small correction); after a longer one that window is new time.
  void Due() {
    const ts::Ts t = Now();
    const ts::Ts last = seen;
    seen = t;
    if (t < last) {
      if (last - t >= interval || !SameWindow(t, offered)) offered = 0;
      AimFrom(t);
    }
    if (t < target) return Wait();
    offered = t;
    // Taken: the next target is aimed at from the time of the take, on the clock's thread (the
    // offer's call runs under the channel's lock, where the ticker's lock may not be taken).
    offer = std::make_unique<core::Offer<ts::Ts>>(ch, t, [weak = self, &clock = clock] {
      const ts::Ts m = ts::FromTime(clock.Now());
      clock.Schedule(core::Duration::zero(), [weak, m] {
        std::shared_ptr<State> st = weak.lock();
        if (!st) return;
        std::lock_guard<std::mutex> lock(st->mu);
        if (st->stopped) return;
        st->offer.reset();
        st->Aim(m);
      });
    });
    if (offer->TakenAtOnce()) {
      offer.reset();
      Aim(Now());
    }
  }

  // Under mu: the tick was taken at second m; aims at the window that starts at m rounded up to
  // a multiple of the interval.
  void Aim(ts::Ts m) {
    seen = m;
    if (m % interval != 0) m += interval - m % interval;
    // A tick taken in the first second of a window at or after that window's target would be
    // its second tick: the next window is aimed at instead.
    AimFrom(m);
    Wait();
  }
};

randomTicker::randomTicker(ts::Ts interval, std::vector<uint32_t> salt)
    : ch_(0),
      state_(std::make_shared<State>(core::CurrentClock(), interval < 1 ? 1 : interval, std::move(salt), ch_)) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->self = state_;
  const ts::Ts now = state_->Now();
  state_->seen = now;
  state_->AimFrom(now);
  state_->Wait();
}

randomTicker::~randomTicker() { Stop(); }

void randomTicker::Stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  if (state_->timer) state_->clock.Cancel(*state_->timer);
  state_->timer.reset();
  state_->offer.reset();  // withdraws a tick not taken
  ch_.Close();
}

std::unique_ptr<randomTicker> newRandomTicker(ts::Ts interval, std::vector<uint32_t> salt) {
  return std::make_unique<randomTicker>(interval, std::move(salt));
}

}  // namespace ks::provider::sys
