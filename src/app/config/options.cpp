/*
 * Holds the settings of the supervisor program, binds each to a named option and answers for them
 * through the AppOptions interface. Options() builds one object, lets addFlags hand the addresses
 * of its fields to the configuration library, and then has the library parse; afterwards the
 * getters just read the fields. Flags must be added before parsing, those of the discovery drivers
 * included. Two atomics change while the program runs and steer how often configuration is polled.
 * Defaults() gives the same object with nothing bound or parsed.
 */
#include "app/config/options.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include "app/config/config_file.h"
#include "config/mask.h"
#include "core/clock.h"
#include "core/fmt.h"
#include "discover/service/registry.h"
#include "log/log.h"
#include "sturdily/sturdily.h"

namespace ks::app::config {
namespace {

namespace lib = ::ks::config;
using std::chrono::minutes;
using std::chrono::seconds;

// How long one call of EnforceRegistrationHold keeps the hold interval in force.
constexpr core::Duration kRegistrationHold = seconds(60);

// The options that hold a URL: their passwords never leave the host in a report.
constexpr const char* kURLOptions[] = {"api-uri", "cdn-uri", "palisor", "proxy-uri"};

// Callers see this type only as AppOptions. Its address must stay fixed once addFlags has run,
// since cfg is given pointers to its fields; the atomics and the once_flag already rule out
// copying and moving, which is why it is created in place with make_shared.
class options final : public AppOptions {
 public:
  // Sets the program's identity and the two callbacks, so they are in place before addFlags and
  // Parse run.
  options() {
    cfg.Name = kAppName;
    cfg.Version = kVersion;
    cfg.Synopsis =
        "Kestrine's supervisory and registration agent.\n"
        "See --license for the terms governing your usage of this program.";
    cfg.EnvPrefix = "KS";
    // One string with two paths separated by a comma; ConfigFiles() returns it in that same form.
    cfg.ConfigFile = "/etc/kestrine/ks-steward.conf,/etc/kestrine/global.conf";
    // Before the log output is set up this goes to standard error, as every line then does.
    cfg.Warn = [](const std::string& text) { log::Warnf("%s", text); };
    // The program runs as root and starts what its options name: a file another user could have
    // written is refused.
    cfg.FileContents = ReadConfigFile;
  }

  // Called once on a new object, before cfg.Parse().
  void addFlags(discover::Registry& drivers);

