// What the process-based drivers' tests share: a registrar that records what the drivers report
// (hosts, agents; hosts it is told are known come back with their id and stored options), and
// child servers started in a temporary folder and stopped by their pid when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <unistd.h>

#include "core/panic.h"
#include "provider/file/file.h"
#include "discover/service/builtin.h"
#include "discover/service/registry.h"
#include "provider/ps/process.h"
#include "responder.h"

namespace ks::discover::testing {

namespace ps = provider::ps;
using Names = std::vector<std::string>;

class RecordedHandle : public HostHandle {
 public:
  RecordedHandle(Host h, uint64_t id, StringMap stored) : host(std::move(h)), id(id), stored(std::move(stored)) {}
  uint64_t ID() const override { return id; }
  core::Result<StringMap> Options() const override { return {id ? stored : host.Options, {}}; }
  core::Error SetCredentials(const StringMap&) override { return {}; }
  core::Error SetupAgent(const Agent& a) override {
    agents.push_back(a);
    return {};
  }
  std::string String() const override { return id ? std::to_string(id) : host.UUID; }
  Host host;
  uint64_t id;
  StringMap stored;
  std::vector<Agent> agents;
};

// The discovery service's stand-in: no host limit, OS host 4242 named "db1".
class Recorder : public Registrar {
 public:
  int64_t MaxAvailableSlots() override { return -1; }
  uint64_t OsHostID() override { return 4242; }
  std::string OsHostName() override { return "db1"; }
  core::Result<std::shared_ptr<HostHandle>> RegisterHost(const Host& host) override {
    auto k = known.find(host.UUID);
    auto h = k == known.end() ? std::make_shared<RecordedHandle>(host, 0, StringMap{})
                              : std::make_shared<RecordedHandle>(host, k->second.first, k->second.second);
    hosts.push_back(h);
    return {h, h->id ? ErrAlreadyRegistered : core::Error{}};
  }
  // The reported host listening on exactly bindings, or null. Other servers of the machine may
  // carry the same names; the bindings (ports picked for the test) tell the test's own apart.
  std::shared_ptr<RecordedHandle> On(const std::string& bindings) const {
    for (const auto& h : hosts) {
      const std::string tail = " listening on " + bindings;
      const std::string& d = h->host.Description;
      if (d.size() >= tail.size() && d.compare(d.size() - tail.size(), tail.size(), tail) == 0) return h;
    }
    return nullptr;
  }
  // uuid -> (API id, stored options) of the hosts the API knows.
  std::map<std::string, std::pair<uint64_t, StringMap>> known;
  std::vector<std::shared_ptr<RecordedHandle>> hosts;
};

// Polls until pred holds, for up to 60 s (servers start at their own pace).
template <class P>
bool Eventually(P pred) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A fresh temporary folder, removed with everything in it, and the children started in it,
// stopped (terminated, then waited for) by their pid when it goes.
class Children {
 public:
  Children() {
    dir_ = std::filesystem::temp_directory_path() /
           ("ks-pdrv-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~Children() {
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) Stop(*it);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

  std::shared_ptr<ps::Process> Start(const Names& argv, ps::ProcAttr attr = {}) {
    auto [p, err] = ps::StartProcess(argv[0], argv, attr);
    if (err) core::ThrowPanic("start " + argv[0] + ": " + err.message());
    procs_.push_back(p);
    return p;
  }
  // Terminates p (SIGTERM, the servers' orderly stop) and waits for it; kills it when it is
  // still there a minute later.
  static void Stop(const std::shared_ptr<ps::Process>& p) {
    if (p->IsAlive()) p->Kill(ps::kSigTerm);
    if (!Eventually([&] { return !p->IsAlive(); })) p->Kill(ps::kSigKill);
    p->Wait();
  }

  // The stand-in server (ks-test-listener) copied as `name`, listening on the families (see
  // the listener), with the further arguments after "--"; the ports it listens on, in order.
  // No ports and a null process when it could not listen (a fixed port taken).
  struct StandIn {
    std::shared_ptr<ps::Process> proc;
    std::vector<int> ports;
  };
  StandIn StartStandIn(const std::string& name, const Names& families, const Names& extra = {}) {
    const auto exe = dir_ / name;
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file(KS_TEST_LISTENER_EXE, exe);
    const std::string ready = (dir_ / ("ready-" + std::to_string(procs_.size()))).string();
    Names argv{exe.string(), ready};
    argv.insert(argv.end(), families.begin(), families.end());
    if (!extra.empty()) {
      argv.push_back("--");
      argv.insert(argv.end(), extra.begin(), extra.end());
    }
    auto p = Start(argv);
    StandIn s{p, {}};
    // A port per family. The file is renamed into place whole, yet under Wine a read right after
    // it appeared has found it empty: it is read again until every port is there.
    const auto readPorts = [&] {
      s.ports.clear();
      std::ifstream in(ready);
      for (int port; in >> port;) s.ports.push_back(port);
      return s.ports.size() >= families.size();
    };
    if (!Eventually([&] { return (std::filesystem::exists(ready) && readPorts()) || !p->IsAlive(); }) ||
        !std::filesystem::exists(ready) || !readPorts()) {
      return {nullptr, {}};
    }
    return s;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::deque<std::shared_ptr<ps::Process>> procs_;
};

// Every driver of the program in a registry of the test's, reporting to a Recorder.
struct TestDrivers {
  TestDrivers() {
    RegisterAllDrivers(registry);
    registry.SetRegistrar(std::shared_ptr<Registrar>(std::shared_ptr<Registrar>{}, &rec));
  }
  std::shared_ptr<Driver> Get(const std::string& name) {
    for (auto& e : registry.RoundEntries())
      if (e.name == name) return e.driver;
    core::ThrowPanic("no driver " + name);
  }
  // One search of the driver registered as name.
  void Run(const std::string& name) { Get(name)->Discover(); }
  Registry registry;
  Recorder rec;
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
