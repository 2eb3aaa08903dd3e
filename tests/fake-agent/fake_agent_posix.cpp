#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "fake_agent.h"

extern char** environ;

namespace fake_agent {

int Pid() { return static_cast<int>(getpid()); }
int PPid() { return static_cast<int>(getppid()); }

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out.push_back(std::to_string(fd) + " " + (n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n))));
  }
  closedir(d);
  return out;
}

std::vector<std::string> SignalState() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) out.push_back("sigblk " + line.substr(line.find_first_not_of(" \t", 7)));
    if (line.rfind("SigIgn:", 0) == 0) out.push_back("sigign " + line.substr(line.find_first_not_of(" \t", 7)));
  }
  return out;
}

void Append(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t rc = write(fd, text.data(), text.size());
  (void)rc;
  close(fd);
}

namespace {
// The report's path and the line of a terminate request, made before the handler is installed:
// the handler only opens, writes and closes.
char termReport[4096];
char termLine[64];
size_t termLineLen = 0;

void onTerm(int) {
  if (termReport[0] == 0) return;
  const int saved = errno;
  const int fd = open(termReport, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t rc = write(fd, termLine, termLineLen);
    (void)rc;
    close(fd);
  }
  errno = saved;
}
}  // namespace

void IgnoreTerm(const std::string& report) {
  std::strncpy(termReport, report.c_str(), sizeof termReport - 1);
  const std::string line = "signal 15 " + std::to_string(getpid()) + "\n";
  std::strncpy(termLine, line.c_str(), sizeof termLine - 1);
  termLineLen = std::strlen(termLine);
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
}

namespace {
char abortText[256];
size_t abortTextLen = 0;

void onAbort(int) {
  ssize_t rc = write(2, abortText, abortTextLen);
  (void)rc;
  _exit(2);
}
}  // namespace

void TraceOnAbort() {
  const std::string text = "abort " + std::to_string(getpid()) + "\ntrace main.loop()\ntrace main.main()\n";
  std::strncpy(abortText, text.c_str(), sizeof abortText - 1);
  abortTextLen = std::strlen(abortText);
  struct sigaction sa {};
  sa.sa_handler = onAbort;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
}

void Crash() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  std::_Exit(139);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int ForkIdle(int seconds) {
  const pid_t child = fork();
  if (child != 0) return child < 0 ? 0 : static_cast<int>(child);
  // The child holds the parent's descriptors; it closes every one so that it keeps no pipe or
  // lock of the supervisor's alive, then idles.
  for (int fd = 0; fd < 1024; ++fd) close(fd);
  sleep(static_cast<unsigned>(seconds));
  _exit(0);
}

}  // namespace fake_agent
