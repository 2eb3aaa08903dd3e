// The agent-list intake: one poll's read of the host's agent list, turned into the desired state.
#include <algorithm>

#include "core/fmt.h"
#include "core/hash.h"
#include "core/ts/ts.h"
#include "core/version/version.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "supervisor/supervisor_impl.h"

namespace ks::supervisor {

uint32_t lastLastSeen = 0;

namespace {

// The longest hold of the poll interval that an answer may set. A longer one (up to 2^63 s on
// the wire) would leave a host unpolled for good; in nanoseconds it would not even fit.
constexpr int64_t kMaxHoldSeconds = 3600;

// Texts of the list that are not known names (or are not yet known to be) go into log lines and
// errors quoted and cut to 200 characters ("%.200q"): a line feed in one cannot forge a line,
// nor a long one fill the log.

// A release number that does not parse: the error for the entry.
core::Error versionError(const apiclient::Agent& entry) {
  return core::Errorf("error for %s in config: invalid version string %.200q", entry.Agent, entry.Version);
}

// The hold that "expires" asks for: none for 0 or less, at most kMaxHoldSeconds (with a WARN).
core::Duration holdOf(int64_t expires) {
  if (expires <= 0) return core::Duration::zero();
  if (expires > kMaxHoldSeconds) {
    log::Warnf("agent list expires in %d s; holding the config poll interval for %s only", expires,
               core::FormatDuration(std::chrono::seconds(kMaxHoldSeconds)));
    expires = kMaxHoldSeconds;
  }
  return std::chrono::seconds(expires);
}

// Warnings about the own entry's LastSeen against this host's clock (unsigned 32-bit seconds).
void checkClock(const apiclient::Agent& entry) {
  const uint32_t seen = entry.LastSeen;
  if (lastLastSeen == 0) {
    lastLastSeen = seen;
    return;
  }
  const uint32_t now = ts::Now();
  if (seen < lastLastSeen) {
    log::Warnf("LastSeen reverted to %d and LastLastSeen=%d Now=%d Active=%t LastSuccessTs=%d LastErrorTs=%d", seen,
               lastLastSeen, now, entry.Active, entry.LastSuccessTs, entry.LastErrorTs);
    return;
  }
  if (seen > now + 600u) {
    log::Warnf("Clock may be off: LastSeen=%d > Now=%d (%d min) Active=%t LastLastSeen=%d LastSuccessTs=%d LastErrorTs=%d",
               seen, now, static_cast<uint32_t>(seen - now) / 60, entry.Active, lastLastSeen, entry.LastSuccessTs,
               entry.LastErrorTs);
  } else if (now > seen + 600u) {
    const uint32_t minutes = static_cast<uint32_t>(now - seen) / 60;
    if (seen == lastLastSeen) {
      log::Warnf("Metrics ingest looks delayed: LastSeen=LastLastSeen=%d < Now=%d (%d min) Active=%t LastSuccessTs=%d "
                 "LastErrorTs=%d",
                 seen, now, minutes, entry.Active, entry.LastSuccessTs, entry.LastErrorTs);
    } else {
      log::Warnf("Clock off, metrics ingest delayed or just recovered from network outage: LastSeen=%d < Now=%d (%d min) "
                 "Active=%t LastLastSeen=%d LastSuccessTs=%d LastErrorTs=%d",
                 seen, now, minutes, entry.Active, lastLastSeen, entry.LastSuccessTs, entry.LastErrorTs);
    }
  }
  lastLastSeen = seen;
}

// The entries of one poll's list that were refused (an unknown agent, a second entry of an
// instance, an entry whose instance cannot be made): their warnings are said only when the
// refusals differ from the last poll's, and then the first kSaid distinct ones and a count of the
// rest. A list of many bad entries so costs a few lines when it changes, not a line per entry at
// every poll; only a digest of the whole is kept.
class refusals {
 public:
  static constexpr size_t kSaid = 5;

  void Add(std::string text) {
    digest_.Update(text);
    digest_.Update("\n", 1);
    if (said_.size() < kSaid && std::find(said_.begin(), said_.end(), text) == said_.end()) {
      said_.push_back(std::move(text));
    } else {
      ++more_;
    }
  }

  // Says them unless they are those of the digest noted (which then becomes theirs).
  void Say(std::mutex& mux, std::vector<uint8_t>& noted) {
    std::vector<uint8_t> digest = said_.empty() ? std::vector<uint8_t>{} : digest_.Digest();
    {
      std::lock_guard<std::mutex> lock(mux);
      if (digest == noted) return;
      noted = digest;
    }
    for (const std::string& text : said_) log::Warnf("%s", text);
    if (more_ > 0) {
      log::Warnf("and %d more refused entries in the agent list (each refusal is said once until the refusals change)",
                 more_);
    }
  }

