// Test doubles of what the supervisor's core works against: its options, the agent-list service
// of the API client, its own supervised process, program records and the service set; and a
// capture of the log's lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config/views.h"
#include "core/clock.h"
#include "log/capture.h"
#include "log/log.h"
#include "provider/api/services.h"
#include "service/service.h"
#include "supervisor/process/process.h"
#include "supervisor/program/program.h"

namespace ks::supervisor::fakes {

using namespace std::chrono_literals;

// Waits (in real time, up to 20 s) until pred holds.
template <class P>
bool Eventually(P pred) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

using log::testing::LogCapture;

// The supervisor's options: a configured poll interval and the hold the agent list sets.
class FakeConfig final : public app::config::SupervisorConfig {
 public:
  explicit FakeConfig(core::Duration configured = 15s) : configured_(configured) {}
  std::string AppName() const override { return "ks-steward"; }
  std::string ConfigFiles() const override { return ""; }
  std::string LockDir() const override { return "/nonexistent/lock"; }
  uint64_t LockPollInterval() const override { return 0; }
  std::string LogDir() const override { return "/nonexistent/log"; }
  std::string AgentInstallDir() const override { return installDir; }
  std::string CDNURI() const override { return "https://cdn.invalid/"; }
  std::string DownloadDir() const override { return "/nonexistent/download"; }
  bool NoUpgrades() const override { return false; }
  std::string BinSet() const override { return binSet; }
  app::config::PollInterval ConfigPollInterval() const override {
    ++reads;
    std::lock_guard<std::mutex> lock(mu_);
    return {configured_, hold_ > core::Duration::zero() ? hold_ : configured_};
  }
  bool ForbidRestarts() const override { return false; }
  // Where an update is recorded: one that must commit needs a private directory here.
  std::string installDir = "/nonexistent/bin/";
  bool HealthCheck() const override { return true; }
  void SetConfigPollIntervalHold(core::Duration hold) override {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
    holds.push_back(hold);
  }
  std::string Version() const override { return "1.7.919"; }

  std::string binSet;
  mutable std::atomic<int> reads{0};
  std::vector<core::Duration> holds;  // read after the poll thread is done

 private:
  const core::Duration configured_;
  mutable std::mutex mu_;
  core::Duration hold_{0};
};

// The agents service: List answers from a queue of answers (the last one again when it runs
// out) and can be held until released; every other operation is unused.
class FakeAgents final : public provider::api::AgentsService {
 public:
  using Answer = provider::api::AgentListAnswer;

  // Queues an answer; one already given again as the last one goes first.
  void Push(Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    if (repeating_) answers_.clear();
    repeating_ = false;
    answers_.push_back(std::move(a));
  }
  // Later List calls wait until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int Calls() const { return calls_.load(); }
  // Calls that have returned.
  int Returned() const { return returned_.load(); }
  // The clock's time of each call, in Unix seconds.
  std::vector<int64_t> Times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  std::vector<std::pair<uint64_t, std::string>> Args() {
    std::lock_guard<std::mutex> lock(mu_);
    return args_;
  }

  Answer List(uint64_t hostID, const std::string& binSet) override {
    std::unique_lock<std::mutex> lock(mu_);
    args_.emplace_back(hostID, binSet);
    times_.push_back(std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()).count());
    ++calls_;
    cv_.wait(lock, [this] { return !held_; });
    struct count {
      std::atomic<int>& n;
      ~count() { ++n; }
    } returned{returned_};
    if (answers_.empty()) return Answer{};
    Answer a = answers_.front();
    if (answers_.size() > 1) {
      answers_.pop_front();
    } else {
      repeating_ = true;
    }
    return a;
  }

  provider::api::Reply CheckIn(uint64_t, const std::string&, const apiclient::AgentStatus&) override { return unused(); }
  provider::api::Answer<provider::api::StringMap> GetConfig(uint64_t, const std::string&) override { return {}; }
  provider::api::Answer<provider::api::StringMap> GetCurrentConfig(uint64_t, const std::string&) override { return {}; }
  provider::api::Answer<std::vector<apiclient::Command>> ListCommands(uint64_t, const std::string&) override {
    return {};
  }
  provider::api::Answer<provider::api::StringMap> Put(uint64_t, const std::vector<apiclient::Agent>&) override {
    return {};
  }
  provider::api::Reply ReportConfig(uint64_t, const std::string&, const apiclient::ConfigData*) override {
    return unused();
  }
  provider::api::Reply SendLog(uint64_t, const std::string&, uint64_t, std::unique_ptr<tethra::Reader>) override {
    return unused();
  }
  provider::api::Reply SendProfile(uint64_t, const std::string&, const std::string&, const std::string&) override {
    return unused();
  }
  provider::api::Answer<provider::api::StringMap> SetConfig(uint64_t, const std::string&,
                                                           const provider::api::StringMap&) override {
    return {};
  }
  provider::api::Reply UpdateCommand(uint64_t, const std::string&, const apiclient::Command&) override {
    return unused();
  }

