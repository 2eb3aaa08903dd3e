// The system provider: the program's seam to the clock, process exit, the host's identity and
// privileges, the standard streams as File values, and the randomised ticker that makes periodic
// work tick once per interval window at a second that the window and the host decide.
//
// Every hook holds its real operation from the start. The check-in hooks need the API client and
// live apart, in a library over it (provider/sysapi/sysapi.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/hook.h"
#include "core/ts/ts.h"
#include "provider/file/file.h"
#include "sys/os.h"

namespace ks::provider::sys {

// The host's identity: OsHostInfo, nothing added.
struct HostInfo : ks::sys::OsHostInfo {};

extern core::Hook<core::Chan<core::Time>(core::Duration)> After;
extern core::Hook<void()> DisableNamespaces;
extern core::Hook<void()> EnableNamespaces;
extern core::Hook<void(int)> Exit;
// The host name override ("" asks the system) -> the identity, which comes back even with an
// error.
extern core::Hook<core::Result<HostInfo>(const std::string&)> GetHostInfo;
extern core::Hook<core::Result<std::unique_ptr<ts::Ticker>>(core::Duration)> NewTsTicker;
// RandomTick(interval in seconds, salt words): see randomTicker.
extern core::Hook<core::Chan<ts::Ts>(ts::Ts, std::vector<uint32_t>)> RandomTick;
extern core::Hook<void(core::Duration)> Sleep;
extern core::Hook<core::Time()> TimeNow;
extern core::Hook<core::Chan<core::Time>(core::Duration)> TimeToBoundary;
extern core::Hook<ts::Ts()> TsNow;

// Whether the process runs as an elevated administrator holding the debug privilege.
extern core::Hook<bool()> HasPrivileges;

// The standard error stream as a File value, made at first use through NewFile. Closing it closes
// the process's stream.
std::shared_ptr<file::File> Stderr();

// The randomised ticker. The window that holds second t starts at w = t - t % interval; its
// target is RandomlyWithinNext(w, interval, salt): w plus the MD5-derived offset of w + salt[0],
// so different hosts (salts) fall on different seconds of one window. It has no thread: a timer
// of the current clock waits until the target's second (looking at the clock at least once a
// minute and once an interval); at or after the target the second is offered through C() (a
// hand-over: the offer waits until a reader takes it), and once it is taken the ticker aims at the
// window that starts at the time of the take rounded up to a multiple of the interval. A target
// already passed at start is skipped for the next window's; a window passed while no reader took a
// tick gets no tick of its own. A tick taken in the first second of a window moves on to the next
// window instead of ticking twice in one window. The wall clock set back is noticed at the next
// look and the ticker aims afresh from the new time as at its start (never at a second of the
// window whose tick was offered last); set forward past the target it offers one tick, then aims
// from the time of the take. An interval below one second is one second.
class randomTicker {
 public:
  randomTicker(ts::Ts interval, std::vector<uint32_t> salt);
  ~randomTicker();
  randomTicker(const randomTicker&) = delete;
  randomTicker& operator=(const randomTicker&) = delete;

  // Closed when the ticker ends.
  const core::Chan<ts::Ts>& C() const { return ch_; }
  // Ends the ticker; later calls do nothing.
  void Stop();

  // The target second of the window that holds t.
  static ts::Ts Target(ts::Ts t, ts::Ts interval, const std::vector<uint32_t>& salt);

  struct State;  // shared with the clock's calls

 private:
  core::Chan<ts::Ts> ch_;
  std::shared_ptr<State> state_;
};

// A new randomised ticker (owned by the caller, who may Stop it).
std::unique_ptr<randomTicker> newRandomTicker(ts::Ts interval, std::vector<uint32_t> salt);

}  // namespace ks::provider::sys
