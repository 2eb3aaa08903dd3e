// What the process-based drivers' tests share: a registrar that records what a round reports,
// and stand-in server processes started by the test and killed when it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.h"
#include "discover/service/registry.h"
#include "provider/ps/process.h"
#include "responder.h"

namespace ks::discover::testing {

class RecordedHandle : public HostHandle {
 public:
  explicit RecordedHandle(Host h) : host(std::move(h)) {}
  uint64_t ID() const override { return 0; }
  core::Result<StringMap> Options() const override { return {host.Options, {}}; }
  core::Error SetCredentials(const StringMap&) override { return {}; }
  core::Error SetupAgent(const Agent& a) override {
    agents.push_back(a);
    return {};
  }
  std::string String() const override { return host.UUID; }
  Host host;
  std::vector<Agent> agents;
};

// Every host is new; no limit on slots.
class Recorder : public Registrar {
 public:
  int64_t MaxAvailableSlots() override { return -1; }
  uint64_t OsHostID() override { return 4242; }
  std::string OsHostName() override { return "web1"; }
  core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host& host) override {
    auto h = std::make_shared<RecordedHandle>(host);
    hosts.push_back(h);
    return {h, {}};
  }
  // The host reported with the description's bindings, or null.
  std::shared_ptr<RecordedHandle> WithBindings(const std::string& bindings) const {
    for (const auto& h : hosts) {
      const std::string tail = " listening on " + bindings;
      const std::string& d = h->host.Description;
      if (d.size() >= tail.size() && d.compare(d.size() - tail.size(), tail.size(), tail) == 0) return h;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<RecordedHandle>> hosts;
};

// Processes started by a test, killed and reaped when it ends.
class Processes {
 public:
  ~Processes() {
    for (auto& p : procs_) {
      p->Kill(provider::ps::kSigKill);
      p->Wait();
    }
  }
  std::shared_ptr<provider::ps::Process> Start(const std::string& program, const std::vector<std::string>& args,
                                               const std::string& dir = "") {
    provider::ps::ProcAttr attr;
    attr.Dir = dir;
    auto [p, err] = provider::ps::StartProcess(program, args, attr);
    if (err) core::ThrowPanic("start " + program + ": " + err.message());
    procs_.push_back(p);
    return p;
  }

 private:
  std::vector<std::shared_ptr<provider::ps::Process>> procs_;
};

// Waits (up to 20 s) until the file exists.
inline bool WaitForFile(const std::filesystem::path& path) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace ks::discover::testing
