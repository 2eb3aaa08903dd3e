// The tests' side of the fake agent (ks_fake_agent_support: the supervisor's and the commands' tests).
#include "supervisor/fake_agent.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/strings.h"

namespace ks::supervisor::testing {

namespace fs = std::filesystem;

// The random number keeps apart test processes running side by side, the counter two objects of
// one process. The name has to be unique, since create_directories accepts a directory that
// already exists.
TempDir::TempDir() {
  static std::atomic<int> seq{0};
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("ks-sup-" + std::to_string(rd()) + "-" + std::to_string(seq.fetch_add(1)));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own write permission on the directory, which would stop the
  // removal on POSIX. Both calls report through ec, so the destructor does not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  // Beside the target, so that the rename stays within one file system.
  const std::string tmp = path + ".new";
  {
    // The inner block closes the stream, so the whole text is written out before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Under Windows the replacement fails while a running agent has the file open for one of its
  // reads (every 10 ms), so it is tried again until the agent has let go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  // The comma expression tests ec after each try; a rename that succeeds clears it and ends the
  // loop.
  while (fs::rename(tmp, path, ec), ec) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "fake agent: cannot replace %s: %s\n", path.c_str(), ec.message().c_str());
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A file that cannot be opened reads as empty, so a report not yet written counts as no starts.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Turns "%41" into "A". A '%' with fewer than two characters after it is kept as it stands.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex = s.substr(i + 1, 2);
      out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The lines after a "start" gather in cur, which joins starts only at its "end"; a record still
// being written is left out, so polling callers never see half of one.
AgentReport ReadReport(const std::string& path) {
  AgentReport r;
  AgentStart cur;
  bool in = false;
  for (std::string line : core::Split(ReadFile(path), "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t sp = line.find(' ');
    // This also drops the empty piece after the last newline. An "end" line therefore counts only
    // with a space after the word.
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp);
    const std::string value = line.substr(sp + 1);
    if (key == "start") {
      cur = AgentStart{};
      cur.pid = std::atoi(value.c_str());
      in = true;
    } else if (key == "end" && in) {
      r.starts.push_back(cur);
      in = false;
    } else if (key == "ppid") {
      cur.ppid = std::atoi(value.c_str());
    } else if (key == "cwd") {
      cur.cwd = unescape(value);
    } else if (key == "arg") {
      cur.args.push_back(unescape(value));
    } else if (key == "env") {
      const std::string e = unescape(value);
      const size_t eq = e.find('=');
      // Split at the first '=', so "A=b=c" gives A the value "b=c".
      if (eq != std::string::npos) cur.env[e.substr(0, eq)] = e.substr(eq + 1);
    } else if (key == "fd") {
      cur.fds.push_back(unescape(value));
    } else if (key == "sigblk") {
      cur.sigblk = value;
    } else if (key == "sigign") {
      cur.sigign = value;
    } else if (key == "signal") {
      std::vector<std::string> f = core::Fields(value);
      if (f.size() == 2) r.termsIgnored.push_back(std::atoi(f[1].c_str()));
    } else if (key == "exit") {
      std::vector<std::string> f = core::Fields(value);
      if (f.size() == 2) r.exits[std::atoi(f[0].c_str())] = std::atoi(f[1].c_str());
    } else if (key == "fork") {
      std::vector<std::string> f = core::Fields(value);
      if (f.size() >= 2) r.forks[std::atoi(f[0].c_str())] = std::atoi(f[1].c_str());  // and its start
    }
  }
  return r;
}

// The steady clock is read directly, so the limit runs in real time even while a fake clock stands
// still. A condition that already holds returns without sleeping.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitPending(core::FakeClock& clock, size_t n) { return Eventually([&] { return clock.Pending() >= n; }); }

FakeAgent::Env::Env(const FakeAgent& a) {
  SetEnv("KS_FAKE_AGENT_REPORT", a.report);
  SetEnv("KS_FAKE_AGENT_CONTROL", a.control);
}

// Empty values remove the variables; earlier values are not put back, so the lives of two Env
// objects should not overlap.
FakeAgent::Env::~Env() {
  SetEnv("KS_FAKE_AGENT_REPORT", "");
  SetEnv("KS_FAKE_AGENT_CONTROL", "");
}

}  // namespace ks::supervisor::testing
