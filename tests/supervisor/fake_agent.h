// The supervisor tests' side of the fake agent (tests/fake-agent): where it is, its control file,
// and the records it appends to its report file, read back.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"

namespace ks::supervisor::testing {

// The fake agent executable, as this platform's processes name it.
std::string FakeAgentExe();

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes text to path in one piece (a rename over it, so a reader never sees half a file).
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// One start of the fake agent as its report tells it.
struct AgentStart {
  int pid = 0;
  int ppid = 0;
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::vector<std::string> fds;  // "N what"
  std::string sigblk, sigign;
};

struct AgentReport {
  std::vector<AgentStart> starts;  // complete records only, in order
  std::vector<int> termsIgnored;   // pids that logged an ignored terminate request
  std::map<int, int> exits;        // pid -> status it exited with as told
  std::map<int, int> forks;        // pid -> the child it left running ("fork")
};

AgentReport ReadReport(const std::string& path);

// The environment without the variables that the system adds to every process it starts
// (Windows: SystemDrive, SystemRoot and, under Wine, its WINE* variables); unchanged elsewhere.
std::map<std::string, std::string> withoutSystemVariables(std::map<std::string, std::string> env);

// Whether this system is known to refuse a start of the fake agent now and then: Wine's process
// creation, under load. Only there may a test skip what a refused start spoils; elsewhere a
// refused start is a failure. False on Linux and on Windows itself.
bool StartsMayBeRefused();

// Polls pred every millisecond of real time until it holds; false after 30 s.
bool Eventually(const std::function<bool()>& pred);

// The fake agent's place in a test: its report and control files, and the environment entries
// that name them.
struct FakeAgent {
  explicit FakeAgent(const TempDir& dir)
      : report(dir / "report"), control(dir / "control") {}
  std::string report;
  std::string control;
  void Control(const std::string& text) const { WriteFile(control, text); }
  AgentReport Read() const { return ReadReport(report); }
  size_t Starts() const { return Read().starts.size(); }
  // Sets KS_FAKE_AGENT_REPORT and KS_FAKE_AGENT_CONTROL in this process's environment (which the
  // instances hand on to their agents) for the life of the object.
  class Env {
   public:
    explicit Env(const FakeAgent& a);
    ~Env();
  };
};

// Sets (or with an empty value removes) one variable of this process's environment.
void SetEnv(const std::string& key, const std::string& value);

// Waits in real time until the fake clock has at least n pending calls or sleeps; false after 30 s.
bool WaitPending(core::FakeClock& clock, size_t n);

}  // namespace ks::supervisor::testing
