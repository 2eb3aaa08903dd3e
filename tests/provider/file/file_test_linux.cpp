// The file provider against the system's own tools: flock(1) in other processes, md5sum and
// sha1sum, two file systems (/dev/shm and the disk), and directories other users could write.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "core/hash.h"
#include "provider/file/file.h"
#include "provider/file/support.h"

namespace ks::provider::file {
namespace {

namespace fs = std::filesystem;

using Dir = testing::TempDir;
using testing::ReadText;
using testing::WriteText;

// The exit status of a shell command.
int Status(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  return out;
}

TEST(LinuxLocks, ConflictWithFlockInAnotherProcess) {
  Dir d;
  const std::string name = d / "lock";
  auto [f, err] = OpenLockfile(name);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(f->TryLock());
  EXPECT_EQ(Status("flock -n " + name + " true"), 1) << "held by this process";
  ASSERT_FALSE(f->Unlock());
  EXPECT_EQ(Status("flock -n " + name + " true"), 0);

  // A holder in another process: TryLock fails at once, Lock waits until it lets go.
  const std::string go = d / "go";
  mkfifo(go.c_str(), 0600);
  FILE* holder = popen(("flock " + name + " sh -c 'echo held; cat " + go + " >/dev/null'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
  EXPECT_EQ(f->TryLock().message(), "Cannot lock file");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WriteText(go, "");
  });
  EXPECT_FALSE(f->Lock(nullptr, 0));
  release.join();
  pclose(holder);
  EXPECT_EQ(Status("flock -n " + name + " true"), 1);
}

TEST(LinuxLocks, OpensAreNotInheritedAndLinksAreRefused) {
  Dir d;
  auto [f, err] = OpenLockfile(d / "lock");
  ASSERT_FALSE(err);
  const int fd = static_cast<int>(f->OsFile().handle());
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // A child sees none of the descriptor: its own list of open descriptors lacks it.
  const std::string seen = Output("sh -c 'readlink /proc/$$/fd/" + std::to_string(fd) + "'");
  EXPECT_EQ(seen.find(d / "lock"), std::string::npos) << seen;

  WriteText(d / "victim", "precious");
  fs::create_symlink(d / "victim", d / "planted");
  auto [g, gerr] = OpenLockfile(d / "planted");
  EXPECT_FALSE(g);
  EXPECT_EQ(gerr.message().rfind("error creating " + (d / "planted") + ": ", 0), 0u) << gerr.message();
  EXPECT_EQ(ReadText(d / "victim"), "precious");
}

TEST(LinuxDirs, CreatedPrivateAndForeignOrOpenOnesRefused) {
  Dir d;
  const mode_t old = umask(0);
  auto [f, err] = OpenLockfile(d / "made/lock");
  umask(old);
  ASSERT_FALSE(err) << err.message();
  struct stat st;
  ASSERT_EQ(stat((d / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "no write for group or others, whatever the umask";
  ASSERT_EQ(stat((d / "made/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  mkdir((d / "open").c_str(), 0700);
  chmod((d / "open").c_str(), 01777);
  mkdir((d / "foreign").c_str(), 0755);
  ASSERT_EQ(chown((d / "foreign").c_str(), 54321, 54321), 0) << "the tests run as root";
  fs::create_directory_symlink(d / "open", d / "link");
  for (const std::string dir : {"open", "foreign", "link"}) {
    SCOPED_TRACE(dir);
    auto [l, lerr] = OpenLockfile(d / dir + "/lock");
    EXPECT_FALSE(l);
    EXPECT_EQ(lerr.message().rfind("unable to create directory: ", 0), 0u) << lerr.message();
    auto [t, terr] = temp(d / dir, "x.tmp-");
    EXPECT_FALSE(t);
    EXPECT_EQ(terr.message().rfind("unable to create dir: ", 0), 0u) << terr.message();
    auto [p, perr] = OpenFile(d / dir + "/ks-steward.pid", kORdwr | kOCreate | kOTrunc | kONoFollow, 0644, 0755);
    EXPECT_FALSE(p);
    EXPECT_EQ(perr.message().rfind("unable to create directory: ", 0), 0u) << perr.message();
    EXPECT_FALSE(fs::exists(d / dir + "/lock"));
  }
}

// Out of descriptors, an open in a directory that is there says the open failed, not that the
// directory could not be made (in a child process, whose limit alone is lowered).
TEST(LinuxDirs, OutOfDescriptorsTheOpenIsWhatFailed) {
  Dir d;
  ASSERT_FALSE(OpenLockfile(d / "locks/first").err);
  const auto outOfDescriptors = [&] {
    // The sanitizers' checks of a type need a pipe the first time they meet it: met here first.
    { const core::Error warm = core::Error::Wrap("warm", core::Error::Wrap("up", ErrNoResources)); }
    { auto refused = OpenLockfile(d / "locks/first/x"); }
    const int lowest = dup(0);
    close(lowest);
    const rlimit none{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    setrlimit(RLIMIT_NOFILE, &none);
    auto [f, err] = OpenLockfile(d / "locks/second");
    const std::string text = err.message();
    std::fprintf(stderr, "%s\n", text.c_str());
    const bool said = text.rfind("error opening " + (d / "locks/second") + ": ", 0) == 0 &&
                      text.find("too many open files") != std::string::npos && err.Is(ErrNoResources);
    std::_Exit(said ? 0 : 1);
  };
  EXPECT_EXIT(outOfDescriptors(), ::testing::ExitedWithCode(0), "too many open files");
}

constexpr uid_t kNobody = 65534;

TEST(LinuxDirs, EveryDirectoryOnTheWayIsJudged) {
  Dir d;
  auto made = [&](const std::string& name, mode_t mode, uid_t owner) {
    ASSERT_EQ(mkdir((d / name).c_str(), 0700), 0) << name;
    ASSERT_EQ(chmod((d / name).c_str(), mode), 0);
    ASSERT_EQ(chown((d / name).c_str(), owner, owner), 0) << "the tests run as root";
  };
  made("user", 0755, kNobody);
  made("open", 0777, 0);
  made("sticky", 01777, 0);
  made("userSticky", 01777, kNobody);
  made("groupWritable", 0775, 0);
  fs::create_directory_symlink("sticky", d / "rootLink");
  fs::create_directory_symlink(d / "sticky", d / "userLink");
  ASSERT_EQ(lchown((d / "userLink").c_str(), kNobody, kNobody), 0);
  fs::create_directory_symlink("user/inner", d / "throughUser");
  struct Case {
    std::string dir;
    std::string refusal;  // empty: made and accepted
  } cases[] = {
      {"user/inner", "directory " + d / "user" + " is owned by uid 65534, not by uid 0"},
      {"open/inner", "directory " + d / "open" + " is writable by group or others (mode 0777)"},
      {"groupWritable/inner", "directory " + d / "groupWritable" + " is writable by group or others (mode 0775)"},
      {"sticky/inner", ""},
      {"sticky/a/b", ""},
      {"sticky", "directory " + d / "sticky" + " is writable by group or others (mode 1777)"},
      {"userSticky/inner", "directory " + d / "userSticky" + " is owned by uid 65534, not by uid 0"},
      {"rootLink/viaLink", ""},
      {"userLink/inner", "symbolic link " + d / "userLink" + " is owned by uid 65534, not by uid 0"},
      {"throughUser", "directory " + d / "user" + " is owned by uid 65534, not by uid 0"},
      {"sticky/../user/inner", "directory " + d / "user" + " is owned by uid 65534, not by uid 0"},
  };
  const mode_t old = umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const core::Error err = MakePrivateDir(d / c.dir);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_FALSE(CheckPrivateDir(d / c.dir));
      struct stat st;
      ASSERT_EQ(stat((d / c.dir).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << "made for the program alone, whatever the umask";
    } else {
      EXPECT_EQ(err.message(), c.refusal);
      EXPECT_EQ(CheckPrivateDir(d / c.dir).message(), c.refusal);
      if (c.dir.find("inner") != std::string::npos) EXPECT_FALSE(fs::exists(d / "user/inner")) << "nothing made";
    }
  }
  umask(old);
  // A relative name is judged from the root, the working directory's own ancestors included.
  const fs::path cwd = fs::current_path();
  fs::current_path(d / "user");
  const core::Error rel = MakePrivateDir("inner");
  fs::current_path(cwd);
  EXPECT_EQ(rel.message(), "directory " + d / "user" + " is owned by uid 65534, not by uid 0");
}

// A user who owns the directory above the program's swaps it with one of theirs again and again
// (renameat2 with RENAME_EXCHANGE, as that user): whichever the name designates at each moment,
// nothing is ever created in either.
TEST(LinuxDirs, AnExchangedDirectoryIsNeverWrittenInto) {
  if (Status("command -v setpriv >/dev/null && test -x /usr/bin/python3") != 0) GTEST_SKIP() << "no setpriv or python3";
  Dir d;
  ASSERT_EQ(chmod(d.str().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "user").c_str(), 0755), 0);
  ASSERT_EQ(chown((d / "user").c_str(), kNobody, kNobody), 0);
  const std::string script =
      "import ctypes, os, sys, time\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "a, b = sys.argv[1].encode(), sys.argv[2].encode()\n"
      "os.mkdir(a); os.mkdir(b)\n"
      "open(sys.argv[3], 'w').close()\n"
      "end = time.monotonic() + 30\n"
      "while time.monotonic() < end:\n"
      "    libc.renameat2(-100, a, -100, b, 2)\n";
  WriteText(d / "swap.py", script);
  const std::string ready = d / "user/ready";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", (d / "swap.py").c_str(),
           (d / "user/download").c_str(), (d / "user/mine").c_str(), ready.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready)) << "the swapping user did not start";
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    auto [t, terr] = temp(d / "user/download", "ks-os-metrics.tmp-");
    auto [l, lerr] = OpenLockfile(d / "user/download/lock");
    refused += !t && !l;
    if (t) t->Close();
    if (l) l->Close();
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(refused, 200);
  std::vector<std::string> planted;
  for (const auto& e : fs::recursive_directory_iterator(d / "user")) planted.push_back(e.path().string());
  EXPECT_EQ(planted.size(), 3u) << "only the user's two directories and their ready file";
}

// The path names a regular file of that mode (a link in its place was replaced, not followed).
void ExpectRegularFileOfMode(const std::string& path, mode_t mode) {
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(st.st_mode & 07777, mode) << path;
}

TEST(LinuxOwned, OnlyOwnRegularFilesInPrivateDirectories) {
  Dir d;
  WriteText(d / "own", "program");
  chmod((d / "own").c_str(), 0700);
  WriteText(d / "shipped", "program");
  chmod((d / "shipped").c_str(), 0755);
  WriteText(d / "foreign", "program");
  chown((d / "foreign").c_str(), kNobody, kNobody);
  WriteText(d / "open", "program");
  chmod((d / "open").c_str(), 0777);
  fs::create_symlink(d / "own", d / "link");
  mkfifo((d / "fifo").c_str(), 0600);
  mkdir((d / "user").c_str(), 0755);
  WriteText(d / "user/own", "program");
  chown((d / "user").c_str(), kNobody, kNobody);
  struct Case {
    std::string name, refusal;
  } cases[] = {
      {"own", ""},
      {"shipped", ""},
      {"foreign", "file " + d / "foreign" + " is owned by uid 65534, not by uid 0"},
      {"open", "file " + d / "open" + " is writable by group or others (mode 0777)"},
      {"link", "open " + d / "link" + ": too many levels of symbolic links"},
      {"fifo", d / "fifo" + " is not a regular file (prw-------)"},
      {"user/own", "directory " + d / "user" + " is owned by uid 65534, not by uid 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [f, err] = OpenOwned(d / c.name);
    EXPECT_EQ(err ? err.message() : "", c.refusal);
    if (f) f->Close();
  }
  EXPECT_TRUE(OpenOwned(d / "missing").err.Is(ErrNotExist));
}

// Only a backup judged not to be the program's own is refused (a link, another user's file, one
// that others may write to), and nothing is changed through it; every other failure (the mode
// that cannot be set on an immutable file, a rename the system turns down) is the system's error,
// not a refusal: the step can be tried again, with both files as they were. The backup of a
// file refused so moves nothing either.
TEST(LinuxOwned, OnlyAFileNotItsOwnIsRefused) {
  struct Case {
    const char* name;
    std::function<bool(const Dir& d)> make;  // the backup at d/"prog.exe.bak"; false: not here
    std::string error;                       // "" once made: restored
    bool refused;
  };
  const auto own = [](const Dir& d) {
    WriteText(d / "prog.exe.bak", "release one");
    return chmod((d / "prog.exe.bak").c_str(), 0600) == 0;
  };
  const Case cases[] = {
      {"own", own, "", false},
      {"a link to a file outside",
       [](const Dir& d) {
         fs::create_symlink(d / "outside", d / "prog.exe.bak");
         return true;
       },
       "open {bak}: too many levels of symbolic links", true},
      {"another user's",
       [&](const Dir& d) { return own(d) && chown((d / "prog.exe.bak").c_str(), kNobody, kNobody) == 0; },
       "file {bak} is owned by uid 65534, not by uid 0", true},
      {"writable by others", [&](const Dir& d) { return own(d) && chmod((d / "prog.exe.bak").c_str(), 0666) == 0; },
       "file {bak} is writable by group or others (mode 0666)", true},
      {"immutable", [&](const Dir& d) { return own(d) && testing::SetImmutable(d / "prog.exe.bak", true); },
       "chmod {bak}: operation not permitted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    WriteText(d / "outside", "precious");
    chmod((d / "outside").c_str(), 0644);
    WriteText(d / "prog.exe", "release two");
    chmod((d / "prog.exe").c_str(), 0700);
    if (!c.make(d)) {
      std::cout << "skipped: " << c.name << ": not made on this file system\n";
      continue;
    }
    const std::string bak = d / "prog.exe.bak";
    std::string want = c.error;
    if (const size_t at = want.find("{bak}"); at != std::string::npos) want.replace(at, 5, bak);
    if (c.refused) want = "refusing " + bak + ": " + want;
    const core::Error err = RestoreFile(bak, d / "prog.exe", 0700);
    EXPECT_EQ(err ? err.message() : "", want);
    EXPECT_EQ(err.Is(ErrRefusedFile), c.refused);
    EXPECT_EQ(ReadText(d / "prog.exe"), err ? "release two" : "release one");
    EXPECT_EQ(fs::exists(fs::symlink_status(bak)), static_cast<bool>(err));
    struct stat st;
    ASSERT_EQ(stat((d / "outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "nothing changed through the link";
    EXPECT_EQ(ReadText(d / "outside"), "precious");
    if (c.refused) {
      // The same file where the installed one lies: its backup moves nothing either.
      fs::remove(d / "prog.exe");
      fs::rename(bak, d / "prog.exe");
      const core::Error backup = BackUpFile(d / "prog.exe", bak, 0600).err;
      EXPECT_TRUE(backup.Is(ErrRefusedFile)) << backup.message();
      EXPECT_TRUE(fs::exists(fs::symlink_status(d / "prog.exe")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(bak)));
    }
    testing::SetImmutable(bak, false);
  }
}

TEST(LinuxOwned, InstallCopiesTheOpenFileNeverThroughALink) {
  Dir d;
  mkdir((d / "bin").c_str(), 0755);
  WriteText(d / "verified", "the verified release");
  auto [src, err] = OpenOwned(d / "verified");
  ASSERT_FALSE(err) << err.message();
  // The name is given another file once it was opened: the open one is what gets installed.
  WriteText(d / "other", "something else");
  ASSERT_FALSE(RenameFile(d / "other", d / "verified"));
  WriteText(d / "victim", "precious");
  fs::create_symlink(d / "victim", d / "bin/prog.exe");
  ASSERT_FALSE(InstallFile(*src, d / "bin/prog.exe", 0700));
  EXPECT_EQ(ReadText(d / "bin/prog.exe"), "the verified release");
  EXPECT_EQ(ReadText(d / "victim"), "precious") << "the link was replaced, not written through";
  ExpectRegularFileOfMode(d / "bin/prog.exe", 0700);
  // Into a directory another user can write: nothing.
  chmod((d / "bin").c_str(), 0777);
  EXPECT_EQ(InstallFile(*src, d / "bin/again.exe", 0700).message(),
            "directory " + d / "bin" + " is writable by group or others (mode 0777)");
  EXPECT_FALSE(fs::exists(d / "bin/again.exe"));
  src->Close();
}

TEST(LinuxOwned, DurableWriteReplacesALinkAndRefusesAForeignDirectory) {
  Dir d;
  mkdir((d / "bin").c_str(), 0755);
  WriteText(d / "victim", "precious");
  fs::create_symlink(d / "victim", d / "bin/update.record");
  ASSERT_FALSE(WriteFileDurably(d / "bin/update.record", "record\n", 0600));
  EXPECT_EQ(ReadText(d / "victim"), "precious") << "the link was replaced, not written through";
  ExpectRegularFileOfMode(d / "bin/update.record", 0600);
  chmod((d / "bin").c_str(), 0777);
  EXPECT_EQ(WriteFileDurably(d / "bin/update.record", "other\n", 0600).message(),
            "directory " + d / "bin" + " is writable by group or others (mode 0777)");
  EXPECT_EQ(ReadText(d / "bin/update.record"), "record\n");
}

TEST(LinuxOps, ChecksumsEqualTheSystemTools) {
  Dir d;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 251);
  WriteText(d / "data", bytes);
  WriteText(d / "empty", "");
  for (const std::string name : {"data", "empty"}) {
    core::Hasher md5(core::Hasher::Kind::kMd5), sha1(core::Hasher::Kind::kSha1);
    auto [m, merr] = SumFile(d / name, md5);
    auto [s, serr] = SumFile(d / name, sha1);
    ASSERT_FALSE(merr || serr);
    EXPECT_EQ(core::HexEncode(m.data(), m.size()), Output("md5sum " + d / name).substr(0, 32)) << name;
    EXPECT_EQ(core::HexEncode(s.data(), s.size()), Output("sha1sum " + d / name).substr(0, 40)) << name;
  }
  core::Hasher h(core::Hasher::Kind::kMd5);
  auto [none, err] = SumFile(d / "missing", h);
  EXPECT_TRUE(err);
  EXPECT_TRUE(none.empty());
}

TEST(LinuxOps, CopyReplacesWholeOrNotAtAll) {
  Dir d;
  WriteText(d / "src", "short");
  chmod((d / "src").c_str(), 0750);
  WriteText(d / "dst", "a much longer installed file");
  ASSERT_FALSE(CopyFile(d / "src", d / "dst"));
  EXPECT_EQ(ReadText(d / "dst"), "short");
  struct stat st;
  stat((d / "dst").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // A running program's file is replaced, not rewritten: the old inode keeps its bytes.
  WriteText(d / "installed", "old program");
  const int held = open((d / "installed").c_str(), O_RDONLY);
  ASSERT_FALSE(CopyFile(d / "src", d / "installed"));
  char buf[32] = {};
  EXPECT_EQ(pread(held, buf, sizeof buf - 1, 0), 11);
  EXPECT_STREQ(buf, "old program");
  close(held);

  // A read that fails midway (a regular file that cannot be read) leaves the target as it was.
  WriteText(d / "keep", "installed");
  const core::Error err = CopyFile("/proc/self/mem", d / "keep");
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadText(d / "keep"), "installed");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.str())) ++entries;
  EXPECT_EQ(entries, 4u) << "no temporary file is left behind";

  // Not regular files: refused with their mode, without waiting on a pipe, nothing created.
  mkfifo((d / "fifo").c_str(), 0600);
  fs::create_directory(d / "dir");
  chmod((d / "dir").c_str(), 0777);
  EXPECT_EQ(CopyFile(d / "fifo", d / "t1").message(), "unable to copy non-regular file (prw-------)");
  EXPECT_EQ(CopyFile(d / "dir", d / "t2").message(), "unable to copy non-regular file (drwxrwxrwx)");
  EXPECT_FALSE(fs::exists(d / "t1") || fs::exists(d / "t2"));
}

TEST(LinuxOps, MoveAcrossFileSystemsCopiesAndRemoves) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm on this machine";
  Dir shm("/dev/shm");
  Dir disk(fs::current_path());
  struct stat a, b;
  ASSERT_EQ(stat(shm.str().c_str(), &a), 0);
  ASSERT_EQ(stat(disk.str().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the working directory share a file system";
  WriteText(shm / "prog", "program bytes");
  chmod((shm / "prog").c_str(), 0751);
  const core::Error plain = RenameFile(shm / "prog", disk / "prog");
  ASSERT_TRUE(plain.Is(ErrCrossDevice)) << plain.message();
  ASSERT_FALSE(MoveFile(shm / "prog", disk / "prog"));
  EXPECT_EQ(ReadText(disk / "prog"), "program bytes");
  ASSERT_EQ(stat((disk / "prog").c_str(), &b), 0);
  EXPECT_EQ(b.st_mode & 0777, 0751u);
  EXPECT_FALSE(fs::exists(shm / "prog"));
  // Other rename failures come back unchanged and copy nothing.
  const core::Error missing = MoveFile(disk / "none", disk / "none2");
  EXPECT_TRUE(missing.Is(ErrNotExist)) << missing.message();
  EXPECT_EQ(missing.message().rfind("rename ", 0), 0u) << missing.message();
  EXPECT_FALSE(fs::exists(disk / "none2"));
}

}  // namespace
}  // namespace ks::provider::file
