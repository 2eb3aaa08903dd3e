// Start-up from the lock file to the end of the run: the log, the API's ping, the pid file, the
// operating-system host, the options of the API, the services and the supervisor, which runs
// until a stop request; then the stop event and the end with status 0.
#include "app/lifecycle/agent.h"

#include <mutex>
#include <thread>

#include "app/common/common.h"
#include "app/event/event.h"
#include "app/lifecycle/host.h"
#include "app/lists/lists.h"
#include "app/startup/agent.h"
#include "app/startup/startup.h"
#include "core/chan.h"
#include "core/duration.h"
#include "core/exit.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "log/log.h"
#include "tethra_http/netsetup.h"
#include "provider/api/api.h"
#include "provider/ps/process.h"
#include "provider/sys/signals.h"
#include "provider/sys/sys.h"
#include "provider/sysapi/sysapi.h"
#include "service/checkin/checkin.h"
#include "service/command/command.h"
#include "service/discover/discover.h"
#include "service/prof/prof.h"
#include "service/set.h"
#include "supervisor/supervisor.h"
#include "sys/kernel/kernel.h"

namespace ks::app {

namespace api = provider::api;

namespace {

// Where the stop signals go: to start-up itself until the supervisor is handed over, then to the
// supervisor. Guards the pid file's writing, so that a stop that ends start-up never leaves one.
struct stopTarget {
  std::mutex mu;
  std::shared_ptr<const config::AppOptions> opts;
  std::shared_ptr<supervisor::Supervisor> sup;
  std::optional<uint64_t> hostID;
  bool pidfile = false;
};

stopTarget& target() {
  static auto* t = new stopTarget;
  return *t;
}

// A stop request before the supervisor runs: the stop event (for the host id known so far),
// the pid file removed, the finishing line and status 0, from the signal thread, while the main
// thread may be anywhere in start-up (it then never goes on: the lock is held to the end).
// The stop event, waited for at most kStopEventWait: a stop does not hang on an API that does not
// answer.
constexpr core::Duration kStopEventWait = std::chrono::seconds(10);
void sendStopEvent(uint64_t hostID, const std::string& message) {
  core::Latch sent;
  if (core::Error err = core::TrySpawnDetached([hostID, message, sent] {
        provider::sys::SendShutdown(hostID, message);
        sent.Close();
      })) {
    log::Warnf("stop event not sent: %s", err);
    return;
  }
  if (!sent.WaitUntil(std::chrono::steady_clock::now() + kStopEventWait)) {
    log::Warnf("stop event not sent within %s", core::FormatDuration(kStopEventWait));
  }
}

[[noreturn]] void endStartup(std::unique_lock<std::mutex> /*held to the end*/, bool flag, const std::string& reason) {
  stopTarget& t = target();
  sendStopEvent(t.hostID.value_or(0), stopMessage(*t.opts, flag, reason));
  if (t.pidfile) removePidfile(*t.opts);
  log::Printf("%s version %s has finished", t.opts->AppName(), t.opts->Version());
  core::Exit(0);
}

// The API says at start-up that the account or host is deactivated: the run ends as a stop does
// (as the agent list's answer ends it later), with status 0, for no restart would change it.
[[noreturn]] void endDeactivated() {
  log::Print("access unauthorized; stopping service");
  endStartup(std::unique_lock<std::mutex>(target().mu), true, "unauthorized");
}

void stopRequested(bool flag, const std::string& reason) {
  stopTarget& t = target();
  std::unique_lock<std::mutex> lock(t.mu);
  if (t.sup) {
    std::shared_ptr<supervisor::Supervisor> sup = t.sup;
    lock.unlock();
    sup->Stop(flag, reason);
    return;
  }
  endStartup(std::move(lock), flag, reason);
}

// Takes interrupt, quit, terminate and hang-up from now on, on the signal thread: interrupt and
// quit are stop requests with the flag false, terminate and hang-up (a closed terminal) with the
// flag true, each with the reason "signal received (<name>)". Until stopsGoTo hands the requests to the supervisor, a request
// ends start-up cleanly at once (endStartup, on the signal thread: the process ends there); after
// it, the supervisor's Stop returns at once. Called once, by the main thread, first of all.
void listenForStops(std::shared_ptr<const config::AppOptions> opts) {
  target().opts = std::move(opts);
  provider::sys::HandleSignals(
      [](int sig) {
        log::Print("supervisor termination requested");
        stopRequested(false, core::Sprintf("signal received (%s)", provider::sys::SignalName(sig)));
      },
      {provider::sys::kSigQuit, provider::sys::kSigInterrupt});
  provider::sys::HandleSignals(
      [](int sig) {
        log::Print("service termination requested");
        stopRequested(true, core::Sprintf("signal received (%s)", provider::sys::SignalName(sig)));
      },
      {provider::sys::kSigTerminate, provider::sys::kSigHangup});
}

void stopsKnowHost(uint64_t hostID) {
  std::lock_guard<std::mutex> lock(target().mu);
  target().hostID = hostID;
}

void stopsGoTo(std::shared_ptr<supervisor::Supervisor> sup) {
  std::lock_guard<std::mutex> lock(target().mu);
  target().sup = std::move(sup);
}

// writePidfile, never after a stop request has ended start-up.
core::Error writeStartupPidfile(const config::AppOptions& opts) {
  std::lock_guard<std::mutex> lock(target().mu);
  target().pidfile = true;
  return writePidfile(opts);
}

void applyAPIOptions(config::AppOptions& opts, uint64_t hostID) {
  auto answer = api::AgentsAPI->GetConfig(hostID, opts.AppName());
  if (answer.err) {
    log::Warnf("can't get config from the API: %s", answer.err);
    return;
  }
  opts.SetMultipleWithSource("api", answer.value);
  log::SetLevel(opts.LogLevel());
}

void reportConfig(const config::AppOptions& opts, uint64_t hostID) {
  apiclient::ConfigData data;
  data.Elems.emplace();
  for (const auto& [name, opt] : opts.CurrentConfig()) {
    (*data.Elems)[name] = apiclient::ConfigElem{opt.Sensitive ? "" : opt.Value, opt.Source, opt.Sensitive};
  }
  if (core::Error err = api::AgentsAPI->ReportConfig(hostID, opts.AppName(), &data).err) {
    log::Warnf("can't report config to API: %s", err);
  }
}

// Steps 12 on, after the pid file is written.
void runSupervised(const std::shared_ptr<config::AppOptions>& opts, discover::Registry& drivers,
                   const provider::sys::HostInfo& hostInfo) {
  auto fatal = [](const core::Error& err) {
    if (err.Is(errUnauthorized)) endDeactivated();
    log::Fatalf("%s", err);
  };
  auto [found, lookupErr] = lookupOsHost(*opts, hostInfo);
  if (lookupErr) fatal(lookupErr);
  apiclient::Host host;
  if (found) {
    host = *found;
  } else {
    auto [made, registerErr] = registerOsHost(*opts, hostInfo);
    if (registerErr) fatal(registerErr);
    host = made;
  }
  const uint64_t hostID = host.ID;
  stopsKnowHost(hostID);
  if (core::Error err = registerOsAgents(*opts, hostID)) fatal(err);

  auto services = std::make_shared<service::Set>();
  std::shared_ptr<service::checkin::CheckinService> checkin = service::checkin::NewCheckin(hostID, buildInfo, opts);
  checkin->SendStartupEvent();
  services->Add(checkin);

  if (hostInfo.Version.empty()) {
    log::Warn("unable to retrieve kernel release");
    event::Send(hostID, "No Kernel Version", "warn", "Unable to retrieve kernel release");
  } else {
    kernel::SetRelease(hostInfo.Version);
    if (kernel::Supported()) {
      log::Debugf("running on kernel %s", hostInfo.Version);
    } else {
      log::Warnf("running on unsupported kernel %s", hostInfo.Version);
      event::Send(hostID, "Unsupported Kernel", "warn", "Unsupported kernel release " + hostInfo.Version);
    }
  }

  if (opts->FetchConfig()) applyAPIOptions(*opts, hostID);
  reportConfig(*opts, hostID);

  SetupDrivers(drivers);
  log::Debugf("discovery drivers: %q", DiscoveryDrivers());
  log::Debugf("known agents: %q", KnownAgents());
  log::Printf("log level set to %s", log::LogLevel(log::CurrentLevel.load()).String());

  if (opts->DiscoverContainers()) {
    provider::sys::EnableNamespaces();
  } else {
    provider::sys::DisableNamespaces();
  }

  if (const std::string spec = opts->Profiling(); !spec.empty()) {
    auto [profiling, err] = service::prof::NewFromSpec(hostID, opts, spec);
    if (err) {
      log::Warnln("prof:", err);
    } else {
      services->Add(profiling);
    }
  }

  supervisor::Options so;
  if (opts->HostDiscoveryInterval() > core::Duration::zero() && opts->HostDiscoveryLimit() != 0) {
    std::shared_ptr<service::discover::DiscoverService> discovery =
        service::discover::NewDiscover(hostID, host.Name, opts);
    services->Add(discovery);
    so.BeforeList = [discovery] { discovery->Suspend(); };
    so.AfterList = [discovery] { discovery->Resume(); };
  }
  std::shared_ptr<service::command::CommandService> commands = service::command::NewCommandSvc(opts);
  services->Add(commands);

  so.HostID = hostID;
  so.OsAgents.assign(OsAgents().begin() + 1, OsAgents().end());
  so.OtherAgents = OtherAgents();
  so.Checksum = "md5";
  so.Config = opts;
  so.OnCommand = [commands](uint64_t host, const std::string& agent) { commands->Notify(host, agent); };
  so.Restart = [opts](const std::string& path, const std::string& checksum, const std::string& version, bool,
                      bool) -> core::Error { restart(*opts, path, checksum, version); };
  so.Services = services;
  std::shared_ptr<supervisor::Supervisor> sup = supervisor::NewSupervisor(so);
  commands->SetSupervisor(sup);

  stopsGoTo(sup);
  if (core::Error err = sup->Start()) {
    log::Warnf("supervisor failed: %s", err);
    removePidfile(*opts);
    provider::sys::Exit(1);
  }

  auto [flag, reason] = sup->Wait();
  sendStopEvent(hostID, stopMessage(*opts, flag, reason));
  log::Printf("%s version %s has finished", opts->AppName(), opts->Version());
}

}  // namespace

void runAgent(std::shared_ptr<config::AppOptions> opts, discover::Registry& drivers) {
  common::CatchPanic([&] {
    // From here a stop signal ends the run cleanly, also while start-up retries the API.
    listenForStops(opts);
    const std::vector<std::string> refusedDirs = makeDirs(*opts);
    if (provider::ps::Stage() == 0) takeLockFile(*opts);
    if (core::Error err = logInit(*opts)) {
      displayln(err);
      provider::sys::Exit(kStatusLogOutput);
    }
    for (const std::string& text : refusedDirs) log::Warnf("%s", text);
    // No descendant of an agent outlives it, whichever group or session it moved to (once the log
    // is set up, which tells when it cannot be done).
    provider::ps::KeepDescendants();
    // The API client's warnings about unexpected answers become WARN lines.
    if (api::APIClient) api::APIClient->engine.Log = apiclient::LogWarnings();
    auto [hostInfo, infoErr] = provider::sys::GetHostInfo(opts->Hostname());
    if (infoErr) log::Fatalf("couldn't get os info: %s", infoErr);

    if (provider::ps::Stage() == 0) {
      const std::string forced = opts->Hostname().empty() ? "" : "(forced)";
      log::Printf("%s version %s starting on host %s%s", opts->AppName(), opts->Version(), hostInfo.Hostname, forced);
      if (opts->SkipCerts()) log::Warn(tethra::kSkipCertsWarning);
      for (int64_t attempt = 1;; ++attempt) {
        auto [resp, err] = api::PingAPI->Ping();
        if (api::IsUnauthorized(resp)) endDeactivated();
        if (!err) {
          if (attempt > 1) log::Printf("Reached API on try %d; customResolver=false", attempt);
          break;
        }
        if (attempt > opts->StartupNetworkRetries()) {
          const std::string text = core::Sprintf("error reaching API: %s", err);
          displayln(text);
          log::Warnf("%s", text);
          provider::sys::Exit(kStatusNoAPI);
        }
        provider::sys::Sleep(opts->StartupNetworkRetryInterval());
      }
    }

    if (core::Error err = writeStartupPidfile(*opts)) log::Warnf("unable to write pid file: %s", err);
    try {
      runSupervised(opts, drivers, hostInfo);
    } catch (...) {
      removePidfile(*opts);
      throw;
    }
    removePidfile(*opts);
  });
  core::Exit(0);
}

}  // namespace ks::app
