// A stand-in agent program for the supervisor's tests: it records how it was started and then
// behaves as a control file tells it.
//
// Environment:
//   KS_FAKE_AGENT_REPORT   file to which each start appends its record (nothing written when unset)
//   KS_FAKE_AGENT_CONTROL  the control file (absent or unreadable: "run"); when a file of that
//                          path followed by "." and the program's file name exists (for example
//                          "control.ks-os-metrics.exe"), that one is read instead, so that one
//                          program among several can be told apart
//
// Record of one start, appended with a single write, one "key value" line each; values are
// written with "%" as "%25", newline as "%0A" and carriage return as "%0D":
//   start PID
//   since TICKS       when the process started (field 22 of /proc/PID/stat), which tells it from a
//                     later process given the same pid (Linux)
//   ppid PPID
//   cwd DIRECTORY
//   arg TEXT          one per argument, argv[0] first
//   env KEY=VALUE     one per environment variable, in the order the process has them
//   fd N WHAT         one per open descriptor (Windows: the three standard handles, WHAT the
//                     file type: char, disk, pipe, unknown or invalid)
//   sigblk HEX        blocked signals at start (Linux)
//   sigign HEX        ignored signals at start (Linux)
//   end PID
// An abort signal (Linux) makes it write "abort PID" and then a stand-in stack trace, lines
// starting with "trace ", to its standard error, and exit with status 2.
// Later lines about the same process:
//   signal 15 PID     a terminate request arrived and was ignored (with "ignore-term")
//   exit PID STATUS   the process is about to exit with STATUS as told
//   fork PID CHILD [TICKS]  with "fork": the child left running, and when it started (Linux)
//
// Control file, one directive per line, "#" starts a comment, blank lines ignored; the last
// action line counts:
//   run               keep running until killed (the default)
//   exit N            exit with status N
//   crash             end as a crash (Linux: SIGSEGV; Windows: exit code 0xC0000005)
//   ignore-term       ignore terminate requests (SIGTERM) from the start (Linux)
//   delay MS          wait MS milliseconds before carrying out "exit" or "crash"
//   poll MS           read the control file again every MS milliseconds instead of every 10 ms
//                     (for runs of many agents at once)
//   fork [KIND [MS [N]]]  at start (or MS milliseconds after it), leave a child process behind
//                     that idles for 60 seconds and is not waited for (on Windows this program
//                     again, run as "--idle=60": it only idles and exits). KIND: "child" (the
//                     default); on Linux also "setsid" for a child that calls setsid(), and
//                     "double" for a grandchild that calls setsid() and whose parent exits at once
//                     (the report's fork line then names the grandchild). N: that many children
//                     (1 by default), up to the first that cannot be started
// While it runs, the agent reads the control file again every 10 ms (or as "poll" says), so a test
// can tell a running agent to exit or crash by rewriting the file.
#include "fake_agent.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string getenvOr(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? "" : v;
}

struct Control {
  enum class Action { kRun, kExit, kCrash } action = Action::kRun;
  int status = 0;
  bool ignoreTerm = false;
  bool fork = false;
  fake_agent::ForkKind forkKind = fake_agent::ForkKind::kChild;
  int forkAfterMs = 0;
  int forks = 1;
  int delayMs = 0;
  int pollMs = 10;
};

// The control file of this program: the one named after it when present.
std::string controlFile(const std::string& path, const std::string& program) {
  if (path.empty()) return path;
  std::error_code ec;
  const std::string own = path + "." + std::filesystem::path(program).filename().string();
  return std::filesystem::exists(own, ec) ? own : path;
}

Control readControl(const std::string& path) {
  Control c;
  if (path.empty()) return c;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    if (word == "run") {
      c.action = Control::Action::kRun;
    } else if (word == "exit") {
      c.action = Control::Action::kExit;
      words >> c.status;
    } else if (word == "crash") {
      c.action = Control::Action::kCrash;
    } else if (word == "ignore-term") {
      c.ignoreTerm = true;
    } else if (word == "fork") {
      c.fork = true;
      std::string kind;
      words >> kind;
      c.forkKind = kind == "setsid"   ? fake_agent::ForkKind::kSetsid
                   : kind == "double" ? fake_agent::ForkKind::kDouble
                                      : fake_agent::ForkKind::kChild;
      words >> c.forkAfterMs >> c.forks;
    } else if (word == "delay") {
      words >> c.delayMs;
    } else if (word == "poll") {
      words >> c.pollMs;
      if (c.pollMs < 1) c.pollMs = 10;
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fake_agent;
  const std::string report = getenvOr("KS_FAKE_AGENT_REPORT");
  const std::string controlBase = getenvOr("KS_FAKE_AGENT_CONTROL");
  const std::string program = argc > 0 ? argv[0] : "";
  const int pid = Pid();
  constexpr std::string_view kIdle = "--idle=";
  if (argc == 2 && std::string_view(argv[1]).substr(0, kIdle.size()) == kIdle) {
    SleepMs(1000 * std::atoi(argv[1] + kIdle.size()));
    return 0;
  }

  Control c = readControl(controlFile(controlBase, program));
  TraceOnAbort();
  if (c.ignoreTerm) IgnoreTerm(report);

  if (!report.empty()) {
    std::error_code ec;
    std::string rec = "start " + std::to_string(pid) + "\n";
    if (const std::string since = StartTime(pid); !since.empty()) rec += "since " + since + "\n";
    rec += "ppid " + std::to_string(PPid()) + "\n";
    rec += "cwd " + escape(std::filesystem::current_path(ec).string()) + "\n";
    for (int i = 0; i < argc; ++i) rec += "arg " + escape(argv[i]) + "\n";
    for (const std::string& e : Environment()) rec += "env " + escape(e) + "\n";
    for (const std::string& fd : OpenDescriptors()) rec += "fd " + escape(fd) + "\n";
    for (const std::string& s : SignalState()) rec += s + "\n";
    rec += "end " + std::to_string(pid) + "\n";
    Append(report, rec);
  }
  bool forked = false;
  const auto forkNow = [&] {
    forked = true;
    for (int i = 0; i < c.forks; ++i) {
      const int child = ForkIdle(60, c.forkKind);
      if (child <= 0) break;
      if (report.empty()) continue;
      const std::string since = StartTime(child);
      Append(report, "fork " + std::to_string(pid) + " " + std::to_string(child) + (since.empty() ? "" : " " + since) + "\n");
    }
  };
  if (c.fork && c.forkAfterMs <= 0) forkNow();

  const auto started = std::chrono::steady_clock::now();
  while (c.action == Control::Action::kRun) {
    SleepMs(c.pollMs);
    c = readControl(controlFile(controlBase, program));
    if (c.fork && c.forkAfterMs > 0 && !forked &&
        std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(c.forkAfterMs)) {
      forkNow();
    }
  }
  if (c.delayMs > 0) SleepMs(c.delayMs);
  if (c.action == Control::Action::kCrash) Crash();
  if (!report.empty()) Append(report, "exit " + std::to_string(pid) + " " + std::to_string(c.status) + "\n");
  std::_Exit(c.status);
}
