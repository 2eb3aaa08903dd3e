/*
 * Reads the process's own state from /proc and the environ array for the start record, and sets
 * how the process reacts to signals, crashes and leaves children behind. The two signal handlers
 * can interrupt the program anywhere, so their texts are put in static buffers before sigaction
 * installs them, and they make only async-signal-safe calls. Append and the SIGTERM handler both
 * open the report in append mode and write once, so processes sharing the file add to its end.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fake_agent.h"

extern char** environ;

namespace fake_agent {

int Pid() { return static_cast<int>(getpid()); }
int PPid() { return static_cast<int>(getppid()); }

std::string StartTime(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // After the command's name in parentheses (which may hold blanks and parentheses): field 3 on.
  const size_t end = stat.rfind(')');
  // A process that is gone has no stat file: the line stays empty and no parenthesis is found.
  if (end == std::string::npos) return "";
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  // The first word after the parenthesis is field 3, so field 22 is the twentieth word read.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) return field;
  }
  return "";
}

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
    // The descriptor that opendir made for this listing is not one the process was started with.
    if (fd == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the text is built from the returned length.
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
  // Without a report there is nothing to write, but having a handler installed already keeps
  // SIGTERM from ending the process.
  if (termReport[0] == 0) return;
  // The interrupted code may be about to read errno, which the calls below can change.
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
  // The buffer is static, so it starts zeroed; copying at most size - 1 bytes keeps the last zero
  // as terminator.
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
  // _exit skips exit handlers and stream flushing, which must not run inside a signal handler.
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
  // With the default action back in place, the raise ends the process by the signal itself, which
  // is what a waiting parent sees.
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  std::_Exit(139);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {
// The idle child's life: the parent's descriptors closed (so that it keeps no pipe or lock of the
// supervisor's alive), then idling.
[[noreturn]] void idle(int seconds, int keep = -1) {
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd != keep) close(fd);
  }
  sleep(static_cast<unsigned>(seconds));
  _exit(0);
}
}  // namespace

int ForkIdle(int seconds, ForkKind kind) {
  if (kind != ForkKind::kDouble) {
    const pid_t child = fork();
    // The parent and a failed fork both leave here; only the child, which got 0, goes on to idle.
    if (child != 0) return child < 0 ? 0 : static_cast<int>(child);
    if (kind == ForkKind::kSetsid) setsid();
    idle(seconds);
  }
  // The middle process tells the grandchild's pid through a pipe and exits.
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t middle = fork();
  if (middle < 0) return 0;
  if (middle == 0) {
    close(fds[0]);
    // The session is made before the second fork, so the grandchild belongs to it without being
    // its leader.
    setsid();
    const pid_t grandchild = fork();
    if (grandchild == 0) idle(seconds);
    const int told = grandchild > 0 ? static_cast<int>(grandchild) : 0;
    ssize_t n = write(fds[1], &told, sizeof told);
    (void)n;
    _exit(0);
  }
  // While this process held the write end, the read below could not see end of file if the middle
  // process ended without writing.
  close(fds[1]);
  int grandchild = 0;
  if (read(fds[0], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) grandchild = 0;
  close(fds[0]);
  // Reaps the middle process, which exits right after its write, so no zombie stays behind.
  waitpid(middle, nullptr, 0);
  return grandchild;
}

}  // namespace fake_agent
