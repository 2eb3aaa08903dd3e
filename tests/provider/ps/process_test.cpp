// The process provider with real child processes (this test program started again, child.h).
#include "provider/ps/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "child.h"
#include "core/fmt.h"
#include "core/strings.h"

namespace ks::provider::ps {
namespace {

using namespace ks::provider::ps::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Case is folded, backslashes become slashes, one final .exe goes, and a drive goes only when a
// slash and more text follow it. So C:\Program Files\Db\Server.EXE becomes /program
// files/db/server, while c:/ and d:x/y keep their drive. Only one extension is removed:
// server.exe.exe becomes server.exe.
TEST(NormalizeName, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"C:\\Program Files\\Db\\Server.EXE", "/program files/db/server"},
      {"c:/program files/db/server", "/program files/db/server"},
      {"MYSQLD.EXE", "mysqld"},
      {"mysqld", "mysqld"},
      {"/usr/sbin/mysqld", "/usr/sbin/mysqld"},
      {"c:", "c:"},
      {"c:/", "c:/"},
      {"d:x/y", "d:x/y"},
      {"server.exe.exe", "server.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeName(c.in), c.out) << c.in;
}

TEST(FindProcess, RefusesPidsOfZeroAndBelow) {
  for (int pid : {0, -1}) {
    auto [p, err] = FindProcess(pid);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(err.message(), core::Sprintf("invalid pid %d", pid));
  }
}

TEST(FindProcess, ItselfWithItsExecutable) {
  auto [p, err] = FindProcess(Getpid());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(p->Pid(), Getpid());
  // Compared without case, since Windows may report a file name in another case than the one it
  // was started with.
  EXPECT_EQ(core::ToLower(p->BaseName()), core::ToLower(baseName(SelfExe())));
  ASSERT_FALSE(p->Args().empty());
  EXPECT_EQ(p->Args()[0], p->Name());
  EXPECT_TRUE(p->IsAlive());
  EXPECT_EQ(p->String(), p->Name() + ":" + std::to_string(Getpid()));
}

// Checks the arguments twice: as kept by the object that started the child, and as read back from
// the system by a separate lookup.
TEST(StartProcess, ArgumentsReadBackFromTheRunningChild) {
  // Texts that survive both the Windows command line and its reading back; the exact argv with
  // quotes and tabs is the Linux test's.
  const std::vector<std::string> args{"a b", "", "back\\slash", "--port=3306", "C:\\dir with blank\\"};
  auto child = StartChild("sleep", args);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Args()[0], SelfExe());
  EXPECT_EQ(std::vector<std::string>(child->Args().begin() + 1, child->Args().end()), args);
  EXPECT_EQ(child->Name(), SelfExe());