 private:
  core::Hasher digest_{core::Hasher::Kind::kMd5};
  size_t more_ = 0;
  std::vector<std::string> said_;
};

}  // namespace

core::Error apiConfig::loadSupervisor(const apiclient::Agent& entry) {
  if (config.super) return core::Errorf("more than one %s in config", entry.Agent);
  if (entry.Checksum.empty()) return core::Errorf("empty checksum for %s in config", entry.Agent);
  auto [version, err] = version::New(entry.Version);
  if (err) return versionError(entry);
  if (entry.CDNPath.empty()) return core::Errorf("empty server path for %s in config", entry.Agent);
  config.super = program::Spec{entry.Checksum, version.String(), entry.CDNPath};
  restartSuper = entry.NeedsRestart;
  commandSuper = entry.CommandsPending > 0;
  runningSuper = entry.Running;
  checkClock(entry);
  return {};
}

core::Error apiConfig::loadInstance(const apiclient::Agent& entry) {
  const instanceID key{entry.Agent, entry.TargetHost};
  if (config.instances.count(key) > 0) return core::Errorf("more than one %s(%d) in config", entry.Agent, entry.TargetHost);
  auto [version, err] = version::New(entry.Version);
  if (err) return versionError(entry);
  auto known = config.programs.find(entry.Agent);
  if (known != config.programs.end()) {
    if (entry.Checksum != known->second.Sum) return core::Errorf("checksum conflict for %s in config", entry.Agent);
    if (version.String() != known->second.Version) return core::Errorf("version conflict for %s in config", entry.Agent);
    if (entry.CDNPath != known->second.CDNPath) return core::Errorf("server path conflict for %s in config", entry.Agent);
  } else {
    if (entry.Checksum.empty()) return core::Errorf("empty checksum for %s in config", entry.Agent);
    if (entry.CDNPath.empty()) return core::Errorf("empty server path for %s in config", entry.Agent);
    config.programs[entry.Agent] = program::Spec{entry.Checksum, version.String(), entry.CDNPath};
  }
  config.instances.insert(key);
  if (entry.NeedsRestart) restarts.push_back(key);
  if (entry.CommandsPending > 0) commands.push_back(key);
  return {};
}

std::optional<apiConfig> supervisor::readAPIConfig() {
  log::Debug("polling config from API");
  beforeList_();
  provider::api::AgentListAnswer list = provider::api::AgentsAPI->List(hostID_, cfg_->BinSet());
  afterList_();
  if (list.resp && provider::api::IsUnauthorized(list.resp)) {
    log::Print("access unauthorized; stopping service");
    Stop(true, "unauthorized");
    return std::nullopt;
  }
  if (list.err) {
    log::Warnf("can't get agent list from the API: %s", list.err);
    return std::nullopt;
  }
  cfg_->SetConfigPollIntervalHold(holdOf(list.expires));

  const std::set<std::string> known(agents_.begin(), agents_.end());
  const std::string self = cfg_->AppName();
  apiConfig out;
  bool ownEntry = false;
  refusals refused;
  for (const apiclient::Agent& entry : list.agents) {
    if (entry.Agent == self) {
      if (entry.TargetHost != hostID_) {
        refused.Say(refusalsMux_, refusalsNoted_);
        log::Warnf("bad host %d for %s; running on %d", entry.TargetHost, entry.Agent, hostID_);
        return std::nullopt;
      }
      if (core::Error err = out.loadSupervisor(entry)) {
        refused.Say(refusalsMux_, refusalsNoted_);
        log::Warnf("%s", err);
        return std::nullopt;
      }
      ownEntry = true;
    } else if (entry.Running) {
      if (known.count(entry.Agent) == 0) {
        refused.Add(core::Sprintf("unknown agent in config: %.200q", entry.Agent));
        out.partial = true;
      } else if (core::Error err = out.loadInstance(entry)) {
        refused.Add(err.message());
        out.partial = true;
      }
    }
  }
  refused.Say(refusalsMux_, refusalsNoted_);
  if (!out.partial) {
    const char* suffix = !ownEntry ? "" : out.runningSuper ? " plus supervisor" : " plus supervisor (off)";
    log::Printf("received config with %d instance(s)%s", out.config.instances.size(), suffix);
    return out;
  }
  if (ownEntry) return out;
  return std::nullopt;
}

}  // namespace ks::supervisor
