// The program's own options: AppOptions, the one interface through which every part of the
// program reads its settings, and its two constructors, Options (every source read) and Defaults
// (nothing read).
//
// This package is the program's options; the configuration library it is built on is ks::config
// (src/config). The two share the word "config", so this one lives in src/app/config as
// ks::app::config; inside it the library is spelled ::ks::config.
//
// Threads: Options runs once on the main thread, and SetMultipleWithSource only during start-up,
// before other threads read the settings. The values that change later are safe to read and
// write from any thread: the poll-interval holds (SetConfigPollIntervalHold,
// EnforceRegistrationHold, ConfigPollInterval) and the cached SturdilyRunOpts.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/config/views.h"
#include "config/config.h"
#include "core/error.h"
#include "log/log.h"

namespace ks::discover {
class Registry;
}

namespace ks::app::config {

// The program's name and release version.
inline constexpr const char* kAppName = "ks-steward";
inline constexpr const char* kVersion = "1.7.919";

class AppOptions : public SupervisorConfig, public CheckinConfig, public DiscoverConfig, public ProfileConfig {
 public:
  ~AppOptions() override = default;

  virtual std::string APIToken() const = 0;
  virtual std::string APIURI() const = 0;
  std::string AgentInstallDir() const override = 0;
  virtual bool AllKnownAgents() const = 0;
  virtual bool AllKnownDrivers() const = 0;
  // "ks-steward".
  std::string AppName() const override = 0;
  std::string BinSet() const override = 0;
  virtual bool BuildVersion() const = 0;
  std::string CDNURI() const override = 0;
  core::Duration CheckinInterval() const override = 0;
  // The value of config-file.
  std::string ConfigFiles() const override = 0;
  // In force: a hold from the API (SetConfigPollIntervalHold) when above zero; else, during the
  // registration hold, config-poll-interval-hold; else config-poll-interval.
  PollInterval ConfigPollInterval() const override = 0;
  // Every option with its value, source and sensitive mark. The password of a URL-valued option
  // (proxy-uri, api-uri, cdn-uri, palisor) is masked as "xxxxx", since the report leaves the host.
  virtual ::ks::config::CurrentOptions CurrentConfig() const = 0;
  virtual bool DiscoverContainers() const = 0;
  std::string DownloadDir() const override = 0;
  // Starts the registration hold: the 60 seconds from now during which the supervisor polls every
  // config-poll-interval-hold.
  virtual void EnforceRegistrationHold() = 0;
  virtual bool FetchConfig() const = 0;
  bool ForbidRestarts() const override = 0;
  // Always true.
  virtual bool Foreground() const = 0;
  bool HealthCheck() const override = 0;
  virtual bool HelpSecret() const = 0;
  core::Duration HostDiscoveryInterval() const override = 0;
  int64_t HostDiscoveryLimit() const override = 0;
  virtual std::string Hostname() const = 0;
  virtual int64_t InstallID() const = 0;
  virtual bool License() const = 0;
  std::string LockDir() const override = 0;
  uint64_t LockPollInterval() const override = 0;
  std::string LogDir() const override = 0;
  // The number of log-level, unchecked.
  virtual log::LogLevel LogLevel() const = 0;
  virtual int64_t LogMaxBackups() const = 0;
  // In megabytes.
  virtual int64_t LogMaxSize() const = 0;
  virtual std::string LogType() const = 0;
  virtual core::Duration LookupRetryInterval() const = 0;
  bool NoUpgrades() const override = 0;
  virtual bool OverrideOsCerts() const = 0;
  virtual std::string PidDir() const = 0;
  virtual std::string Profiling() const = 0;
  virtual std::string ProxyURI() const = 0;
  virtual core::Duration RegisterRetryInterval() const = 0;
  virtual core::Duration RestartWaitInterval() const = 0;
  // Built on the first call from robust-rate and robust-timeout (no retry delay, stacks printed,
  // the default report writer); every call returns that same record, later option changes
  // notwithstanding.
  const sturdily::RunOptions& SturdilyRunOpts() const override = 0;
  virtual double RobustnessRate() const = 0;
  virtual core::Duration RobustnessTimeout() const = 0;
  virtual std::string PalisorURI() const = 0;
  virtual bool SelfDelete() const = 0;
  virtual bool SelfTest() const = 0;
  void SetConfigPollIntervalHold(core::Duration hold) override = 0;
  // Sets each named option that no earlier source set; start-up only.
  virtual void SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values) = 0;
  virtual bool Silent() const = 0;
  virtual bool SkipCerts() const = 0;
  virtual int64_t StartupNetworkRetries() const = 0;
  virtual core::Duration StartupNetworkRetryInterval() const = 0;
  // The usage text on standard output; showAll lists the hidden options too.
  virtual void Usage(bool showAll) = 0;
  std::string Version() const override = 0;
};

// Registers the program's options and the drivers' options of `drivers`, and reads every source.
// Ends the process itself for version, help, h and help-json. On an error returns no settings and
// the error unchanged.
core::Result<std::shared_ptr<AppOptions>> Options(discover::Registry& drivers);
core::Result<std::shared_ptr<AppOptions>> Options();  // with the process's driver registry

// The defaults alone: no option set, no source read. Only for reading plain values; CurrentConfig,
// SetMultipleWithSource and Usage have no options to work on.
std::shared_ptr<AppOptions> Defaults();

}  // namespace ks::app::config
