// Processes on Linux: /proc for the process list and descriptions, posix_spawn for starts, and a
// pidfd per process for liveness, signals and waiting.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "core/fmt.h"
#include "core/strings.h"
#include "provider/ps/cmdline.h"
#include "provider/ps/descendants_linux.h"
#include "provider/ps/mount_id_linux.h"
#include "provider/ps/os_process.h"
#include "sys/ps/bindings_linux.h"

extern char** environ;

namespace ks::provider::ps::platform {

const char* const kDevNull = "/dev/null";

bool IsPathSeparator(char c) { return c == '/'; }

int Getpid() { return static_cast<int>(getpid()); }

int ParentOfStarted() { return Getpid(); }

bool AcceptsSignal(Signal sig) { return sig == kSigKill || sig == kSigTerm || sig == kSigAbort; }

std::string ImagePath(int pid, const std::string&) { return core::Sprintf("/proc/%d/exe", pid); }

namespace {

// The pidfd kind of waitid (not in this C library's idtype_t).
constexpr idtype_t kPPidfd = static_cast<idtype_t>(3);

// The system calls themselves: the C library's wrappers are younger than the calls.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

// The system's reason in the lower-case form of this program's messages.
std::string reason(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

class linuxProcess final : public OsProcess {
 public:
  // group: the process leads a process group of its own (a child started here), which every
  // termination request reaches and which ends with it.
  linuxProcess(int pid, int pidfd, bool group = false) : pid_(pid), pidfd_(pidfd), group_(group) {}
  ~linuxProcess() override { close(pidfd_); }

  int Pid() const override { return pid_; }
  uintptr_t Handle() const override { return static_cast<uintptr_t>(pidfd_); }

  // The pidfd turns readable when the process has ended (before it is reaped, too).
  bool Alive() override {
    pollfd p{pidfd_, POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }

  // A group leader's request goes to its whole group as well, also to what the leader left behind
  // when it has ended. The leader gets it once: with its group while it is still in it, else
  // through its pidfd, wherever it moved (a signal sent twice may be taken twice: an agent that
  // counts terminate requests, or ends hard at the second, would see two).
  core::Error Terminate(Signal sig) override {
    if (group_) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!reaped_) {
        const bool leads = getpgid(static_cast<pid_t>(pid_)) == static_cast<pid_t>(pid_);
        if (signalGroup(sig) && leads) return {};
      }
    }
    if (pidfd_send_signal(pidfd_, sig, nullptr, 0) == 0) return {};
    if (errno == ESRCH) return ErrNoSuchProcess;
    return core::Errorf("pidfd_send_signal: %s", reason(errno));
  }

  // A group leader's end ends its group: the processes left in it are killed before the leader is
  // reaped, while its pid still names the group.
  core::Result<std::shared_ptr<const ProcessState>> Wait() override {
    siginfo_t info{};
    int rc;
    if (group_) {
      do {
        rc = waitid(kPPidfd, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) return {nullptr, core::Errorf("waitid: %s", reason(errno))};
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (group_) {
      signalGroup(SIGKILL);
      // Its descendants outside the group (reparented here) end with it too.
      descendants::Ended(static_cast<pid_t>(pid_));
    }
    do {
      rc = waitid(kPPidfd, static_cast<id_t>(pidfd_), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    const int err = errno;
    if (group_) descendants::Reaped(static_cast<pid_t>(pid_));
    if (rc < 0) return {nullptr, core::Errorf("waitid: %s", reason(err))};
    reaped_ = true;
    const int status = info.si_status;
    switch (info.si_code) {
      case CLD_EXITED: return {ExitState(static_cast<uint32_t>(status), static_cast<uint32_t>(status & 0xFF) << 8), {}};
      case CLD_DUMPED: return {SignalState(status, true, static_cast<uint32_t>(status) | 0x80u), {}};
      default: return {SignalState(status, false, static_cast<uint32_t>(status)), {}};
    }
  }

  bool Gone() { return !Alive(); }

 private:
  // Until the leader is reaped no other process can have its pid, so the group is this one's.
  // A group left empty answers ESRCH, which says nothing about the leader.
  bool signalGroup(int sig) { return ::kill(-static_cast<pid_t>(pid_), sig) == 0; }

  int pid_;
  int pidfd_;
  const bool group_;
  // Guards reaped_: a request to the group never races with the leader's reaping.
  std::mutex mu_;
  bool reaped_ = false;
};

// The whole file at path, relative to the directory at (AT_FDCWD: the working directory).
core::Result<std::string> readFile(int at, const char* path) {
  int fd = openat(at, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", core::Error::New(reason(errno))};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return {"", core::Error::New(reason(err))};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return {out, {}};
}

// A descriptor of /proc, kept for the program's life: the entries of a process are looked up from
// it, which spares the walk from the root for each one.
int procRoot() {
  static const int fd = [] {
    const int d = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return d < 0 ? AT_FDCWD : d;
  }();
  return fd;
}

// The path of a process's entry ("" for its directory) relative to procRoot.
const char* procEntry(char (&buf)[48], int pid, std::string_view entry) {
  char* p = std::copy_n("/proc/", 6, buf);
  p = std::to_chars(p, buf + 24, pid).ptr;
  if (!entry.empty()) {
    *p++ = '/';
    p = std::copy(entry.begin(), entry.end(), p);
  }
  *p = 0;
  return procRoot() == AT_FDCWD ? buf : buf + 6;
}

// The fields of a stat file of /proc (at, path) after the name in parentheses (which may hold
// anything): the state first, then the parent's pid; none when it cannot be read.
std::vector<std::string> statFields(int at, const char* path) {
  auto [stat, err] = readFile(at, path);
  if (err) return {};
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  return core::Fields(std::string_view(stat).substr(close + 1));
}

int parentPid(int at, const char* path) {
  std::vector<std::string> f = statFields(at, path);
  if (f.size() < 2) return 0;
  return std::atoi(f[1].c_str());
}

int parentPid(int pid) {
  char path[48];
  return parentPid(procRoot(), procEntry(path, pid, "stat"));
}

// The target of the exe link of /proc (at, link) without the " (deleted)" that marks an image
// whose file was removed or renamed over: 0, or the errno of the failure (ENAMETOOLONG for a path
// that fills the buffer, ENOENT for an empty one).
int readExe(int at, const char* link, std::string& out) {
  char target[4096];
  const ssize_t n = readlinkat(at, link, target, sizeof target);
  if (n < 0) return errno;
  if (n == static_cast<ssize_t>(sizeof target)) return ENAMETOOLONG;
  out.assign(target, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (core::HasSuffix(out, kDeleted)) out.resize(out.size() - kDeleted.size());
  return out.empty() ? ENOENT : 0;
}

int readExe(int pid, std::string& out) {
  char link[48];
  return readExe(procRoot(), procEntry(link, pid, "exe"), out);
}

// Whether the environment text e sets the variable that marks a start.
bool isMark(const char* e) {
  const std::string_view name = descendants::kMarkVariable;
  return std::strncmp(e, name.data(), name.size()) == 0 && e[name.size()] == '=';
}

core::Error exeError(int pid, int err) {
  if (err == EACCES || err == EPERM) return core::Errorf("could not open handle for pid %d", pid);
  return core::Errorf("could not find name for pid %d", pid);
}

// The argument list of a cmdline file of /proc (at, path) (empty when it cannot be read).
std::vector<std::string> readArgv(int at, const char* path, const std::string& exe) {
  auto [raw, err] = readFile(at, path);
  if (err) return {};
  return splitProcCmdline(raw, exe);
}

std::vector<std::string> readArgv(int pid, const std::string& exe) {
  char path[48];
  return readArgv(procRoot(), procEntry(path, pid, "cmdline"), exe);
}

// A process held by a descriptor of its /proc directory: every entry is read relative to it, and
// none can be read once the process has ended (a new process with the same pid has a directory of
// its own), so no pidfd and no check for its end are needed.
class listedProcess final : public ListedProcess {
 public:
  listedProcess(int pid, int dir, std::string exe) : pid_(pid), dir_(dir), exe_(std::move(exe)) {}
  ~listedProcess() override { close(dir_); }

  int Pid() const override { return pid_; }
  const std::string& Name() const override { return exe_; }

  const std::vector<std::string>& Args() override {
    readArgs();
    return args_;
  }
  const std::string& StartedAs() override {
    readArgs();
    return startedAs_;
  }
  int PPid() override {
    if (!ppid_) ppid_ = parentPid(dir_, "stat");
    return *ppid_;
  }
  std::string TCPBindings(ks::sys::ps::ListeningSockets& sockets, int families) override {
    return ks::sys::ps::ListeningAt(sockets, dir_, static_cast<uint32_t>(pid_), baseName(exe_), families).String();
  }

 private:
  void readArgs() {
    if (argsRead_) return;
    argsRead_ = true;
    std::vector<std::string> argv = readArgv(dir_, "cmdline", exe_);
    args_.push_back(exe_);
    if (argv.empty()) return;
    startedAs_ = std::move(argv[0]);
    args_.insert(args_.end(), std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  }

  const int pid_;
  const int dir_;
  const std::string exe_;
  bool argsRead_ = false;
  std::vector<std::string> args_;
  std::string startedAs_;
  std::optional<int> ppid_;
};

}  // namespace

core::Result<std::unique_ptr<OsProcess>> Open(int pid) {
  int fd = pidfd_open(pid, 0);
  if (fd < 0) {
    if (errno == ESRCH) return {nullptr, ErrNoSuchProcess};
    return {nullptr, core::Errorf("pidfd_open: %s", reason(errno))};
  }
  return {std::make_unique<linuxProcess>(pid, fd), {}};
}

core::Result<Description> Describe(OsProcess& os) {
  auto& p = static_cast<linuxProcess&>(os);
  const int pid = p.Pid();
  Description d;

  if (const int err = readExe(pid, d.exe)) {
    if (p.Gone()) return {{}, ErrNoSuchProcess};
    return {{}, exeError(pid, err)};
  }
  std::vector<std::string> argv = readArgv(pid, d.exe);
  if (!argv.empty()) {
    d.startedAs = argv[0];
    d.args.assign(argv.begin() + 1, argv.end());
  }
  d.ppid = parentPid(pid);

  // The pidfd was taken first: while the process still runs, its pid named it throughout.
  if (p.Gone()) return {{}, ErrNoSuchProcess};
  return {std::move(d), {}};
}

core::Result<std::unique_ptr<ListedProcess>> Hold(int pid) {
  char path[48];
  const int dir = openat(procRoot(), procEntry(path, pid, ""), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return {nullptr, ErrNoSuchProcess};
    return {nullptr, core::Errorf("open /proc/%d: %s", pid, reason(errno))};
  }
  std::string exe;
  if (const int err = readExe(dir, "exe", exe)) {
    close(dir);
    return {nullptr, exeError(pid, err)};
  }
  return {std::make_unique<listedProcess>(pid, dir, std::move(exe)), {}};
}

core::Result<std::string> ImageOf(int pid) {
  std::string exe;
  if (const int err = readExe(pid, exe)) return {"", exeError(pid, err)};
  return {std::move(exe), {}};
}

std::string StartedAsOf(int pid, const std::string& exe) {
  std::vector<std::string> argv = readArgv(pid, exe);
  return argv.empty() ? "" : std::move(argv[0]);
}

core::Result<std::vector<int>> ListPids() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return {{}, core::Errorf("open /proc: %s", reason(errno))};
  std::vector<int> pids;
  while (dirent* e = readdir(d)) {
    const char* s = e->d_name;
    if (*s == 0 || std::strspn(s, "0123456789") != std::strlen(s)) continue;
    pids.push_back(std::atoi(s));
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  return {std::move(pids), {}};
}

core::Result<std::unique_ptr<OsProcess>> Start(const std::string& program, const std::vector<std::string>& args,
                                               const std::string& dir,
                                               const std::optional<std::vector<std::string>>& env,
                                               const std::array<uintptr_t, 3>& handles) {
  const auto fail = [&](int err) {
    return core::Result<std::unique_ptr<OsProcess>>{nullptr, core::Errorf("fork/exec %s: %s", program, reason(err))};
  };

  // Copies above the standard descriptors first, so that placing one never overwrites another
  // still to be placed (a caller may hand over this process's own 0-2 in any order).
  std::array<int, 3> copies{-1, -1, -1};
  const auto closeCopies = [&] {
    for (int c : copies) {
      if (c >= 0) close(c);
    }
  };
  for (size_t i = 0; i < 3; ++i) {
    copies[i] = fcntl(static_cast<int>(handles[i]), F_DUPFD_CLOEXEC, 3);
    if (copies[i] < 0) {
      int err = errno;
      closeCopies();
      return fail(err);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, copies[i], i);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A process group of its own (its id the child's pid): what the child starts belongs to it and
  // ends with it (linuxProcess).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int rc = 0;
  const pid_t pid = descendants::Start([&](const std::string& mark) -> pid_t {
    // The environment, with the mark of this start in place of any the caller's had.
    std::vector<char*> envp;
    const auto add = [&](char* e) {
      if (mark.empty() || !isMark(e)) envp.push_back(e);
    };
    if (env) {
      for (const std::string& e : *env) add(const_cast<char*>(e.c_str()));
    } else {
      for (char** e = environ; *e != nullptr; ++e) add(*e);
    }
    if (!mark.empty()) envp.push_back(const_cast<char*>(mark.c_str()));
    envp.push_back(nullptr);
    pid_t child = 0;
    rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), envp.data());
    return rc == 0 ? child : 0;
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeCopies();
  if (rc != 0) return fail(rc);

  // The child is not reaped until it is waited for, so its pid cannot name another process here.
  int fd = pidfd_open(pid, 0);
  if (fd < 0) {
    const int err = errno;
    kill(pid, SIGKILL);
    descendants::Ended(pid);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    descendants::Reaped(pid);
    return fail(err);
  }
  return {std::make_unique<linuxProcess>(static_cast<int>(pid), fd, true), {}};
}

void KeepDescendants() { descendants::Keep(); }

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

uint64_t mountID(int dir, const char* name) {
  struct statx sx {};
  if (statx(dir, name, 0, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) return 0;
  return sx.stx_mnt_id;
}

// A field of mountinfo with its escapes ("\040" for a blank, and so on) undone.
std::string unescaped(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whether a mount of the view of the process whose /proc directory is dir lies at path (as that
// view names it): a file mounted over the path, which the file of the directory is not.
core::Result<bool> mountedAt(int dir, const std::string& path) {
  auto [text, err] = readFile(dir, "mountinfo");
  if (err) return {false, core::Errorf("read mountinfo: %s", err.message())};
  for (std::string_view line : core::Split(text, "\n")) {
    // id, parent id, device, root, then the mount point.
    std::vector<std::string> f = core::Fields(line);
    if (f.size() > 4 && unescaped(f[4]) == path) return {true, {}};
  }
  return {false, {}};
}

core::Error statError(int pid, const std::string& what, int err) {
  return core::Errorf("stat %s of pid %d: %s", what, pid, reason(err));
}

}  // namespace

core::Hook<uint64_t(int dir, const char* name)> MountID{mountID};

// Paths are bytes here: case counts, and "\\" is an ordinary character.
std::string PathKey(std::string_view path) { return std::string(path); }

core::Result<bool> RunsFileAt(int pid, const std::string& path) {
  char entry[48];
  const int dir = openat(procRoot(), procEntry(entry, pid, ""), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {false, core::Errorf("open /proc/%d: %s", pid, reason(errno))};
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closeDir{dir};
  struct stat own, its, exe, here;
  // One view of the files: its path is this one's.
  if (stat("/proc/self/ns/mnt", &own) == 0 && fstatat(dir, "ns/mnt", &its, 0) == 0 && sameFile(own, its)) return {true, {}};
  if (fstatat(dir, "exe", &exe, 0) != 0) return {false, statError(pid, "the executable", errno)};
  if (stat(path.c_str(), &here) == 0 && sameFile(exe, here)) return {true, {}};
  if (exe.st_nlink != 0 || path.empty() || path[0] != '/') return {false, {}};
  // Removed or renamed over since it started: it was a file of the directory its path names in
  // its own view (through its root), reached through that directory's mount (not a file mounted
  // over the path), and that directory is this one's.
  const size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string theirParent = "root" + parent;
  struct stat theirs, ours;
  if (fstatat(dir, theirParent.c_str(), &theirs, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {false, {}};  // no such directory in its view
    return {false, statError(pid, "the directory " + parent, errno)};
  }
  if (stat(parent.c_str(), &ours) != 0) return {false, core::Errorf("stat %s: %s", parent, reason(errno))};
  if (!sameFile(theirs, ours)) return {false, {}};
  const uint64_t exeMount = MountID(dir, "exe"), dirMount = MountID(dir, theirParent.c_str());
  if (exeMount != 0 && dirMount != 0) return {exeMount == dirMount, {}};
  // Without the mounts' ids: a file of the directory lies on its device, and no mount of its
  // view lies at the path.
  if (exe.st_dev != theirs.st_dev) return {false, {}};
  auto [mounted, merr] = mountedAt(dir, path);
  if (merr) return {false, merr};
  return {!mounted, {}};
}

namespace {

// The fields of a stat file as a ProcStat.
bool procStat(int at, const char* path, ProcStat& out) {
  const std::vector<std::string> f = statFields(at, path);
  if (f.size() < 20 || f[0].empty()) return false;
  const auto num = [](const std::string& s, auto& n) {
    return std::from_chars(s.data(), s.data() + s.size(), n).ec == std::errc();
  };
  out.state = f[0][0];
  return num(f[1], out.ppid) && num(f[19], out.start);
}

// Whether the kernel lists each thread's children (CONFIG_PROC_CHILDREN).
bool listsChildren() {
  static const bool listed = [] {
    const char* const path = "/proc/thread-self/children";
    return faccessat(procRoot(), procRoot() == AT_FDCWD ? path : path + 6, F_OK, 0) == 0;
  }();
  return listed;
}

}  // namespace

bool ReadProcStat(pid_t pid, ProcStat& out) {
  char path[48];
  return procStat(procRoot(), procEntry(path, pid, "stat"), out);
}

ProcDir::ProcDir(pid_t pid) {
  char path[48];
  dir_ = openat(procRoot(), procEntry(path, pid, ""), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

ProcDir::~ProcDir() {
  if (dir_ >= 0) close(dir_);
}

bool ProcDir::Stat(ProcStat& out) const { return dir_ >= 0 && procStat(dir_, "stat", out); }

std::optional<std::string> ProcDir::Env(std::string_view name, size_t longest, bool* unread) const {
  if (unread != nullptr) *unread = true;
  if (dir_ < 0) return std::nullopt;
  const int fd = openat(dir_, "environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Read in pieces, keeping of each entry only what may still be the one looked for: a process
  // may hold megabytes of environment.
  const size_t most = name.size() + 1 + longest;
  std::string entry;  // the entry read so far, while it may be the one
  bool other = false;  // the entry read so far is not the one
  const auto found = [&]() -> std::optional<std::string> {
    if (other || entry.size() <= name.size() || entry[name.size()] != '=') return std::nullopt;
    return entry.substr(name.size() + 1);
  };
  std::optional<std::string> value;
  char buf[4096];
  for (size_t got = 0;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) value = found();  // the last entry may have no terminator
      if (unread != nullptr) *unread = n < 0 || got == 0;
      break;
    }
    got += static_cast<size_t>(n);
    if (unread != nullptr) *unread = false;
    for (std::string_view rest(buf, static_cast<size_t>(n)); !rest.empty();) {
      const size_t end = std::min(rest.find('\0'), rest.size());
      if (!other) {
        const std::string_view piece = rest.substr(0, end);
        other = entry.size() + piece.size() > most;
        if (!other) {
          entry.append(piece);
          const size_t head = std::min(entry.size(), name.size());
          other = entry.compare(0, head, name.substr(0, head)) != 0;
        }
      }
      if (end == rest.size()) break;  // the entry goes on in the next piece
      if ((value = found())) break;
      entry.clear();
      other = false;
      rest.remove_prefix(end + 1);
    }
    if (value) break;
  }
  close(fd);
  return value;
}

std::optional<std::vector<pid_t>> ProcDir::Children() const {
  if (!listsChildren()) return std::nullopt;
  std::vector<pid_t> out;
  if (dir_ < 0) return out;
  const int tasks = openat(dir_, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return out;
  DIR* d = fdopendir(tasks);
  if (d == nullptr) {
    close(tasks);
    return out;
  }
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[48];
    const int n = std::snprintf(path, sizeof path, "%s/children", e->d_name);
    if (n <= 0 || n >= static_cast<int>(sizeof path)) continue;
    auto [list, err] = readFile(dirfd(d), path);
    if (err) continue;  // a thread that ended meanwhile
    for (const std::string& pid : core::Fields(list)) out.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
  }
  closedir(d);
  return out;
}

}  // namespace ks::provider::ps::platform
