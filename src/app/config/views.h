// The narrower views of the program's options that the services receive. Each service takes the
// view that lists only what it reads; the one AppOptions value implements every view, and start-up
// hands it on as the view each service asks for (a std::shared_ptr<AppOptions> converts to a
// std::shared_ptr of any view).
//
// Header only and free of the option machinery, so that the services include it without linking
// the program's options library.
#pragma once

#include <cstdint>
#include <string>

#include "core/duration.h"

namespace ks::sturdily {
struct RunOptions;
}

namespace ks::app::config {

// The supervisor's configuration poll periods: the configured one (config-poll-interval) and the
// one in force now (a hold from the API, the registration hold, or the configured one).
struct PollInterval {
  core::Duration Configured{0};
  core::Duration InForce{0};
};

// What an agent instance reads.
class InstanceConfig {
 public:
  virtual ~InstanceConfig() = default;
  virtual std::string AppName() const = 0;
  virtual std::string ConfigFiles() const = 0;
  virtual std::string LockDir() const = 0;
  // Milliseconds between polls for file change while locking.
  virtual uint64_t LockPollInterval() const = 0;
  virtual std::string LogDir() const = 0;
};

// What an agent program (download and installation) reads.
class ProgramConfig {
 public:
  virtual ~ProgramConfig() = default;
  virtual std::string AgentInstallDir() const = 0;
  virtual std::string CDNURI() const = 0;
  virtual std::string DownloadDir() const = 0;
  virtual bool NoUpgrades() const = 0;
};

// What the supervisor reads; it hands itself on to its instances and programs.
class SupervisorConfig : public InstanceConfig, public ProgramConfig {
 public:
  virtual ~SupervisorConfig() = default;
  virtual std::string BinSet() const = 0;
  virtual PollInterval ConfigPollInterval() const = 0;
  virtual bool ForbidRestarts() const = 0;
  virtual bool HealthCheck() const = 0;
  // The poll period the API asked for with its last agent list; 0 or less ends an earlier one.
  // Safe from any thread.
  virtual void SetConfigPollIntervalHold(core::Duration hold) = 0;
  virtual std::string Version() const = 0;
};

// What the check-in service reads.
class CheckinConfig {
 public:
  virtual ~CheckinConfig() = default;
  virtual std::string AppName() const = 0;
  virtual core::Duration CheckinInterval() const = 0;
  virtual const sturdily::RunOptions& SturdilyRunOpts() const = 0;
  virtual std::string Version() const = 0;
};

// What the discovery service reads.
class DiscoverConfig {
 public:
  virtual ~DiscoverConfig() = default;
  virtual core::Duration HostDiscoveryInterval() const = 0;
  virtual int64_t HostDiscoveryLimit() const = 0;
  virtual const sturdily::RunOptions& SturdilyRunOpts() const = 0;
  virtual std::string Version() const = 0;
};

// What the profiling service reads.
class ProfileConfig {
 public:
  virtual ~ProfileConfig() = default;
  virtual std::string AppName() const = 0;
};

}  // namespace ks::app::config
