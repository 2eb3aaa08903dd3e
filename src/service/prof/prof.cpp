/*
 * Profiles the agent in back-to-back intervals. The timed thread's start hook begins a collection
 * and makes the ticker; each tick ends the collection, uploads the result and begins the next; the
 * stop hook discards whatever is unfinished. The profiler writes into the service's single buffer,
 * so its Stop has to come before that buffer is read or cleared. A text such as heap/1m is turned
 * into such a service by a table lookup for the profiler and a parsed duration for the interval.
 */
#include "service/prof/prof.h"

#include <mutex>

#include "core/fmt.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "prof/prof.h"
#include "provider/api/api.h"
#include "service/ts_timed.h"

namespace ks::service::prof {

namespace kp = ks::prof;

core::Error CPUProfiler::Start(std::string* w) {
  if (core::Error err = kp::StartCPUProfile(w)) return core::Errorf("error starting CPU profile: %s", err);
  // Set only on success, so that after a failed Start, Stop leaves a CPU profile begun elsewhere
  // running.
  started_ = true;
  return {};
}

void CPUProfiler::Stop() {
  if (!started_) return;
  started_ = false;
  kp::StopCPUProfile();
}

core::Error HeapProfiler::Start(std::string* w) {
  // Read before the rate is changed. A second Start without a Stop between them would save 4096
  // here and lose the rate to restore.
  oldMemProfileRate_ = kp::HeapSampleRate();
  kp::SetHeapSampleRate(4096);
  // Only the pointer is kept and the profile is written in Stop, so the string must outlive the
  // collection.
  result_ = w;
  return {};
}

void HeapProfiler::Stop() {
  if (result_ == nullptr) return;  // not started
  kp::WriteHeapProfile(result_);
  result_ = nullptr;
  kp::SetHeapSampleRate(oldMemProfileRate_);
}

const std::map<std::string, std::function<std::unique_ptr<Profiler>()>>& Profilers() {
  // Never deleted, so the table stays usable while static objects are destroyed at exit.
  static const auto* table = new std::map<std::string, std::function<std::unique_ptr<Profiler>()>>{
      {"cpu", [] { return std::make_unique<CPUProfiler>(); }},
      {"heap", [] { return std::make_unique<HeapProfiler>(); }},
  };
  return *table;
}

namespace {

class profileService final : public ProfileService {
 public:
  profileService(uint64_t hostID, std::shared_ptr<const Config> cfg, core::Duration interval,
                 std::unique_ptr<Profiler> profiler)
      : hostID_(hostID), cfg_(std::move(cfg)), interval_(interval), profiler_(std::move(profiler)) {
    TsTimedOptions opts;
    opts.OnStart = [this](core::Latch) { return onStart(); };
    opts.OnTick = [this](ts::Ts) { onTick(); };
    opts.OnStop = [this] { onStop(); };
    timed_ = NewTsTimed(std::move(opts));
  }
  ~profileService() override { timed_.reset(); }

  void Init() override {
    log::Printf("will send %s profile every %s", profiler_->Kind(), core::FormatDuration(interval_));
  }
  void Start() override { timed_->Start(); }
  void Stop() override { timed_->Stop(); }

 private:
  core::Chan<ts::Ts> onStart() {
    log::Debug("starting profiling service");
    buffer_.clear();
    // A failure here is only logged: the ticker is still made, and the next tick tries to start
    // the profiler again.
    if (core::Error err = profiler_->Start(&buffer_)) {
      log::Warnf("unable to start %s profile: %s", profiler_->Kind(), err);
    }
    auto [ticker, terr] = ts::NewTicker(interval_);
    if (terr) {
      // No profile is taken until the service is started again.
      profiler_->Stop();
      log::Warnf("unable to start %s profile: %s", profiler_->Kind(), terr);
      // A nil channel never delivers, so the timed loop stays idle until it is stopped.
      return core::Chan<ts::Ts>::Nil();
    }
    ticker_ = std::move(ticker);
    return ticker_->C();
  }

  void onTick() {
    // Completes the buffer before it is sent. The upload falls between this Stop and the next
    // Start, so its own CPU use is not profiled.
    profiler_->Stop();
    log::Debugf("sending %s profile (%d bytes)", profiler_->Kind(), buffer_.size());
    if (core::Error err =
            provider::api::AgentsAPI->SendProfile(hostID_, cfg_->AppName(), profiler_->Kind(), buffer_).err) {
      log::Debugf("error sending %s profile: %s", profiler_->Kind(), err);
    }
    // Cleared whether or not the upload succeeded: a failed profile is dropped, not sent again.
    buffer_.clear();
    if (core::Error err = profiler_->Start(&buffer_)) {
      log::Debugf("unable to start %s profile: %s", profiler_->Kind(), err);
    }
  }

  void onStop() {
    // Must precede the clearing, because the heap profiler writes into the buffer on Stop. After a
    // failed ticker this is a second Stop, which both profilers ignore.
    profiler_->Stop();
    if (ticker_) ticker_->Stop();
    ticker_.reset();
    buffer_.clear();
    log::Debug("profiling service stopped");
  }

  const uint64_t hostID_;
  const std::shared_ptr<const Config> cfg_;
  const core::Duration interval_;
  const std::unique_ptr<Profiler> profiler_;
  std::string buffer_;
  std::unique_ptr<ts::Ticker> ticker_;
  std::unique_ptr<TsTimed> timed_;  // last: stopped before the fields its hooks use go
};

}  // namespace

std::shared_ptr<ProfileService> NewProf(uint64_t hostID, std::shared_ptr<const Config> cfg, core::Duration interval,
                                        std::unique_ptr<Profiler> profiler) {
  return std::make_shared<profileService>(hostID, std::move(cfg), interval, std::move(profiler));
}

core::Hook<core::Result<std::shared_ptr<ProfileService>>(uint64_t, std::shared_ptr<const Config>, const std::string&)>
    NewFromSpec([](uint64_t hostID, std::shared_ptr<const Config> cfg,
                   const std::string& spec) -> core::Result<std::shared_ptr<ProfileService>> {
      std::vector<std::string> parts;
      // Empty parts are kept: cpu/30s gives two parts, cpu gives one, and cpu/30s/ gives three, so
      // only the first passes the count check.
      for (size_t from = 0;;) {
        const size_t slash = spec.find('/', from);
        parts.push_back(spec.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
      }
      // The option may come from the API: shown as texts from outside are.
      const std::string shown = core::Shown(spec);
      if (parts.size() != 2) return {nullptr, core::Errorf("option '%s' isn't type/duration", shown)};
      auto kind = Profilers().find(parts[0]);
      if (kind == Profilers().end()) return {nullptr, core::Errorf("bad type in '%s'", shown)};
      auto [d, err] = core::ParseDuration(parts[1]);
      // Zero and negative durations become errors here, so heap/0s is refused before a ticker is
      // made.
      if (!err && d < core::Duration(1)) err = core::Error::New("duration must be greater than zero");
      if (err) return {nullptr, core::Errorf("bad duration in '%s': %s", shown, core::Shown(err.message()))};
      // The factory makes a new profiler for each service, so no two share collection state.
      return {NewProf(hostID, std::move(cfg), d, kind->second()), {}};
    });

}  // namespace ks::service::prof
