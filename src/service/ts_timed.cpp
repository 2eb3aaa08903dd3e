#include "service/ts_timed.h"

#include "core/clock.h"
#include "core/panic.h"
#include "log/log.h"

namespace ks::service {

std::unique_ptr<TsTimed> NewTsTimed(TsTimedOptions options) {
  if (!options.OnStart) core::ThrowPanic("unable to retrieve channel");
  if (!options.OnTick) core::ThrowPanic("no function to call on tick");
  return std::unique_ptr<TsTimed>(new TsTimed(std::move(options)));
}

TsTimed::TsTimed(TsTimedOptions options)
    : onStart_(std::move(options.OnStart)),
      onStop_(std::move(options.OnStop)),
      onTick_(std::move(options.OnTick)),
      sturdilyOpts_(std::move(options.SturdilyOpts)),
      retry_(std::make_shared<Retry>()) {
  retry_->owner = this;
}

TsTimed::~TsTimed() {
  {
    std::lock_guard<std::mutex> lock(retry_->mu);
    retry_->owner = nullptr;
  }
  Stop();
}

void TsTimed::Init() {}

void TsTimed::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (sig_ || retryTimer_) return;
  startThread();
}

void TsTimed::startThread() {
  sig_.emplace();
  auto [t, err] = core::TrySpawn([this, sig = *sig_] { Run(sig); });
  if (!err) {
    thread_ = std::move(t);
    return;
  }
  sig_.reset();
  log::Warnf("timed service not started: %s; trying again in %s", err, core::FormatDuration(kStartRetry));
  retryTimer_ = core::SystemClock().Schedule(kStartRetry, [weak = std::weak_ptr<Retry>(retry_)] {
    const std::shared_ptr<Retry> retry = weak.lock();
    if (!retry) return;
    std::lock_guard<std::mutex> owner(retry->mu);
    if (!retry->owner) return;
    std::lock_guard<std::mutex> lock(retry->owner->mu_);
    if (!retry->owner->retryTimer_) return;  // stopped meanwhile
    retry->owner->retryTimer_.reset();
    retry->owner->startThread();
  });
}

void TsTimed::Suspend() {
  std::lock_guard<std::mutex> lock(mu_);
  if (sig_) Hand(sig_->suspendCh);
}

void TsTimed::Resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (sig_) Hand(sig_->resumeCh);
}

bool TsTimed::SuspendWithin(core::Duration within) {
  std::lock_guard<std::mutex> lock(mu_);
  return !sig_ || Hand(sig_->suspendCh, std::chrono::steady_clock::now() + within);
}

bool TsTimed::ResumeWithin(core::Duration within) {
  std::lock_guard<std::mutex> lock(mu_);
  return !sig_ || Hand(sig_->resumeCh, std::chrono::steady_clock::now() + within);
}

// A run that ended by itself (its source closed) takes no more tokens: done ends the wait.
bool TsTimed::Hand(const core::Chan<bool>& ch, std::optional<core::SteadyTime> until) {
  {
    std::lock_guard<std::mutex> lock(sig_->start->mu);
    if (sig_->start->starting) {
      sig_->start->suspended = ch == sig_->suspendCh;
      return true;
    }
  }
  if (!until) {
    core::Select(core::SendCase(ch, true), core::RecvCase(sig_->doneCh));
    return true;
  }
  return core::SelectUntil(*until, core::SendCase(ch, true), core::RecvCase(sig_->doneCh)) >= 0;
}

void TsTimed::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (retryTimer_) {
    core::SystemClock().Cancel(*retryTimer_);
    retryTimer_.reset();
  }
  if (!sig_) return;
  sig_->quitCh.Close();
  sig_->doneCh.Wait();
  thread_.join();
  sig_.reset();
}

void TsTimed::Run(const Signals& sig) {
  try {
    // Suspend and resume requests that come while the start hook blocks are recorded in the start
    // phase; the last one counts once the source has arrived.
    const core::Chan<ts::Ts> source = onStart_(sig.quitCh);
    bool suspended;
    {
      std::lock_guard<std::mutex> lock(sig.start->mu);
      sig.start->starting = false;
      suspended = sig.start->suspended;
    }

    if (!sig.quitCh.IsClosed()) {
      // Kept outside the tick loop, so that a restart after a panic keeps the state and source.
      core::Chan<ts::Ts> active = suspended ? core::Chan<ts::Ts>::Nil() : source;
      auto loop = [&] {
        for (;;) {
          std::optional<ts::Ts> tick;
          switch (core::Select(core::RecvCase(active, &tick), core::RecvCase(sig.suspendCh),
                               core::RecvCase(sig.resumeCh), core::RecvCase(sig.quitCh))) {
            case 0:
              if (!tick) return;  // the source was closed: a closed queue would deliver forever
              // A tick and the stop may be ready together: no tick is delivered after the stop.
              if (sig.quitCh.IsClosed()) return;
              onTick_(*tick);
              break;
            case 1: active = core::Chan<ts::Ts>::Nil(); break;
            case 2: active = source; break;
            default: return;
          }
        }
      };
      if (sturdilyOpts_) {
        sturdily::Run(loop, &*sturdilyOpts_);
      } else {
        loop();
      }
    }
  } catch (...) {
    if (onStop_) onStop_();
    sig.doneCh.Close();
    throw;
  }
  if (onStop_) onStop_();
  sig.doneCh.Close();
}

}  // namespace ks::service
