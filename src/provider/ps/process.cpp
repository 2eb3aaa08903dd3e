#include "provider/ps/process.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/fmt.h"
#include "core/panic.h"
#include "core/strings.h"
#include "log/log.h"
#include "provider/ps/end_waiter.h"
#include "provider/ps/os_process.h"
#include "sys/ps/bindings.h"

namespace ks::provider::ps {

const core::Error ErrNoSuchProcess = core::Error::Sentinel("no such process");

std::string normalizeName(std::string_view name) {
  std::string s = core::ToLower(name);
  if (core::HasSuffix(s, ".exe")) s.resize(s.size() - 4);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.size() > 3 && s[1] == ':' && s[2] == '/') s.erase(0, 2);
  return s;
}

std::string pathKey(std::string_view path) { return platform::PathKey(path); }

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && platform::IsPathSeparator(path[end - 1])) --end;
  if (end == 0) return std::string(1, path[0]);
  size_t start = end;
  while (start > 0 && !platform::IsPathSeparator(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

std::string RunningImagePath(const Process& p) { return platform::ImagePath(p.Pid(), p.Name()); }

// Still running after the reading, p was the process of its pid throughout.
core::Result<bool> RunsFileHere(Process& p) {
  core::Result<bool> runs = platform::RunsFileAt(p.Pid(), p.Name());
  if ((runs.err || !runs.value) && !p.IsAlive()) return {true, {}};
  return runs;
}

namespace {

// Signal names as this program's messages write them.
std::string signalName(int sig) {
  static const char* const kNames[] = {
      "",           "hangup",        "interrupt",          "quit",
      "illegal instruction", "trace/breakpoint trap", "aborted", "bus error",
      "floating point exception", "killed", "user defined signal 1", "segmentation fault",
      "user defined signal 2", "broken pipe", "alarm clock", "terminated"};
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return core::Sprintf("signal %d", sig);
}

class exitState final : public ProcessState {
 public:
  exitState(bool exited, uint32_t code, int sig, bool coreDumped, uint32_t sys)
      : exited_(exited), code_(code), sig_(sig), core_(coreDumped), sys_(sys) {}
  bool Exited() const override { return exited_; }
  std::string String() const override {
    if (exited_) return core::Sprintf("exit status %d", code_);
    return "signal: " + signalName(sig_) + (core_ ? " (core dumped)" : "");
  }
  bool Success() const override { return exited_ && code_ == 0; }
  uint32_t Sys() const override { return sys_; }

 private:
  bool exited_;
  uint32_t code_;
  int sig_;
  bool core_;
  uint32_t sys_;
};

class process final : public Process {
 public:
  process(std::unique_ptr<platform::OsProcess> os, int ppid, std::string name, std::vector<std::string> args,
          std::string startedAs)
      : os_(std::move(os)),
        ppid_(ppid),
        name_(std::move(name)),
        args_(std::move(args)),
        startedAs_(std::move(startedAs)) {}

  const std::vector<std::string>& Args() const override { return args_; }
  std::string BaseName() const override { return baseName(name_); }
  bool IsAlive() override { return os_->Alive(); }

  core::Error Kill(Signal sig) override {
    if (!platform::AcceptsSignal(sig)) return core::Errorf("unknown signal %d", sig);
    return os_->Terminate(sig);
  }

  const std::string& Name() const override { return name_; }
  int PPid() const override { return ppid_; }
  int Pid() const override { return os_->Pid(); }

  core::Result<std::vector<uint8_t>> Sum(core::Hasher::Kind kind) override {
    std::lock_guard<std::mutex> lock(sumMu_);
    if (digest_ && digestKind_ == kind) return {*digest_, {}};
    core::Hasher h(kind);
    core::Result<std::vector<uint8_t>> r = file::SumFile(name_, h);
    digestKind_ = kind;
    if (r.err) {
      digest_.reset();
      return {{}, r.err};
    }
    digest_ = r.value;
    return r;
  }

  std::string TCPBindings(int families) override {
    return ks::sys::ps::GetProcessBindings(os_->Pid(), BaseName(), families).String();
  }

  core::Result<std::shared_ptr<const ProcessState>> Wait() override {
    std::lock_guard<std::mutex> lock(waitMu_);
    if (!waited_) {
      waitResult_ = os_->Wait();
      waited_ = true;
    }
    return waitResult_;
  }

  std::string String() const override { return core::Sprintf("%s:%d", args_.empty() ? "" : args_[0], Pid()); }

  core::Error OnEnd(std::function<void()> fn) override { return platform::WatchEnd(os_->Handle(), std::move(fn)); }

  // The name it was started as (the first argument), may be "".
  const std::string& startedAs() const { return startedAs_; }

 private:
  std::unique_ptr<platform::OsProcess> os_;
  int ppid_;
  std::string name_;
  std::vector<std::string> args_;
  std::string startedAs_;

  std::mutex sumMu_;
  std::optional<std::vector<uint8_t>> digest_;
  core::Hasher::Kind digestKind_ = core::Hasher::Kind::kMd5;

  std::mutex waitMu_;
  bool waited_ = false;
  core::Result<std::shared_ptr<const ProcessState>> waitResult_;
};

core::Result<std::shared_ptr<process>> findOne(int pid) {
  if (pid <= 0) return {nullptr, core::Errorf("invalid pid %d", pid)};
  auto [os, err] = platform::Open(pid);
  if (err) return {nullptr, err};
  auto [d, derr] = platform::Describe(*os);
  if (derr) return {nullptr, derr};
  std::vector<std::string> args{d.exe};
  args.insert(args.end(), d.args.begin(), d.args.end());
  return {std::make_shared<process>(std::move(os), d.ppid, d.exe, std::move(args), std::move(d.startedAs)), {}};
}

core::Result<std::shared_ptr<Process>> findProcess(int pid) {
  auto [p, err] = findOne(pid);
  return {p, err};
}

// Every process is first judged by its image's path alone (one read, nothing opened); only a
// candidate is opened and described, and then judged again by its description, since its pid
// may have passed to another process in between.
core::Result<std::vector<std::shared_ptr<Process>>> findProcsByName(MatchType match,
                                                                    const std::vector<std::string>& names) {
  auto [listing, err] = ProcessNames::Take();
  if (err) return {{}, err};
  return {listing->Find(match, names), {}};
}

}  // namespace

// The wanted names of one FindProcsByName call, normalised, with the images that wanted whole
// paths lead to through links.
class wantedNames {
 public:
  wantedNames(MatchType match, const std::vector<std::string>& names) : base_(match == 0 || match == 1) {
    for (const std::string& n : names) {
      const std::string k = key(n);
      names_.insert(k);
      if (base_) continue;
      for (const std::string& path : {n, n + ".exe"}) {
        std::error_code ec;
        const std::string target = key(std::filesystem::canonical(path, ec).string());
        if (!ec && target != k) linkTargets_.emplace(target, k);
      }
    }
  }

  // Whether the image path (or the name a process was started as) is wanted.
  bool named(const std::string& path) const {
    if (path.empty()) return false;
    return names_.count(key(base_ ? baseName(path) : path)) != 0;
  }

  // Whether a process running exe that was not found by it needs the name it was started as:
  // under base names always; under whole paths only when exe is where a wanted link leads.
  bool needsStartedAs(const std::string& exe) const { return base_ || linkTargets_.count(key(exe)) != 0; }

  // Whether a process running exe, started as startedAs, is found by that name: under whole
  // paths the name must be a wanted link to that very image.
  bool startedAsWanted(const std::string& exe, const std::string& startedAs) const {
    if (!named(startedAs)) return false;
    if (base_) return true;
    auto [from, to] = linkTargets_.equal_range(key(exe));
    return std::any_of(from, to, [k = key(startedAs)](const auto& e) { return e.second == k; });
  }

 private:
  // A name in the form it is compared in: a base name normalised, a whole path as pathKey has it.
  std::string key(std::string_view name) const { return base_ ? normalizeName(name) : pathKey(name); }

  bool base_;
  std::set<std::string> names_;
  // The image's key -> the key of the wanted name that links to it.
  std::multimap<std::string, std::string> linkTargets_;
};

core::Result<std::shared_ptr<ProcessNames>> ProcessNames::Take(tethra::ContextPtr stop) {
  auto [pids, err] = platform::ListPids();
  if (err) return {nullptr, core::Error::New("cannot get process data: EnumProcesses Failed")};
  auto listing = std::shared_ptr<ProcessNames>(new ProcessNames());
  listing->stop_ = std::move(stop);
  for (int pid : pids) {
    if (listing->stopped()) break;
    auto [exe, ierr] = platform::ImageOf(pid);
    if (!ierr) listing->entries_.push_back({pid, std::move(exe), std::nullopt});
  }
  return {listing, {}};
}

std::string ListedProcess::BaseName() const { return baseName(Name()); }

bool ProcessNames::listedAs(const wantedNames& wanted, Entry& e) {
  if (wanted.named(e.exe)) return true;
  if (!wanted.needsStartedAs(e.exe)) return false;
  if (!e.startedAs) e.startedAs = platform::StartedAsOf(e.pid, e.exe);
  return wanted.startedAsWanted(e.exe, *e.startedAs);
}

void ProcessNames::Visit(MatchType match, const std::vector<std::string>& names,
                         const std::function<bool(ListedProcess&)>& visit) {
  const wantedNames wanted(match, names);
  for (Entry& e : entries_) {
    if (stopped()) return;
    if (!listedAs(wanted, e)) continue;
    auto [p, err] = platform::Hold(e.pid);
    if (err) continue;
    // The name it was started as is read only when the image does not match.
    if (!wanted.named(p->Name()) && !wanted.startedAsWanted(p->Name(), p->StartedAs())) continue;
    if (!visit(*p)) return;
  }
}

std::vector<std::shared_ptr<Process>> ProcessNames::Find(MatchType match, const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<Process>> out;
  FindEach(match, names, [&](std::shared_ptr<Process> p) { out.push_back(std::move(p)); });
  return out;
}

void ProcessNames::FindEach(MatchType match, const std::vector<std::string>& names,
                            const std::function<void(std::shared_ptr<Process>)>& found) {
  const wantedNames wanted(match, names);
  for (Entry& e : entries_) {
    if (stopped()) break;
    if (!listedAs(wanted, e)) continue;
    auto [p, ferr] = findOne(e.pid);
    if (ferr) continue;
    if (wanted.named(p->Name()) || wanted.startedAsWanted(p->Name(), p->startedAs())) found(std::move(p));
  }
}

namespace {

core::Result<std::shared_ptr<Process>> startProcess(const std::string& program, const std::vector<std::string>& args,
                                                    const ProcAttr& attr) {
  std::optional<std::vector<std::string>> env;
  if (attr.Env) env = attr.Env->Strings();

  if (attr.Files.size() > 3) return {nullptr, core::Error::New("cannot pass more than 3 fds to a child process in Windows")};
  // The caller's list is not changed: the null device is this call's own and closed after it.
  std::vector<std::shared_ptr<file::File>> files = attr.Files;
  std::shared_ptr<file::File> devNull;
  files.resize(3);
  if (std::find(files.begin(), files.end(), nullptr) != files.end()) {
    auto [f, err] = file::Open(platform::kDevNull);
    if (err) return {nullptr, core::Errorf("error opening file.DevNull: %s", err)};
    devNull = f;
    for (auto& slot : files) {
      if (!slot) slot = devNull;
    }
  }
  struct Closer {
    std::shared_ptr<file::File>& f;
    ~Closer() {
      if (f) f->Close();
    }
  } closeDevNull{devNull};

  log::Debugf("startProcess %s argv=%v dir=%s", program, args, attr.Dir);

  // Not under the fork lock: the child inherits its three standard files alone by the start's own
  // making (every other descriptor closed in it on Linux, a list of the handles to inherit on
  // Windows), so a start that hangs (an exec from a hung network file system) holds up no open of
  // a file and no other start.
  std::array<uintptr_t, 3> handles{};
  for (size_t i = 0; i < 3; ++i) handles[i] = files[i]->OsFile().handle();
  core::Result<std::unique_ptr<platform::OsProcess>> started = platform::Start(program, args, attr.Dir, env, handles);
  if (started.err) return {nullptr, started.err};
  std::string startedAs = args.empty() ? "" : args[0];
  return {std::make_shared<process>(std::move(started.value), platform::ParentOfStarted(), program, args, std::move(startedAs)),
          {}};
}

core::Result<Daemonized> makeDaemon(const DaemonAttr&) { core::ThrowPanic("POSIX func called on Windows"); }

}  // namespace

namespace platform {

std::shared_ptr<const ProcessState> ExitState(uint32_t code, uint32_t sys) {
  return std::make_shared<exitState>(true, code, 0, false, sys);
}

std::shared_ptr<const ProcessState> SignalState(int sig, bool coreDumped, uint32_t sys) {
  return std::make_shared<exitState>(false, 0, sig, coreDumped, sys);
}

}  // namespace platform

core::Hook<core::Result<std::shared_ptr<Process>>(int)> FindProcess(findProcess);
core::Hook<core::Result<std::vector<std::shared_ptr<Process>>>(MatchType, const std::vector<std::string>&)>
    FindProcsByName(findProcsByName);
core::Hook<core::Result<std::shared_ptr<Process>>(const std::string&, const std::vector<std::string>&, const ProcAttr&)>
    StartProcess(startProcess);
core::Hook<int()> Getpid([] { return platform::Getpid(); });

void KeepDescendants() { platform::KeepDescendants(); }
core::Hook<DaemonStage()> Stage([] { return DaemonStage{0}; });
core::Hook<core::Result<Daemonized>(const DaemonAttr&)> MakeDaemon(makeDaemon);

}  // namespace ks::provider::ps