  std::string APIToken() const override { return apiToken; }
  std::string APIURI() const override { return apiURI; }
  std::string AgentInstallDir() const override { return agentInstallDir; }
  bool AllKnownAgents() const override { return allKnownAgents; }
  bool AllKnownDrivers() const override { return allKnownDrivers; }
  std::string AppName() const override { return cfg.Name; }
  std::string BinSet() const override { return binSet; }
  bool BuildVersion() const override { return buildVersion; }
  std::string CDNURI() const override { return cdnURI; }
  core::Duration CheckinInterval() const override { return checkinInterval; }
  std::string ConfigFiles() const override { return cfg.ConfigFile; }
  PollInterval ConfigPollInterval() const override;
  lib::CurrentOptions CurrentConfig() const override;
  bool DiscoverContainers() const override { return discoverContainers; }
  std::string DownloadDir() const override { return downloadDir; }
  // Stores the moment the hold ends and not its length, so nothing has to clear it later. A second
  // call 20 seconds after the first moves the end to 80 seconds after the first.
  void EnforceRegistrationHold() override {
    registrationHoldEndingTs.store(core::UnixNano(core::Now() + kRegistrationHold), std::memory_order_relaxed);
  }
  bool FetchConfig() const override { return fetchConfig; }
  bool ForbidRestarts() const override { return forbidRestarts; }
  bool Foreground() const override { return foreground; }
  bool HealthCheck() const override { return healthCheck; }
  bool HelpSecret() const override { return helpSecret; }
  core::Duration HostDiscoveryInterval() const override { return hostDiscoveryInterval; }
  int64_t HostDiscoveryLimit() const override { return hostDiscoveryLimit; }
  std::string Hostname() const override { return hostname; }
  int64_t InstallID() const override { return installID; }
  bool License() const override { return license; }
  std::string LockDir() const override { return lockDir; }
  uint64_t LockPollInterval() const override { return lockPollInterval; }
  std::string LogDir() const override { return logDir; }
  // The level is held as an int64_t, the type its option is bound with, and becomes a LogLevel
  // only here.
  log::LogLevel LogLevel() const override { return log::LogLevel(static_cast<int>(logLevel)); }
  int64_t LogMaxBackups() const override { return logMaxBackups; }
  int64_t LogMaxSize() const override { return logMaxSize; }
  std::string LogType() const override { return logType; }
  core::Duration LookupRetryInterval() const override { return lookupRetryInterval; }
  bool NoUpgrades() const override { return noUpgrades; }
  bool OverrideOsCerts() const override { return overrideOsCerts; }
  std::string PidDir() const override { return pidDir; }
  std::string Profiling() const override { return profiling; }
  std::string ProxyURI() const override { return proxyURI; }
  core::Duration RegisterRetryInterval() const override { return registerRetryInterval; }
  core::Duration RestartWaitInterval() const override { return restartWaitInterval; }
  const sturdily::RunOptions& SturdilyRunOpts() const override;
  double RobustnessRate() const override { return robustnessRate; }
  core::Duration RobustnessTimeout() const override { return robustnessTimeout; }
  std::string PalisorURI() const override { return palisorURI; }
  bool SelfDelete() const override { return selfDelete; }
  bool SelfTest() const override { return selfTest; }
  // A positive hold takes precedence over the registration hold in ConfigPollInterval. Zero or a
  // negative value withdraws it. Relaxed order is enough because no other data is published along
  // with the number.
  void SetConfigPollIntervalHold(core::Duration hold) override {
    configPollIntervalHoldDyn.store(hold.count(), std::memory_order_relaxed);
  }
  void SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values) override {
    cfg.SetMultipleWithSource(source, values);
  }
  bool Silent() const override { return silent; }
  bool SkipCerts() const override { return skipCerts; }
  int64_t StartupNetworkRetries() const override { return startupNetworkRetries; }
  core::Duration StartupNetworkRetryInterval() const override { return startupNetworkRetryInterval; }
  void Usage(bool showAll) override { cfg.Usage(showAll); }
  std::string Version() const override { return cfg.Version.String(); }

  // Reached directly by Options(), which calls Parse on it; callers of AppOptions see it only
  // through the methods above.
  lib::Config cfg;