 private:
  static provider::api::Reply unused() { return {nullptr, core::Error::New("not used by the supervisor")}; }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  bool held_ = false;
  bool repeating_ = false;
  std::atomic<int> calls_{0};
  std::atomic<int> returned_{0};
  std::vector<int64_t> times_;
  std::vector<std::pair<uint64_t, std::string>> args_;
};

// An answer of the agent list.
inline provider::api::AgentListAnswer ListOf(std::vector<apiclient::Agent> agents, int64_t expires = 0) {
  provider::api::AgentListAnswer a;
  a.agents = std::move(agents);
  a.expires = expires;
  a.resp = std::make_shared<apiclient::ApiResponse>();
  a.resp->StatusCode = 200;
  return a;
}

// The answer for a deactivated account.
inline provider::api::AgentListAnswer Deactivated() {
  provider::api::AgentListAnswer a;
  a.resp = std::make_shared<apiclient::ApiResponse>();
  a.resp->StatusCode = 401;
  a.resp->Header.Set("X-KS-Status-Reason", "deactivated");
  a.err = core::Error::New("401 Unauthorized");
  return a;
}

// The supervisor's own process: found, alive, never killed by a test.
class FakeProcess final : public process::Process {
 public:
  std::vector<std::string> Args() const override { return {"/nonexistent/bin/ks-steward"}; }
  std::string BaseName() const override { return "ks-steward"; }
  bool IsAlive() override { return true; }
  process::DeathSignal Kill() override {
    death_.Close();
    return death_;
  }
  std::string Name() const override { return "/nonexistent/bin/ks-steward"; }
  core::Result<bool> RunsFileHere() override { return {true, {}}; }
  int Pid() const override { return 4242; }
  core::Result<std::vector<uint8_t>> Sum(core::Hasher& h) override {
    ++sums;
    return {h.Digest(), {}};
  }
  core::Result<std::shared_ptr<const process::ProcessState>> Wait() override {
    return {nullptr, core::Error::New("not a child")};
  }
  core::Error OnEnd(std::function<void()>) override { return core::Error::New("not watched"); }
  std::atomic<int> sums{0};

 private:
  process::DeathSignal death_;
};

// A program record that records nothing.
class FakeProgram final : public program::Program {
 public:
  explicit FakeProgram(std::string name) : name_(std::move(name)) {}
  void AddSubscriber(std::shared_ptr<program::UpdateSubscriber> sub) override { subs_.push_back(sub); }
  std::string CDNPath() override { return ""; }
  std::string FilePath() override { return "/nonexistent/bin/" + name_; }
  void FixCDNPath(const std::string&) override {}
  std::string Name() override { return name_; }
  void RemoveSubscriber(const std::shared_ptr<program::UpdateSubscriber>& sub) override {
    std::erase(subs_, sub);
  }
  core::Result<std::shared_ptr<process::Process>> Run(const std::vector<std::string>&, std::shared_ptr<env::Environ>,
                                                      std::shared_ptr<provider::file::File>) override {
    return {nullptr, core::Error::New("not started in tests")};
  }
  core::Result<std::vector<std::shared_ptr<program::UpdateSubscriber>>> SetRelease(
      const std::string&, const std::string&, const std::string&, std::shared_ptr<program::UpdateController>) override {
    return {};
  }
  int SubscriberCount() override { return static_cast<int>(subs_.size()); }
  std::string Sum() override { return ""; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<program::UpdateSubscriber>> subs_;
};

// A service set that records its phases.
class FakeServices final : public service::Collection {
 public:
  void Add(std::shared_ptr<service::Service>) override {}
  void Remove(const std::shared_ptr<service::Service>&) override {}
  void Init() override {
    record("Init");
    if (onInit) onInit();
  }
  void Start() override { record("Start"); }
  // Runs inside Init, when set before the supervisor starts.
  std::function<void()> onInit;
  void Stop() override { record("Stop"); }
  std::vector<std::string> Phases() {
    std::lock_guard<std::mutex> lock(mu_);
    return phases_;
  }

 private:
  void record(const char* phase) {
    std::lock_guard<std::mutex> lock(mu_);
    phases_.push_back(phase);
  }
  std::mutex mu_;
  std::vector<std::string> phases_;
};

}  // namespace ks::supervisor::fakes
