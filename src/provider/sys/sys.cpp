#include "provider/sys/sys.h"

#include <algorithm>
#include <chrono>

#include "core/exit.h"
#include "core/timeutil/timeutil.h"
#include "sys/privileges.h"
#include "sys/ps/bindings.h"

namespace ks::provider::sys {

namespace platform {
// The platform's handle of standard input (0), output (1) or error (2) (sys_posix.cpp,
// sys_windows.cpp).
file::PlatformFile::Handle StdHandle(int which);
}  // namespace platform

namespace {

core::Result<HostInfo> getOsHostInfo(const std::string& hostname) {
  auto [info, err] = ks::sys::GetOsHostInfo(hostname);
  HostInfo out;
  static_cast<ks::sys::OsHostInfo&>(out) = std::move(info);
  return {std::move(out), err};
}

std::unique_ptr<ts::Ticker> newTsTicker(core::Duration d) { return ts::NewTicker(d); }

core::Chan<ts::Ts> randomTick(ts::Ts interval, std::vector<uint32_t> salt) {
  // Never stopped: the ticker runs for the life of the process.
  return newRandomTicker(interval, std::move(salt)).release()->C();
}

std::shared_ptr<file::File> StdFile(int which, const char* name) {
  // Never destroyed: destroying would close the process's stream.
  return file::NewFile(std::make_shared<file::PlatformFile>(platform::StdHandle(which), name));
}

}  // namespace

core::Hook<core::Chan<core::Time>(core::Duration)> After{core::After};
core::Hook<void()> DisableNamespaces{ks::sys::ps::DisableNamespaces};
core::Hook<void()> EnableNamespaces{ks::sys::ps::EnableNamespaces};
core::Hook<void(int)> Exit{[](int status) { core::Exit(status); }};
core::Hook<core::Result<HostInfo>(const std::string&)> GetHostInfo{getOsHostInfo};
core::Hook<std::unique_ptr<ts::Ticker>(core::Duration)> NewTsTicker{newTsTicker};
core::Hook<core::Chan<ts::Ts>(ts::Ts, std::vector<uint32_t>)> RandomTick{randomTick};
core::Hook<void(core::Duration)> Sleep{[](core::Duration d) { core::Sleep(d); }};
core::Hook<core::Time()> TimeNow{[] { return core::Now(); }};
core::Hook<core::Chan<core::Time>(core::Duration)> TimeToBoundary{timeutil::ToBoundary};
core::Hook<ts::Ts()> TsNow{ts::Now};
core::Hook<bool()> HasPrivileges{
    [] { return ks::sys::CurrentProcessHasPrivileges(ks::sys::kPrivilegeElevatedAdmin | ks::sys::kPrivilegeDebug); }};

std::shared_ptr<file::File> Stdin() {
  static auto* f = new std::shared_ptr<file::File>(StdFile(0, "/dev/stdin"));
  return *f;
}
std::shared_ptr<file::File> Stdout() {
  static auto* f = new std::shared_ptr<file::File>(StdFile(1, "/dev/stdout"));
  return *f;
}
std::shared_ptr<file::File> Stderr() {
  static auto* f = new std::shared_ptr<file::File>(StdFile(2, "/dev/stderr"));
  return *f;
}

// --- randomised ticker --------------------------------------------------------------------------

ts::Ts randomTicker::Target(ts::Ts t, ts::Ts interval, const std::vector<uint32_t>& salt) {
  return ts::RandomlyWithin(t, interval, salt);
}

randomTicker::randomTicker(ts::Ts interval, std::vector<uint32_t> salt)
    : interval_(interval < 1 ? 1 : interval), entropy_(std::move(salt)), ch_(0) {
  // No timer of every second: the thread sleeps until the target's second (or the next whole
  // second when that has passed), and looks at the clock again at least once a minute, so that a
  // wall clock set back or forward is noticed as it was with a tick of every second.
  thread_ = core::Spawn([this] {
    run([this](ts::Ts target) -> std::optional<core::Time> {
      for (;;) {
        const core::Time now = core::Now();
        const core::Time nextSecond = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
        const core::Time at = std::max(nextSecond, core::FromUnixNano(int64_t{target} * 1'000'000'000));
        const core::Duration wait = std::min<core::Duration>(at - now, std::chrono::seconds(60));
        std::optional<core::Time> tick;
        if (core::Select(core::RecvCase(q_), core::RecvCase(core::After(wait), &tick)) == 0) return std::nullopt;
        if (tick && ts::FromTime(*tick) >= target) return tick;
      }
    });
  });
}

randomTicker::randomTicker(ts::Ts interval, std::vector<uint32_t> salt, core::Chan<core::Time> seconds)
    : interval_(interval < 1 ? 1 : interval), entropy_(std::move(salt)), ch_(0) {
  thread_ = core::Spawn([this, seconds] {
    run([this, seconds](ts::Ts target) -> std::optional<core::Time> {
      for (;;) {
        std::optional<core::Time> tick;
        if (core::Select(core::RecvCase(q_), core::RecvCase(seconds, &tick)) == 0 || !tick) return std::nullopt;
        if (ts::FromTime(*tick) >= target) return tick;
      }
    });
  });
}

randomTicker::~randomTicker() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void randomTicker::Stop() { q_.Close(); }

void randomTicker::run(const std::function<std::optional<core::Time>(ts::Ts target)>& secondAtOrAfter) {
  struct CloseAtEnd {
    core::Chan<ts::Ts>& ch;
    ~CloseAtEnd() { ch.Close(); }
  } closeAtEnd{ch_};
  const ts::Ts now = ts::Now();
  ts::Ts target = Target(now, interval_, entropy_);
  if (target < now) target = Target(now - now % interval_ + interval_, interval_, entropy_);
  for (;;) {
    std::optional<core::Time> tick = secondAtOrAfter(target);
    if (!tick) return;
    const ts::Ts t = ts::FromTime(*tick);
    if (core::Select(core::RecvCase(q_), core::SendCase(ch_, t)) == 0) return;
    ts::Ts m = ts::Now();
    if (m % interval_ != 0) m += interval_ - m % interval_;
    target = Target(m, interval_, entropy_);
    // A tick taken in the first second of a window at or after that window's target would be
    // its second tick: the next window is aimed at instead.
    if (target <= t) target = Target(m + interval_, interval_, entropy_);
  }
}

std::unique_ptr<randomTicker> newRandomTicker(ts::Ts interval, std::vector<uint32_t> salt) {
  return std::make_unique<randomTicker>(interval, std::move(salt));
}

}  // namespace ks::provider::sys
