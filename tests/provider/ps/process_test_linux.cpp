// The Linux side of the process provider: exact argument lists, the child's descriptors, signal
// mask and dispositions, signals by name, parents, and names through symbolic links.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "core/heap_linux.h"
#include "core/strings.h"
#include "provider/ps/descendants_linux.h"
#include "provider/ps/mount_id_linux.h"
#include "provider/ps/process.h"

namespace ks::provider::ps {
namespace {

namespace fs = std::filesystem;
using namespace ks::provider::ps::testing;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

std::string readLink(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::string statusField(int pid, const std::string& name) {
  for (const std::string& line : core::Split(ReadAll("/proc/" + std::to_string(pid) + "/status"), "\n")) {
    if (core::HasPrefix(line, name + ":")) return std::string(core::TrimSpace(line.substr(name.size() + 1)));
  }
  return "";
}

TEST(StartProcessLinux, ExactArgvEnvironmentAndDirectory) {
  TempDir d;
  // A shell that stays while its own child sleeps, so that its argv is there to read.
  const std::vector<std::string> argv{"/bin/sh", "-c", "sleep 60; :", "a b", "\"dq\"", "'sq'", "back\\", "",
                                      "tab\there", "\\\"mixed\\\" 'q\"x"};
  std::shared_ptr<env::Environ> env = env::ReadEnv({"A=1", "B=x y", "PATH=/usr/bin:/bin", "EMPTY="});
  auto [p, err] = StartProcess("/bin/sh", argv, ProcAttr{d.path().string(), env, {}});
  ASSERT_FALSE(err) << err.message();
  const int pid = p->Pid();
  auto found = FindStarted(pid, argv.size());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->PPid(), getpid());
  EXPECT_EQ(p->PPid(), getpid());
  const std::string exe = found->Name();
  EXPECT_EQ(exe, fs::canonical("/bin/sh").string());
  std::vector<std::string> want{exe};
  want.insert(want.end(), argv.begin() + 1, argv.end());
  EXPECT_EQ(found->Args(), want);

  std::vector<std::string> environ = core::Split(ReadAll("/proc/" + std::to_string(pid) + "/environ"),
                                                 std::string_view("\0", 1));
  ASSERT_FALSE(environ.empty());
  environ.pop_back();
  EXPECT_THAT(environ, UnorderedElementsAreArray(env->Strings()));
  EXPECT_EQ(readLink("/proc/" + std::to_string(pid) + "/cwd"), fs::canonical(d.path()).string());

  ASSERT_FALSE(p->Kill(kSigKill));
  EXPECT_EQ(p->Wait().value->String(), "signal: killed");
}

TEST(StartProcessLinux, OnlyTheThreeFilesCleanMaskAndDefaultDispositions) {
  TempDir d;
  const std::string outPath = d / "out";
  auto out = CreateOutput(outPath);
  // A descriptor this process lets children inherit, and a blocked and an ignored signal.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &saved);

  std::shared_ptr<Process> p;
  std::thread starter([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    auto r = StartProcess("/bin/sleep", {"sleep", "60"}, ProcAttr{"", nullptr, {nullptr, out}});
    EXPECT_FALSE(r.err) << r.err.message();
    p = r.value;
  });
  starter.join();
  sigaction(SIGUSR2, &saved, nullptr);
  close(leaked);
  ASSERT_NE(p, nullptr);

  const std::string fdDir = "/proc/" + std::to_string(p->Pid()) + "/fd";
  // The program may open files of its own for a moment as it starts (locale data): a leaked
  // descriptor stays.
  std::vector<std::string> fds;
  Eventually([&] {
    fds.clear();
    for (const auto& e : fs::directory_iterator(fdDir)) fds.push_back(e.path().filename().string());
    return fds.size() <= 3;
  });
  EXPECT_THAT(fds, ::testing::UnorderedElementsAre("0", "1", "2"));
  EXPECT_EQ(readLink(fdDir + "/0"), "/dev/null");
  EXPECT_EQ(readLink(fdDir + "/1"), outPath);
  EXPECT_EQ(readLink(fdDir + "/2"), "/dev/null");
  EXPECT_EQ(statusField(p->Pid(), "SigBlk"), "0000000000000000");
  // Signals 1-31 at their defaults. The C library's posix_spawn leaves its two internal signals
  // (32 and 33) ignored in the new program; a program on that library sets them up again itself.
  EXPECT_EQ(std::stoull(statusField(p->Pid(), "SigIgn"), nullptr, 16) & 0x7FFFFFFFull, 0u);

  ASSERT_FALSE(p->Kill(kSigTerm));
  auto [state, err] = p->Wait();
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(state->Exited());
  EXPECT_EQ(state->String(), "signal: terminated");
  EXPECT_EQ(state->Sys(), static_cast<uint32_t>(SIGTERM));
}

TEST(StartProcessLinux, StandardFilesInAnyOrder) {
  TempDir d;
  auto a = CreateOutput(d / "a");
  auto b = CreateOutput(d / "b");
  auto [p, err] = StartProcess("/bin/sleep", {"sleep", "60"}, ProcAttr{"", nullptr, {b, a, b}});
  ASSERT_FALSE(err) << err.message();
  const std::string fdDir = "/proc/" + std::to_string(p->Pid()) + "/fd";
  EXPECT_EQ(readLink(fdDir + "/0"), d / "b");
  EXPECT_EQ(readLink(fdDir + "/1"), d / "a");
  EXPECT_EQ(readLink(fdDir + "/2"), d / "b");
  p->Kill(kSigKill);
  p->Wait();
}

TEST(StartProcessLinux, FailedStartIsForkExecError) {
  auto [p, err] = StartProcess("/nonexistent/prog", {"prog"}, ProcAttr{});
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(err.message(), "fork/exec /nonexistent/prog: no such file or directory");
  auto [q, qerr] = StartProcess("/bin/sleep", {"sleep", "1"}, ProcAttr{"/nonexistent-dir", nullptr, {}});
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(qerr.message(), "fork/exec /bin/sleep: no such file or directory");
}

TEST(ProcessLinux, FoundProcessThatIsNotAChildCannotBeWaitedFor) {
  // A grandchild: the shell's child, not this process's.
  auto [sh, err] = StartProcess("/bin/sh", {"sh", "-c", "sleep 60 & echo $! ; wait"},
                                ProcAttr{"", nullptr, {}});
  ASSERT_FALSE(err);
  int grandchild = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(sh->Pid()) + "/task")) {
      std::string kids = ReadAll(e.path().string() + "/children");
      if (!core::TrimSpace(kids).empty()) grandchild = std::atoi(std::string(core::TrimSpace(kids)).c_str());
    }
    return grandchild != 0;
  }));
  auto p = FindStarted(grandchild, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PPid(), sh->Pid());
  EXPECT_EQ(p->BaseName(), "sleep");
  EXPECT_THAT(p->Args(), ElementsAre(p->Name(), "60"));
  ASSERT_FALSE(p->Kill(kSigKill));
  EXPECT_TRUE(Eventually([&] { return !p->IsAlive(); }));
  auto [state, werr] = p->Wait();
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(werr.message(), "waitid: no child processes");
  EXPECT_EQ(p->Wait().err, werr);
  sh->Wait();
}

