#include "service/checkin/checkin.h"

#include <chrono>
#include <mutex>

#include "core/duration.h"
#include "log/log.h"
#include "provider/sys/sys.h"
#include "provider/sysapi/sysapi.h"
#include "service/ts_timed.h"
#include "tethra/context.h"

namespace ks::service::checkin {

using namespace std::chrono_literals;

namespace {

class checkinService final : public CheckinService {
 public:
  checkinService(uint64_t hostID, std::string deps, std::shared_ptr<const Config> cfg)
      : hostID_(hostID), deps_(std::move(deps)), cfg_(std::move(cfg)) {
    TsTimedOptions opts;
    opts.OnStart = [this](core::Latch quit) { return onStart(quit); };
    opts.OnStop = [] { log::Debug("checkin service stopped"); };
    opts.OnTick = [this](ts::Ts) {
      // Sent under the run's cancel signal: a stop does not wait for an API that does not answer.
      tethra::ContextPtr ctx = runContext();
      if (ctx && ctx->Done()) return;  // the stop has begun
      tethra::CancelScope scope(ctx);
      provider::sys::SendCheckin(hostID_);
    };
    opts.SturdilyOpts = cfg_->SturdilyRunOpts();
    timed_ = NewTsTimed(std::move(opts));
    provider::sys::SetupCheckin(cfg_->AppName(), cfg_->Version(), deps_);
  }

  void Init() override {
    log::Debug("initializing checkin service");
    provider::sys::UpdateCheckin("Started", "OK", "");
    provider::sys::SendCheckin(hostID_);
  }
  void Send() override { provider::sys::SendCheckin(hostID_); }
  void SendStartupEvent() override { provider::sys::SendStartup(hostID_, cfg_->AppName(), cfg_->Version()); }
  void Start() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!run_ || run_->Done()) run_ = tethra::Context::New();
    }
    timed_->Start();
  }
  // Calls off a check-in in flight, then stops the runner (which starts no tick after it).
  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (run_) run_->Cancel();
    }
    timed_->Stop();
  }

 private:
  // On the runner's start thread, never twice at once.
  core::Chan<ts::Ts> onStart(core::Latch quit) {
    log::Debug("starting checkin service");
    if (ticker_) return *ticker_;
    core::Duration d = cfg_->CheckinInterval();
    if (d < 1s) {
      // A window of 0 seconds cannot tick: check in every second instead.
      log::Warnf("checkin interval %s is below one second; checking in every 1s", core::FormatDuration(d));
      d = 1s;
    }
    core::Chan<core::Time> boundary = provider::sys::TimeToBoundary(d);
    if (core::Select(core::RecvCase(boundary), core::RecvCase(quit)) == 1) return core::Chan<ts::Ts>::Nil();
    const auto window = static_cast<ts::Ts>(d / 1s);
    ticker_ = provider::sys::RandomTick(window, {static_cast<uint32_t>(hostID_)});
    return *ticker_;
  }

  tethra::ContextPtr runContext() {
    std::lock_guard<std::mutex> lock(mu_);
    return run_;
  }

  const uint64_t hostID_;
  const std::string deps_;
  const std::shared_ptr<const Config> cfg_;
  std::unique_ptr<TsTimed> timed_;
  std::optional<core::Chan<ts::Ts>> ticker_;
  // The cancel signal of the periodic check-ins of one run (from Start to Stop).
  std::mutex mu_;
  tethra::ContextPtr run_;
};

}  // namespace

core::Hook<std::shared_ptr<CheckinService>(uint64_t, const std::string&, std::shared_ptr<const Config>)> NewCheckin(
    [](uint64_t hostID, const std::string& deps, std::shared_ptr<const Config> cfg) -> std::shared_ptr<CheckinService> {
      return std::make_shared<checkinService>(hostID, deps, std::move(cfg));
    });

}  // namespace ks::service::checkin