  // The initial values of the fields from here on are the program's defaults: Defaults() returns
  // them as they stand.
  bool allKnownAgents = false, allKnownDrivers = false, buildVersion = false, license = false, selfTest = false;
  std::string apiToken, binSet;
  core::Duration checkinInterval = seconds(60);
  core::Duration configPollInterval = seconds(15);
  // The poll interval used during a registration hold. It is an interval and not the length of the
  // hold, which is kRegistrationHold.
  core::Duration configPollIntervalHoldDef = seconds(5);
  // Nanoseconds; written by the supervisor's agent-list thread, read by its main loop.
  std::atomic<int64_t> configPollIntervalHoldDyn{0};
  bool discoverContainers = true, fetchConfig = true, forbidRestarts = false;
  bool foreground = true;  // no option feeds it, in every configuration
  bool healthCheck = true, helpSecret = false;
  core::Duration hostDiscoveryInterval = minutes(10);
  // A negative limit turns the check off, so by default the number of hosts is not limited.
  int64_t hostDiscoveryLimit = -1;
  std::string hostname;
  int64_t installID = 0;
  // A bare count of milliseconds, unlike the Duration fields around it: 1000 is one second.
  uint64_t lockPollInterval = 1000;
  core::Duration lookupRetryInterval = seconds(10);
  bool noUpgrades = false, overrideOsCerts = false;
  std::string profiling;
  core::Duration registerRetryInterval = seconds(60);
  // Unix nanoseconds; the lowest value (long past) until EnforceRegistrationHold.
  std::atomic<int64_t> registrationHoldEndingTs{std::numeric_limits<int64_t>::min()};
  core::Duration restartWaitInterval = seconds(15);
  bool selfDelete = false, silent = false, skipCerts = false;
  int64_t startupNetworkRetries = 0;
  // With zero retries by default, this delay matters only once startup-network-retries is set as
  // well.
  core::Duration startupNetworkRetryInterval{0};
  std::string apiURI = "https://api.kestrine.com/api";
  std::string cdnURI = "https://cdn.kestrine.com/";
  // Empty until an option sets them, whereas the API and CDN fields start with an address.
  std::string proxyURI, palisorURI;
  std::string agentInstallDir = "/usr/local/bin/";
  std::string downloadDir = "/tmp/kestrine/download";
  std::string lockDir = "/var/lock/kestrine";
  std::string pidDir = "/var/run";
  std::string logDir = "/var/log/kestrine";
  // Starts at the info level, stored as its number.
  int64_t logLevel = log::kInfo;
  int64_t logMaxBackups = 5;
  // In megabytes; zero turns rotation off.
  int64_t logMaxSize = 50;
  std::string logType = "file";
  // Together with robustnessTimeout this becomes the restart limit in SturdilyRunOpts: by default
  // one panic per second, which may be exceeded for 5 seconds.
  double robustnessRate = 1;
  core::Duration robustnessTimeout = seconds(5);

  // Accepted from every source, read by nothing.
  int64_t maxRSSSteward = 0, maxRSSAggregator = 0, maxRSSMySQLMetrics = 0, maxRSSMySQLQuery = 0, maxRSSOsMetrics = 0;

