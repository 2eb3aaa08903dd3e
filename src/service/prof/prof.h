// The profiling service: on request the agent profiles itself, uploading at the end of every
// interval either the CPU profile of that interval or a heap profile taken at that moment, and
// then starting the next interval.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/config/views.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/hook.h"
#include "service/service.h"

namespace ks::service::prof {

// AppName.
using Config = app::config::ProfileConfig;

class ProfileService : public Service {};

// One kind of profile. Start begins collecting into *w (the profile is complete in it after
// Stop); at most one profiler of a kind collects at a time in the process.
class Profiler {
 public:
  virtual ~Profiler() = default;
  virtual std::string Kind() const = 0;
  virtual core::Error Start(std::string* w) = 0;
  virtual void Stop() = 0;
};

// "cpu": the process's CPU profile over the collection. Start fails with
// "error starting CPU profile: ..." when a CPU profile already runs.
class CPUProfiler final : public Profiler {
 public:
  std::string Kind() const override { return "cpu"; }
  core::Error Start(std::string* w) override;
  // Stops only the profile that this profiler's own Start began.
  void Stop() override;

 private:
  bool started_ = false;
};

// "heap": the heap profile at the moment of Stop. While it collects, the heap sampling rate is
// 4096 bytes; Stop restores the rate in force before Start. Start never fails.
class HeapProfiler final : public Profiler {
 public:
  std::string Kind() const override { return "heap"; }
  core::Error Start(std::string* w) override;
  void Stop() override;

 private:
  std::string* result_ = nullptr;
  int64_t oldMemProfileRate_ = 0;
};

// The profilers by kind.
const std::map<std::string, std::function<std::unique_ptr<Profiler>()>>& Profilers();

// newFromSpec(host id, options, spec): spec is "type/duration", such as cpu/30s or heap/1m.
// Errors: "option '<spec>' isn't type/duration", "bad type in '<spec>'",
// "bad duration in '<spec>': <reason>" (a duration that does not parse or is not positive).
extern core::Hook<core::Result<std::shared_ptr<ProfileService>>(uint64_t hostID, std::shared_ptr<const Config> cfg,
                                                                const std::string& spec)>
    NewFromSpec;

// The service with the given profiler (newProf).
std::shared_ptr<ProfileService> NewProf(uint64_t hostID, std::shared_ptr<const Config> cfg, core::Duration interval,
                                        std::unique_ptr<Profiler> profiler);

}  // namespace ks::service::prof