  // The count is 6, the program and five arguments. The empty one counts as well, so losing it on
  // the way would show.
  auto found = FindStarted(child->Pid(), args.size() + 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(core::ToLower(found->BaseName()), core::ToLower(baseName(SelfExe())));
  // The first argument is expected to equal the found process's own name, not SelfExe(), because
  // the lookup may spell the path differently.
  std::vector<std::string> want{found->Name()};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(found->Args(), want);
}

TEST(StartProcess, EnvironmentAndWorkingDirectory) {
  TempDir d;
  const std::string out = d / "report";
  std::vector<std::string> extra{"A=1", "B=x y", "EMPTY="};
  std::vector<std::string> argv{SelfExe()};
  ProcAttr attr{d.path().string(), ChildEnv("report", extra), {nullptr, CreateOutput(out)}};
  // Fills slot 0, the child's standard input, with a new empty file. Slot 1 takes the report.
  attr.Files[0] = CreateOutput(d / "in");
  auto [p, err] = StartProcess(argv[0], argv, attr);
  ASSERT_FALSE(err) << err.message();
  // The report is read only after the child has ended, so it is complete and needs no polling.
  auto [state, werr] = p->Wait();
  ASSERT_FALSE(werr) << werr.message();
  EXPECT_TRUE(state->Success()) << state->String();

  std::vector<std::string> lines = core::Split(core::TrimSpace(ReadAll(out)), "\n");
  for (std::string& l : lines) {
    // Windows writes text output with \r\n and ReadAll does not translate it, so the \r would
    // spoil the comparisons below.
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  ASSERT_FALSE(lines.empty());
  // Asks whether both paths are the same directory, as a temporary path can have several
  // spellings, for example through a link.
  EXPECT_TRUE(std::filesystem::equivalent(lines[0], d.path())) << lines[0];
  std::vector<std::string> env(lines.begin() + 1, lines.end());
  std::vector<std::string> want = ChildEnv("report", extra)->Strings();
  // Checks only that each wanted variable is present, so one added by the system does not fail the
  // test.
  for (const std::string& w : want) EXPECT_NE(std::find(env.begin(), env.end(), w), env.end()) << w;
}

TEST(StartProcess, MoreThanThreeFilesStartsNothing) {
  TempDir d;
  auto f = CreateOutput(d / "f");
  // The same file fills all four slots: the limit is on slots, not on different files. The message
  // names Windows on whatever platform this runs.
  auto [p, err] = StartProcess(SelfExe(), {SelfExe()}, ProcAttr{"", ChildEnv("exit:0"), {f, f, f, f}});
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(err.message(), "cannot pass more than 3 fds to a child process in Windows");
}

TEST(StartProcess, MissingProgramIsTheSystemsError) {
  TempDir d;
  // The path lies in a directory just created, so nothing can exist there. Only the presence of an
  // error is checked, because its text is the system's.
  auto [p, err] = StartProcess(d / "missing", {"missing"}, ProcAttr{});
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(err);
}

TEST(Process, ExitStatusAndTheKeptWaitResult) {
  for (int code : {0, 3}) {
    auto child = StartChild("exit:" + std::to_string(code));
    ASSERT_NE(child, nullptr);
    auto [s1, e1] = child->Wait();
    ASSERT_FALSE(e1) << e1.message();
    EXPECT_TRUE(s1->Exited());
    EXPECT_EQ(s1->Success(), code == 0);
    EXPECT_EQ(s1->String(), "exit status " + std::to_string(code));
    // The second call must give the very same state object, since comparing shared pointers
    // compares addresses. A pid can be collected only once, so later calls depend on the kept
    // result.
    auto [s2, e2] = child->Wait();
    EXPECT_EQ(s2, s1);
    EXPECT_EQ(e2, e1);
    EXPECT_FALSE(child->IsAlive());
    // Once the child is collected its pid may go to another process, so a signal now must be
    // refused and not sent.
    EXPECT_TRUE(child->Kill(kSigKill).Is(ErrNoSuchProcess));
  }
}

// Either thread may reach Wait before or after the kill, and the outcome has to be the same. Equal
// pointers show that both got one shared result and neither lost the race with an error.
TEST(Process, ConcurrentWaitsWaitOnce) {
  auto child = StartChild("sleep");
  ASSERT_NE(child, nullptr);
  std::shared_ptr<const ProcessState> a, b;
  std::thread t1([&] { a = child->Wait().value; });
  std::thread t2([&] { b = child->Wait().value; });
  ASSERT_FALSE(child->Kill(kSigKill));
  t1.join();
  t2.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a->Success());
}

TEST(Process, TermAndKillEndItAndOtherSignalsAreRefused) {
  for (Signal sig : {kSigTerm, kSigKill}) {
    auto child = StartChild("sleep");
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->IsAlive());

    // Signal 0 is refused like the rest, so it cannot serve as the usual POSIX probe for a live
    // process; IsAlive does that. The check after the loop shows that no refused signal reached
    // the child.
    for (Signal other : {0, 1, 2, 3, 16}) {
      EXPECT_EQ(child->Kill(other).message(), core::Sprintf("unknown signal %d", other));
    }
    EXPECT_TRUE(child->IsAlive());

    EXPECT_FALSE(child->Kill(sig));
    auto [state, err] = child->Wait();
    ASSERT_FALSE(err) << err.message();
    // Never read as a success, whichever way the platform ends it.
    EXPECT_FALSE(state->Success()) << state->String();
    EXPECT_FALSE(child->IsAlive());
  }
}

// Two objects stand for one process here: child started it, found looked it up by pid. Killing
// through found must work, and found must notice the end although child is the one that collects
// it.
TEST(Process, KillOfAFoundProcessGoesThroughItsOwnHandle) {
  auto child = StartChild("sleep");
  ASSERT_NE(child, nullptr);
  auto [found, err] = FindProcess(child->Pid());
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(found->IsAlive());
  EXPECT_FALSE(found->Kill(kSigKill));
  // Collecting comes first, because on POSIX an ended child keeps its pid until its parent has
  // waited for it.
  child->Wait();
  EXPECT_FALSE(found->IsAlive());
  EXPECT_TRUE(found->Kill(kSigTerm).Is(ErrNoSuchProcess));
  // Gone, although a handle of it is still held.
  const int pid = child->Pid();
  // The pid is copied before this line because child is null afterwards. found stays in scope, so
  // the lookup below runs while an object for the ended process still exists.
  child.reset();
  core::Error gone = FindProcess(pid).err;
  EXPECT_TRUE(gone.Is(ErrNoSuchProcess)) << gone.message();
}

TEST(Process, SumIsKeptPerHashKind) {
  int reads = 0;
  std::vector<std::string> names;
  // Taken before the override goes in, so the counting function can pass calls on without calling
  // itself.
  auto real = file::SumFile.get();
  core::Hook<core::Result<std::vector<uint8_t>>(const std::string&, core::Hasher&)>::Override counting(
      file::SumFile, [&](const std::string& name, core::Hasher& h) {
        ++reads;
        names.push_back(name);
        return real(name, h);
      });
  auto [p, err] = FindProcess(Getpid());
  ASSERT_FALSE(err) << err.message();

  auto md5 = p->Sum(core::Hasher::Kind::kMd5);
  ASSERT_FALSE(md5.err) << md5.err.message();
  // Hashes the file's bytes by another route, so the expected value does not come from the code
  // under test.
  core::Md5Digest direct = core::Md5(ReadAll(p->Name()));
  EXPECT_EQ(md5.value, std::vector<uint8_t>(direct.begin(), direct.end()));
  EXPECT_EQ(p->Sum(core::Hasher::Kind::kMd5).value, md5.value);
  EXPECT_EQ(reads, 1);
  auto sha1 = p->Sum(core::Hasher::Kind::kSha1);
  EXPECT_EQ(core::HexEncode(sha1.value.data(), sha1.value.size()), core::Sha1Hex(ReadAll(p->Name())));
  EXPECT_EQ(p->Sum(core::Hasher::Kind::kMd5).value, md5.value);
  // The reads are MD5, SHA-1 and MD5 again. The repeat of MD5 before SHA-1 cost none, but the one
  // after it did: only the sum of the latest kind is kept.
  EXPECT_EQ(reads, 3);
  EXPECT_THAT(names, ::testing::Each(p->Name()));
}

TEST(Process, FailedSumKeepsNothing) {
  int reads = 0;
  core::Hook<core::Result<std::vector<uint8_t>>(const std::string&, core::Hasher&)>::Override failing(
      file::SumFile, [&](const std::string&, core::Hasher&) {
        ++reads;
        return core::Result<std::vector<uint8_t>>{{}, core::Error::New("read failed")};
      });
  auto [p, err] = FindProcess(Getpid());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(p->Sum(core::Hasher::Kind::kMd5).err.message(), "read failed");
  // An error must not be remembered, so the second call reads again and the count reaches 2.
  EXPECT_EQ(p->Sum(core::Hasher::Kind::kMd5).err.message(), "read failed");
  EXPECT_EQ(reads, 2);
}

TEST(FindProcsByName, FindsTheChildByBaseNameOnly) {
  auto child = StartChild("sleep");
  ASSERT_NE(child, nullptr);
  // Waits until the system shows the child with its one argument, the program, so the searches do
  // not meet it half set up.
  ASSERT_NE(FindStarted(child->Pid(), 1), nullptr);
  const std::string base = baseName(SelfExe());
  // Other processes can match too, this test program among them, so the result is searched for the
  // child's pid and its size is not checked. One matching name in the list is enough.
  auto has = [&](MatchType m, const std::string& name) {
    auto [list, err] = FindProcsByName(m, {"no-such-program", name});
    EXPECT_FALSE(err) << err.message();
    return std::any_of(list.begin(), list.end(), [&](auto& p) { return p->Pid() == child->Pid(); });
  };
  EXPECT_TRUE(has(1, base));
  EXPECT_TRUE(has(0, core::ToUpper(base)));
  // Match type 1 ignores both the case and the .exe ending, so this finds the child even where
  // programs have no extension.
  EXPECT_TRUE(has(1, std::filesystem::path(base).stem().string() + ".EXE"));
  // Match type 3 compares the whole path: the full path finds the child, the base name alone does
  // not.
  EXPECT_TRUE(has(3, SelfExe()));
  EXPECT_FALSE(has(3, base));
  EXPECT_FALSE(has(1, "no-such-program"));
}

// A listing's visit holds one match at a time for reading: what it tells is the process's own,
// and the visit ends when the callback says so.
TEST(ProcessNames, VisitHoldsEachMatchForReading) {
  const std::vector<std::string> args{"--port=3306", "a b"};
  auto first = StartChild("sleep", args), second = StartChild("sleep", args);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both children must show all three arguments before the listing is taken, or a visit could read
  // an incomplete list.
  ASSERT_NE(FindStarted(first->Pid(), args.size() + 1), nullptr);
  ASSERT_NE(FindStarted(second->Pid(), args.size() + 1), nullptr);
  auto [listing, err] = ProcessNames::Take();
  ASSERT_FALSE(err) << err.message();
  const std::vector<std::string> names{"no-such-program", baseName(SelfExe())};

  std::vector<int> mine;
  listing->Visit(1, names, [&](ListedProcess& p) {
    // This program has the same base name as its children and matches as well. Returning true
    // passes over it and lets the visit go on.
    if (p.Pid() != first->Pid() && p.Pid() != second->Pid()) return true;
    mine.push_back(p.Pid());
    EXPECT_EQ(core::ToLower(p.BaseName()), core::ToLower(baseName(SelfExe())));
    std::vector<std::string> want{p.Name()};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(p.Args(), want);
    EXPECT_EQ(p.PPid(), first->PPid());
    return true;
  });
  // Exactly two, so each child is visited once.
  EXPECT_EQ(mine.size(), 2u);

  int visits = 0;
  // The first call raises visits to 1, and 1 < 1 is false, which ends the visit. At least two more
  // matches remain, so a visit that ignored the answer would count higher.
  listing->Visit(1, names, [&](ListedProcess&) { return ++visits < 1; });
  EXPECT_EQ(visits, 1);
  visits = 0;
  // Here the callback would ask to continue, so a count of 0 means it was never called.
  listing->Visit(1, {"no-such-program"}, [&](ListedProcess&) { return ++visits > 0; });
  EXPECT_EQ(visits, 0);
}

TEST(Daemon, StageAndMakeDaemon) {
  EXPECT_EQ(Stage(), 0);
  try {
    MakeDaemon(DaemonAttr{});
    // Reached only if MakeDaemon returns. The handler takes core::Panic alone, so any other
    // exception fails the test as well.
    ADD_FAILURE() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_THAT(p.what(), HasSubstr("POSIX func called on Windows"));
  }
}

}  // namespace
}  // namespace ks::provider::ps