 private:
  // Both are mutable because SturdilyRunOpts is const yet builds its result on first use.
  mutable std::once_flag sturdilyOnce_;
  mutable std::unique_ptr<sturdily::RunOptions> sturdilyRunOpts_;
};

// Fills cfg in three steps: the program's own options, the ignored memory limits, then whatever
// the drivers add.
void options::addFlags(discover::Registry& drivers) {
  cfg.Init();
  // Put together at run time so that the help text takes the level names from the log library and
  // cannot drift from them.
  const std::string logLevelUsage = core::Sprintf("Logging level (%s, %s, ... %s)", log::kDisabled.String(),
                                                  log::kFatal.String(), log::kDebug.String());
  // Each entry ties an option name to its help text and to the field that receives the value.
  // Names and fields do not match throughout: robust-rate fills robustnessRate and palisor fills
  // palisorURI. The names of the four URL options are repeated in kURLOptions, so renaming one
  // here means renaming it there, or CurrentConfig will no longer mask its password.
  cfg.AddMultiple({
      {"agent-install-dir", {"Directory where agent binaries will be installed", &agentInstallDir}},
      {"all-known-agents", {"Show all known agents (includes hidden drivers)", &allKnownAgents, true}},
      {"all-known-drivers", {"Show all known drivers (includes hidden drivers)", &allKnownDrivers, true}},
      {"api-token", {"The token to use for API communications", &apiToken, false, true}},
      {"api-uri", {"The URI of the Kestrine API", &apiURI}},
      {"bin-set", {"Ask the API for a specific set of binaries (e.g. static)", &binSet, true}},
      {"build-version", {"Print the packages and versions in this build", &buildVersion, true}},
      {"cdn-uri", {"The download URI for Kestrine agents", &cdnURI}},
      {"checkin-interval", {"Interval between successive checkins", &checkinInterval, true}},
      {"config-poll-interval", {"Interval between successive polls for configuration", &configPollInterval, true}},
      {"config-poll-interval-hold",
       {"Interval between successive polls for configuration on OS host registration", &configPollIntervalHoldDef,
        true}},
      {"discover-containers", {"Whether discovery will support containers (e.g. Docker)", &discoverContainers, true}},
      {"download-dir", {"Directory where files will be downloaded", &downloadDir}},
      {"fetch-config", {"Fetch configuration from the API", &fetchConfig, true}},
      {"forbid-restarts",
       {"Whether to skip supervisor restarts (including up/downgrades); accepted; has no effect on this platform",
        &forbidRestarts, true}},
      {"health-check",
       {"Run a health check before changing the process image; accepted; has no effect on this platform",
        &healthCheck, true}},
      {"help-secret", {"Print all configuration options", &helpSecret, true}},
      {"host-discovery-interval",
       {"Interval between successive host discovery attempts", &hostDiscoveryInterval, true}},
      {"host-discovery-limit",
       {"Max number of hosts to register (negative disables the check)", &hostDiscoveryLimit}},
      {"hostname", {"Force the hostname to this value, if non-empty", &hostname, true}},
      {"install-id", {"Force the installation ID to this value, if non-empty", &installID, true}},
      {"license", {"Print the usage terms of this program", &license, true}},
      {"lock-dir", {"Directory where lock files will be located", &lockDir}},
      {"lock-poll-interval", {"Milliseconds between polls for file change while locking", &lockPollInterval, true}},
      {"log-dir", {"Directory where this program will write its log (for --log-type=file)", &logDir}},
      {"log-level", {logLevelUsage, &logLevel}},
      {"log-max-backups", {"Max. number of logs to keep (0=infinite)", &logMaxBackups}},
      {"log-max-size", {"Max. size (in MB) for the log; zero to disable rotation", &logMaxSize}},
      {"log-type", {"Output type for logging (file|syslog|stderr)", &logType}},
      {"lookup-retry-interval", {"Interval between os host lookup retries", &lookupRetryInterval}},
      {"no-upgrades", {"Don't upgrade agents, even if version mismatch", &noUpgrades, true}},
      {"override-os-certs",
       {"Use embedded CA certificates instead of the ones supplied by the OS", &overrideOsCerts, true}},
      {"palisor", {"The URI of a Palisor. Used during install's self-test", &palisorURI, true}},
      {"pid-dir", {"Directory where the pid file will be located", &pidDir}},
      {"profiling", {"pprof profiling: <type>/<interval>, e.g. cpu/30s", &profiling, true}},
      {"proxy-uri", {"The URI for a http, https or socks5 proxy", &proxyURI}},
      {"register-retry-interval", {"Interval between host registration retries", &registerRetryInterval}},
      {"restart-wait-interval", {"Time to wait for a spawned supervisor to show up", &restartWaitInterval, true}},
      {"robust-rate", {"Maximum permitted panics per second", &robustnessRate, true}},
      {"robust-timeout", {"Maximum permitted time for exceeding --robust-rate", &robustnessTimeout, true}},
      {"self-delete",
       {"Immediately delete this OS Host and related DB hosts. Used during the uninstall process", &selfDelete,
        true}},
      {"self-test", {"Quietly exits with exitcode 0 if self-tests pass", &selfTest, true}},
      {"silent", {"Silence startup messages to standard error", &silent}},
      {"skip-certs",
       {"Make TLS accept any certificate presented by the server and any host name in that certificate", &skipCerts,
        true}},
      {"startup-network-retries", {"Maximum number of startup network retries", &startupNetworkRetries, true}},
      {"startup-network-retry-interval",
       {"Interval between startup network retries", &startupNetworkRetryInterval, true}},
  });
  // These stay registered so that a setup which still names them is accepted. Their fields have no
  // getter, so a value set here changes nothing.
  cfg.AddMultiple({
      {"max-rss-steward", {"Max. resident memory usage for ks-steward in MB (ignored)", &maxRSSSteward, true}},
      {"max-rss-aggregator",
       {"Max. resident memory usage for ks-aggregator in MB (ignored)", &maxRSSAggregator, true}},
      {"max-rss-mysql-metrics",
       {"Max. resident memory usage for ks-mysql-metrics in MB (ignored)", &maxRSSMySQLMetrics, true}},
      {"max-rss-mysql-query",
       {"Max. resident memory usage for ks-mysql-query in MB (ignored)", &maxRSSMySQLQuery, true}},
      {"max-rss-os-metrics",
       {"Max. resident memory usage for ks-os-metrics in MB (ignored)", &maxRSSOsMetrics, true}},
  });
  // The drivers' options go into the same cfg, so the one Parse call in Options() covers them too.
  drivers.AddConfig(cfg);
}

// Returns the normal interval together with the one to use now. The hold set at run time wins,
// then the registration hold, then the normal interval. With the defaults that is {15s, 15s} at
// rest, {15s, 5s} in the 60 seconds after EnforceRegistrationHold, and {15s, 2s} after
// SetConfigPollIntervalHold with 2 seconds, whether or not a registration hold is running.
PollInterval options::ConfigPollInterval() const {
  const core::Duration dyn(configPollIntervalHoldDyn.load(std::memory_order_relaxed));
  if (dyn > core::Duration::zero()) return {configPollInterval, dyn};
  // Before the first EnforceRegistrationHold this is the lowest int64_t, which is never later than
  // now, so no separate flag is needed for "no hold yet".
  const int64_t holdEnd = registrationHoldEndingTs.load(std::memory_order_relaxed);
  if (holdEnd > core::UnixNano(core::Now())) return {configPollInterval, configPollIntervalHoldDef};
  // Both values equal means that no hold is in force.
  return {configPollInterval, configPollInterval};
}

// Masks the passwords in a local copy that is then returned. The fields are untouched, so APIURI()
// and its siblings still give the full URL needed to connect.
lib::CurrentOptions options::CurrentConfig() const {
  lib::CurrentOptions current = cfg.CurrentConfig();
  for (const char* name : kURLOptions) {
    // Looked up with find, since operator[] would add an empty entry to the report for an option
    // that is not there.
    auto it = current.find(name);
    if (it != current.end()) it->second.Value = lib::MaskURLPassword(it->second.Value);
  }
  return current;
}

// Builds the run options on the first call and returns the same object from then on. The rate and
// timeout are copied at that moment, so the first call belongs after parsing, and later changes to
// the fields do not show. The reference is valid as long as this options object lives.
const sturdily::RunOptions& options::SturdilyRunOpts() const {
  // Threads that arrive together wait here until one of them has built the object, so none sees it
  // half filled.
  std::call_once(sturdilyOnce_, [this] {
    auto opts = std::make_unique<sturdily::RunOptions>();
    opts->RateLimit = robustnessRate;
    opts->Timeout = robustnessTimeout;
    // No pause before a retry; the rate limit and timeout above are what bound repeated panics.
    opts->RetryDelay = core::Duration::zero();
    opts->PrintStack = true;
    sturdilyRunOpts_ = std::move(opts);
  });
  return *sturdilyRunOpts_;
}

}  // namespace

// On a parse error the pointer is null and the error is set, so check the error before using the
// pointer. The half-parsed object is dropped.
core::Result<std::shared_ptr<AppOptions>> Options(discover::Registry& drivers) {
  auto opts = std::make_shared<options>();
  opts->addFlags(drivers);
  if (auto err = opts->cfg.Parse()) return {nullptr, err};
  return {opts, {}};
}

// The form for callers without a registry of their own; it passes the one from
// discover::TheRegistry().
core::Result<std::shared_ptr<AppOptions>> Options() { return Options(discover::TheRegistry()); }

// Reads no command line, environment or configuration file, and therefore cannot fail.
std::shared_ptr<AppOptions> Defaults() { return std::make_shared<options>(); }

}  // namespace ks::app::config