// Whether pid names a process that has not ended (a zombie has).
bool runs(int pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") != 0;
}

TEST(StartProcessLinux, AChildLeadsAGroupOfItsOwnThatEndsWithIt) {
  // The child leaves a process behind in its group; however the child ends, that one ends too.
  struct Case {
    const char* name;
    const char* mode;
    std::function<void(Process&)> end;
  } cases[] = {
      {"terminate request", "wait", [](Process& p) { ASSERT_FALSE(p.Kill(kSigTerm)); }},
      {"kill", "wait", [](Process& p) { ASSERT_FALSE(p.Kill(kSigKill)); }},
      {"its own exit", "exit", [](Process&) {}},
      {"killed from outside", "wait", [](Process& p) { ASSERT_EQ(::kill(p.Pid(), SIGKILL), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string pidFile = d / "left";
    auto [sh, err] = StartProcess(
        "/bin/sh", {"sh", "-c", "sleep 300 & echo $! > \"$0.new\"; mv \"$0.new\" \"$0\"; [ \"$1\" = exit ] || wait", pidFile, c.mode},
        ProcAttr{"", nullptr, {}});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(getpgid(sh->Pid()), sh->Pid());
    int left = 0;
    ASSERT_TRUE(Eventually([&] { return (left = std::atoi(ReadAll(pidFile).c_str())) > 0; }));
    EXPECT_EQ(getpgid(left), sh->Pid());
    c.end(*sh);
    auto [state, werr] = sh->Wait();
    ASSERT_FALSE(werr) << werr.message();
    EXPECT_TRUE(Eventually([&] { return !runs(left); })) << "pid " << left << " outlived its group's leader";
    EXPECT_TRUE(sh->Kill(kSigTerm).Is(ErrNoSuchProcess));
  }
}

// What the keeping of descendants reads of a process: the children of each of its threads (an
// orphan comes to whichever thread the kernel picks), and a variable of its environment block.
TEST(ProcDirLinux, ChildrenOfEveryThreadAndAVariableOfTheEnvironment) {
  std::shared_ptr<env::Environ> env = env::ReadEnv({"A=1", "__KS_START=s-1", "__KS_START_X=2", "B=x=y"});
  auto [first, err] = StartProcess("/bin/sleep", {"sleep", "60"}, ProcAttr{"", env, {}});
  ASSERT_FALSE(err) << err.message();
  // The second is the child of a thread that is still there while the children are read (the
  // children of a thread that ends pass to another).
  std::shared_ptr<Process> second;
  std::promise<void> started, read;
  std::thread starter([&] {
    second = StartProcess("/bin/sleep", {"sleep", "60"}, ProcAttr{"", env, {}}).value;
    started.set_value();
    read.get_future().wait();
  });
  started.get_future().wait();
  const platform::ProcDir self(getpid());
  const std::optional<std::vector<pid_t>> children = self.Children();
  read.set_value();
  starter.join();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(children.has_value()) << "this kernel lists no children (CONFIG_PROC_CHILDREN)";
  EXPECT_THAT(*children, ::testing::IsSupersetOf({first->Pid(), second->Pid()}));

  const platform::ProcDir dir(first->Pid());
  EXPECT_EQ(dir.Env("__KS_START", 64), "s-1");
  EXPECT_EQ(dir.Env("B", 64), "x=y");
  EXPECT_EQ(dir.Env("__KS_STAR", 64), std::nullopt);
  platform::ProcStat stat;
  ASSERT_TRUE(dir.Stat(stat));
  EXPECT_EQ(stat.ppid, getpid());
  EXPECT_NE(stat.state, 'Z');
  for (auto& p : {first, second}) {
    ASSERT_FALSE(p->Kill(kSigKill));
    p->Wait();
  }
  // Read through the directory it had: nothing of the ended process, nor of a process that was
  // given its pid since.
  EXPECT_FALSE(dir.Stat(stat));
  EXPECT_EQ(dir.Env("A", 64), std::nullopt);
}

// A variable after megabytes of environment (what any process may give its children) is found
// without holding the block: what is held is bounded by the value looked for, and a value longer
// than that is none.
TEST(ProcDirLinux, AVariableAfterMegabytesOfEnvironmentInBoundedMemory) {
  std::vector<std::string> vars;
  for (int i = 0; i < 12; ++i) vars.push_back("BIG" + std::to_string(i) + "=" + std::string(120000, 'x'));
  vars.push_back("LONG=" + std::string(65, 'y'));
  vars.push_back("__KS_START=s-2");
  auto [p, err] = StartProcess("/bin/sleep", {"sleep", "60"}, ProcAttr{"", env::ReadEnv(vars), {}});
  ASSERT_FALSE(err) << err.message();
  const platform::ProcDir dir(p->Pid());
  // (Its environment shows once its exec has set it up, a moment after the start returned.)
  ASSERT_TRUE(Eventually([&] { return dir.Env("__KS_START", 64).has_value(); }));
  const bool hooked = heap::Heap::Hooked();
  const int64_t before = heap::Heap::Held();
  heap::Heap::ResetPeak();
  EXPECT_EQ(dir.Env("__KS_START", 64), "s-2");
  EXPECT_EQ(dir.Env("LONG", 64), std::nullopt);
  EXPECT_EQ(dir.Env("LONG", 65), std::string(65, 'y'));
  if (hooked) {
    EXPECT_LT(heap::Heap::Peak() - before, 64 << 10) << "the block was held to read it";
  }
  ASSERT_FALSE(p->Kill(kSigKill));
  p->Wait();
}

TEST(ProcessLinux, AbortIsDeliveredThroughTheHandle) {
  auto child = StartChild("sleep");
  ASSERT_NE(child, nullptr);
  auto [found, err] = FindProcess(child->Pid());
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(found->Kill(kSigAbort));
  auto [state, werr] = child->Wait();
  ASSERT_FALSE(werr) << werr.message();
  EXPECT_THAT(state->String(), ::testing::StartsWith("signal: aborted"));
  EXPECT_TRUE(found->Kill(kSigAbort).Is(ErrNoSuchProcess));
}

TEST(FindProcsByNameLinux, ByTheNameItWasStartedAsThroughASymbolicLink) {
  TempDir d;
  const std::string link = d / "My-Server";
  fs::create_symlink(SelfExe(), link);
  std::vector<std::string> argv{link, "--port=1"};
  auto [p, err] = StartProcess(link, argv, ProcAttr{"", ChildEnv("sleep"), {}});
  ASSERT_FALSE(err) << err.message();
  auto found = FindStarted(p->Pid(), 2);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Name(), SelfExe());
  EXPECT_THAT(found->Args(), ElementsAre(SelfExe(), "--port=1"));
  auto has = [&](MatchType m, const std::string& name) {
    auto [list, lerr] = FindProcsByName(m, {name});
    EXPECT_FALSE(lerr);
    return std::any_of(list.begin(), list.end(), [&](auto& q) { return q->Pid() == p->Pid(); });
  };
  EXPECT_TRUE(has(1, "my-server"));
  EXPECT_TRUE(has(1, "MY-SERVER.EXE"));
  EXPECT_TRUE(has(3, link));
  EXPECT_FALSE(has(3, "my-server"));
  p->Kill(kSigKill);
  p->Wait();
}

// Whole paths find a process by its image, or by a wanted link to that image it was started
// through; base names also by any name it was started as. Whole paths are compared exactly: a name
// that differs in case, in its ".exe" or by a "\\" in place of a "/" is another file. An image
// renamed and then removed is found by its new name only.
TEST(FindProcsByNameLinux, ByImageLinkOrStartedAsName) {
  TempDir d;
  const std::string image = d / "agent.exe";
  fs::copy_file("/bin/sleep", image);
  fs::permissions(image, fs::perms::owner_all);
  const std::string claimed = d / "claimed";  // a name the process calls itself, nothing there
  auto [p, err] = StartProcess(image, {claimed, "60"}, ProcAttr{});
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(FindStarted(p->Pid(), 2), nullptr);
  auto has = [&](MatchType m, const std::string& name) {
    auto [list, lerr] = FindProcsByName(m, {"/nothing/else", name});
    EXPECT_FALSE(lerr);
    return std::any_of(list.begin(), list.end(), [&](auto& q) { return q->Pid() == p->Pid(); });
  };
  const std::string backup = image + ".bak";
  struct Case {
    MatchType match;
    std::string name;
    bool found;
  };
  const Case running[] = {{3, image, true},
                          {3, d / "AGENT.EXE", false},
                          {3, d / "agent", false},
                          {3, d.path().string() + "\\agent.exe", false},
                          {3, claimed, false},
                          {1, "claimed", true},
                          {1, "agent", true},
                          {1, "AGENT.EXE", true},
                          {3, backup, false}};
  for (const Case& c : running) EXPECT_EQ(has(c.match, c.name), c.found) << c.match << " " << c.name;

  fs::rename(image, backup);
  fs::remove(backup);
  auto [found, ferr] = FindProcess(p->Pid());
  ASSERT_FALSE(ferr) << ferr.message();
  EXPECT_EQ(found->Name(), backup);
  const Case removed[] = {{3, backup, true}, {3, image, false}, {1, "agent.exe.bak", true}};
  for (const Case& c : removed) EXPECT_EQ(has(c.match, c.name), c.found) << c.match << " " << c.name;
  p->Kill(kSigKill);
  p->Wait();
}

TEST(FindProcessLinux, ExecutableDeletedWhileRunning) {
  TempDir d;
  const std::string copy = d / "copied sleep";
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  auto [p, err] = StartProcess(copy, {copy, "60"}, ProcAttr{});
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(FindStarted(p->Pid(), 2), nullptr);
  fs::remove(copy);
  auto [found, ferr] = FindProcess(p->Pid());
  ASSERT_FALSE(ferr) << ferr.message();
  EXPECT_EQ(found->Name(), copy);
  EXPECT_EQ(found->BaseName(), "copied sleep");
  EXPECT_THAT(found->Args(), ElementsAre(copy, "60"));
  p->Kill(kSigKill);
  p->Wait();
}

TEST(RunningImagePathLinux, ReadsTheRunningImageAfterItsFileWasReplaced) {
  TempDir d;
  const std::string copy = d / "agent";
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  auto [p, err] = StartProcess(copy, {copy, "60"}, ProcAttr{});
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(FindStarted(p->Pid(), 2), nullptr);
  core::Hasher before(core::Hasher::Kind::kMd5);
  const std::vector<uint8_t> running = file::SumFile(copy, before).value;
  // A new release renamed over the path while the old one runs.
  const std::string next = d / "agent.new";
  fs::copy_file("/bin/true", next);
  fs::rename(next, copy);

  EXPECT_EQ(RunningImagePath(*p), "/proc/" + std::to_string(p->Pid()) + "/exe");
  core::Hasher h(core::Hasher::Kind::kMd5);
  auto [sum, serr] = file::SumFile(RunningImagePath(*p), h);
  ASSERT_FALSE(serr) << serr.message();
  EXPECT_EQ(sum, running);
  core::Hasher onDisk(core::Hasher::Kind::kMd5);
  EXPECT_NE(file::SumFile(copy, onDisk).value, running);
  p->Kill(kSigKill);
  p->Wait();
}

// Whether a found process runs the file its path names here: one of this process's mount namespace
// does, whatever became of its file; one of a mount namespace of its own does when it runs the
// file here, or one removed from this directory since, and not when a file system of its own lies
// over the directory (a container's copy at the same path), removed or not, nor when another
// file was mounted over the path, removed or not. The same where the system does not tell the
// mount a file is reached through (a kernel before 5.8).
TEST(RunsFileHereLinux, ByTheMountNamespaceOrTheFileItself) {
  if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  for (const bool mountIDs : {true, false}) {
    SCOPED_TRACE(mountIDs ? "mount ids told" : "no mount ids");
    std::optional<core::Hook<uint64_t(int, const char*)>::Override> hidden;
    if (!mountIDs) hidden.emplace(platform::MountID, [](int, const char*) { return uint64_t{0}; });
    enum Over { kNothing, kTmpfs, kFile };
    struct Case {
      const char* name;
      bool ownNamespace;
      Over over;
      bool removed;
      bool runs;
    };
    for (const Case& c : {Case{"here", false, kNothing, false, true}, Case{"here, removed", false, kNothing, true, true},
                          Case{"own namespace, this file", true, kNothing, false, true},
                          Case{"own namespace, removed from this directory", true, kNothing, true, true},
                          Case{"own namespace, a tmpfs over the directory", true, kTmpfs, false, false},
                          Case{"own namespace, removed from a tmpfs over the directory", true, kTmpfs, true, false},
                          Case{"own namespace, another file mounted over the path", true, kFile, false, false},
                          Case{"own namespace, another file mounted over the path, removed", true, kFile, true, false}}) {
      SCOPED_TRACE(c.name);
      TempDir d, outside;
      const std::string agent = d / "agent";
      fs::copy_file("/bin/sleep", agent);
      fs::permissions(agent, fs::perms::owner_all);
      // The process runs agent (a copy on a tmpfs over the directory, or another file mounted over
      // it, when asked), which is removed (the other file: its only link) once it runs when asked.
      const std::string other = outside / "other";
      std::string script;
      if (c.over == kTmpfs) script = "mount -t tmpfs tmpfs '" + d.path().string() + "' && cp /bin/sleep '" + agent + "' || exit 1; ";
      if (c.over == kFile) script = "cp /bin/sleep '" + other + "' && mount --bind '" + other + "' '" + agent + "' || exit 1; ";
      script += "'" + agent + "' 60 & ";
      if (c.removed) script += "sleep 0.5; rm '" + (c.over == kFile ? other : agent) + "'; ";
      script += "echo started > '" + outside / "ready" + "'; wait";
      const std::vector<std::string> args =
          c.ownNamespace ? std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}
                         : std::vector<std::string>{"/bin/sh", "-c", script};
      auto [sh, err] = StartProcess(args[0], args, ProcAttr{});
      ASSERT_FALSE(err) << err.message();
      ASSERT_TRUE(Eventually([&] { return fs::exists(outside / "ready"); })) << "unshare or mount failed";
      // The shell's child may not have run its exec yet when the shell goes on: looked for until it has.
      std::shared_ptr<Process> found;
      ASSERT_TRUE(Eventually([&] {
        for (const std::string& child : core::Fields(ReadAll("/proc/" + std::to_string(sh->Pid()) + "/task/" +
                                                             std::to_string(sh->Pid()) + "/children"))) {
          auto [p, ferr] = FindProcess(std::stoi(child));
          if (!ferr && p->Name() == agent) found = p;
        }
        return found != nullptr;
      }));
      auto [runs, rerr] = RunsFileHere(*found);
      EXPECT_FALSE(rerr) << rerr.message();
      EXPECT_EQ(runs, c.runs);
      sh->Kill(kSigKill);
      found->Kill(kSigKill);
      sh->Wait();
    }
  }
}

}  // namespace
}  // namespace ks::provider::ps
