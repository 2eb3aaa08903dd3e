// TsTimed: the runner that the timed services embed. It obtains a source of Ts ticks from a start
// hook, calls a tick hook for every tick on its own run thread, can be suspended and resumed,
// stops on request, and with panic-restart options restarts its tick loop after a panic.
//
// Start, Suspend, Resume and Stop hold the runner's lock for their whole duration, so they are
// served one at a time. While the start hook runs, Suspend and Resume are recorded and return at
// once; after it they hand a token to the run thread, which takes tokens only between ticks; Stop waits until the run thread is gone (after the stop hook). Each of them
// therefore waits for a tick in progress; no tick is delivered once Stop has begun. Suspensions do not nest: one Resume undoes any number
// of Suspends. While suspended the runner reads nothing from the source; a tick waiting there is
// delivered once resumed.
//
// The trap: no hook may call Suspend, Resume or Stop of its own runner (it would wait for
// itself).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/chan.h"
#include "core/duration.h"
#include "core/ts/ts.h"
#include "service/service.h"
#include "sturdily/sturdily.h"

namespace ks::service {

struct TsTimedOptions {
  // Required. Called on the run thread at every Start with the runner's quit signal (closed by
  // Stop); may block (Suspend and Resume are recorded meanwhile), but must return promptly once
  // quit is closed, since Stop waits for it.
  // Returns the tick source, or Chan::Nil() for none (then no tick comes until Stop). A source
  // that is closed ends the run, as a Stop would, except that the runner stays marked running
  // until Stop.
  std::function<core::Chan<ts::Ts>(core::Latch quit)> OnStart;
  // Optional. Called on the run thread on its way out.
  std::function<void()> OnStop;
  // Required. Called on the run thread, one tick at a time.
  std::function<void(ts::Ts)> OnTick;
  // Present: the tick loop runs under sturdily::Run with these options, so that a panic in the
  // tick hook restarts it (the tick during which it panicked is not delivered again). Absent: a
  // panic in the tick hook ends the process.
  std::optional<sturdily::RunOptions> SturdilyOpts;
};

class TsTimed : public Service {
 public:
  // Stops a running runner.
  ~TsTimed() override;
  TsTimed(const TsTimed&) = delete;
  TsTimed& operator=(const TsTimed&) = delete;

  // Does nothing: the embedding service has its own.
  void Init() override;
  // Starts the run thread unless the runner is running; returns at once. After a Stop, starts a
  // new cycle: the start hook is called again. A run thread that cannot start is tried again
  // every kStartRetry (logged) until it starts or Stop comes.
  void Start() override;
  // Do nothing unless the runner is running.
  void Suspend();
  void Resume();
  // As Suspend and Resume, but waiting for a tick in progress no longer than `within`: false when
  // the run thread did not take the request by then, which is then dropped (a runner that is not
  // running takes every request: true).
  bool SuspendWithin(core::Duration within);
  bool ResumeWithin(core::Duration within);
  void Stop() override;

  static constexpr core::Duration kStartRetry = std::chrono::seconds(10);

 private:
  friend std::unique_ptr<TsTimed> NewTsTimed(TsTimedOptions options);
  explicit TsTimed(TsTimedOptions options);

  // What Suspend and Resume asked while the start hook runs (starting until it has returned).
  struct StartPhase {
    std::mutex mu;
    bool starting = true;
    bool suspended = false;
  };
  // The signals of one running cycle.
  struct Signals {
    core::Latch quitCh;
    core::Latch doneCh;
    core::Chan<bool> suspendCh{0};
    core::Chan<bool> resumeCh{0};
    std::shared_ptr<StartPhase> start = std::make_shared<StartPhase>();
  };
  void Run(const Signals& sig);
  // Under mu_: starts the run thread, or schedules another try.
  void startThread();
  // What a scheduled try reaches the runner through: owner is cleared (under mu) when the runner
  // goes, so that a try already under way on the clock's thread finds nothing.
  struct Retry {
    std::mutex mu;
    TsTimed* owner = nullptr;
  };
  // Hands a token to the run thread (records it while the start hook runs); false when `until`
  // passed first.
  bool Hand(const core::Chan<bool>& ch, std::optional<core::SteadyTime> until = std::nullopt);

  const std::function<core::Chan<ts::Ts>(core::Latch)> onStart_;
  const std::function<void()> onStop_;
  const std::function<void(ts::Ts)> onTick_;
  const std::optional<sturdily::RunOptions> sturdilyOpts_;

  std::mutex mu_;
  std::optional<Signals> sig_;  // present while running
  std::thread thread_;
  const std::shared_ptr<Retry> retry_;
  std::optional<uint64_t> retryTimer_;  // a try scheduled on the clock; under mu_
};

// Builds a runner, not running. Panics with "unable to retrieve channel" when OnStart is missing,
// else with "no function to call on tick" when OnTick is missing.
std::unique_ptr<TsTimed> NewTsTimed(TsTimedOptions options);

}  // namespace ks::service
