// A small agent program for the demo (`make run`): the supervisor installs and runs it under an
// agent's name, and it only says that it runs.
//
// Its name is the base name of its executable without ".exe". Its release text lives in the
// release slot below: the marker, then 64 bytes holding "NAME VERSION" padded with NUL bytes.
// tools/sim-api writes the slot when it publishes a release, so each release is a file of its own
// with a checksum of its own; an unpublished build says "unstamped".
//
// It writes its lines to NAME.log in $KS_LOG_DIR (the supervisor sets it), or to standard error
// when that is unset or cannot be opened: one at start, one every KS_DEMO_AGENT_EVERY seconds
// (default 10), and one when it stops. It stops with status 0 on SIGTERM or SIGINT, and when the
// process that started it has ended (so a supervisor killed outright leaves no agent behind).
// The options the supervisor passes ("--host-id=N", ...) are logged and otherwise ignored.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "demo_agent.h"

namespace {

// The marker and the slot; volatile, so that the bytes are read as they lie in the file.
volatile const char kReleaseSlot[16 + 64] = "KS-DEMO-RELEASE:unstamped";

std::atomic<int> stopSignal{0};

extern "C" void onSignal(int sig) { stopSignal.store(sig); }

std::string releaseText() {
  std::string text;
  for (size_t i = 16; i < sizeof kReleaseSlot && kReleaseSlot[i] != '\0'; ++i) text += kReleaseSlot[i];
  // "NAME VERSION": the version is the last word.
  const size_t blank = text.rfind(' ');
  return blank == std::string::npos ? text : text.substr(blank + 1);
}

std::string nameOf(const char* argv0) {
  std::string name = std::filesystem::path(argv0 == nullptr ? "demo-agent" : argv0).filename().string();
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

class Log {
 public:
  explicit Log(const std::string& name) {
    if (const char* dir = std::getenv("KS_LOG_DIR"); dir != nullptr && *dir != '\0') {
      out_ = std::fopen((std::filesystem::path(dir) / (name + ".log")).string().c_str(), "a");
    }
    if (out_ == nullptr) out_ = stderr;
  }
  ~Log() {
    if (out_ != stderr) std::fclose(out_);
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void Line(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    char stamp[32] = "";
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
    std::fprintf(out_, "%s UTC %s\n", stamp, text.c_str());
    std::fflush(out_);
  }

 private:
  std::FILE* out_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  demo_agent::ParentGone();  // notes the parent now

  const std::string name = nameOf(argc > 0 ? argv[0] : nullptr);
  const std::string who = name + " " + releaseText() + " (pid " + std::to_string(demo_agent::Pid()) + ")";
  long every = 10;
  if (const char* text = std::getenv("KS_DEMO_AGENT_EVERY"); text != nullptr && std::atol(text) > 0) {
    every = std::atol(text);
  }
  Log log(name);
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  log.Line(who + " started;" + (args.empty() ? " no options" : " options:" + args));

  using namespace std::chrono;
  auto next = steady_clock::now() + seconds(every);
  while (stopSignal.load() == 0) {
    if (demo_agent::ParentGone()) {
      log.Line(who + " stopping: its supervisor has ended");
      return 0;
    }
    std::this_thread::sleep_for(milliseconds(200));
    if (steady_clock::now() >= next) {
      log.Line(who + " is running");
      next += seconds(every);
    }
  }
  log.Line(who + " stopping on signal " + std::to_string(stopSignal.load()));
  return 0;
}
