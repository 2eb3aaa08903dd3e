// The update record: its durable form, and what a start makes of each layout that a process's
// end between two steps of a two-program update leaves.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <set>
#include <tuple>

#include "core/clock.h"
#include "core/strconv.h"
#include "provider/file/file.h"
#include "supervisor/program/support.h"
#include "supervisor/program/update_record.h"

namespace ks::supervisor::program::testing {
namespace {

namespace file = provider::file;

class UpdateRecordTest : public StoreTest {
 protected:
  std::string ExeOf(const std::string& name) const { return (fs::path(cfg_->installDir) / (name + ".exe")).string(); }
  void Put(const std::string& path, const std::string& bytes, fs::perms mode = fs::perms::owner_all) const {
    WriteText(path, bytes);
    fs::permissions(path, mode);
  }
  // What the install directory holds: name -> bytes.
  std::map<std::string, std::string> Layout() const {
    std::map<std::string, std::string> out;
    for (const std::string& f : Entries(cfg_->installDir)) out[f] = ReadText((fs::path(cfg_->installDir) / f).string());
    return out;
  }

  const std::string a1 = "A release one\n", a2 = "A release two\n", b1 = "B release one\n", b2 = "B release two\n";
  const std::vector<std::string> known{"A", "B"};
};

TEST_F(UpdateRecordTest, TheRecordIsWrittenWholeAndReadBackUnderTheDirectorysRules) {
  const UpdateRecord want{false, {{"A", core::Md5Hex(a2)}, {"B", core::Md5Hex(b2)}}};
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, want));
  EXPECT_EQ(Mode(UpdateRecordPath(cfg_->installDir), 0600), 0600u);
  EXPECT_EQ(ReadText(UpdateRecordPath(cfg_->installDir)),
            "ks-steward update record 1\ninstalling\nA " + core::Md5Hex(a2) + "\nB " + core::Md5Hex(b2) + "\n");
  auto [got, err] = ReadUpdateRecord(cfg_->installDir);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, want);
  UpdateRecord committed = want;
  committed.committed = true;
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, committed));
  EXPECT_EQ(ReadUpdateRecord(cfg_->installDir).value, committed);
  EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{"update.record"}) << "no temporary file left";

  for (const char* bad : {"", "ks-steward update record 1\ninstalling", "ks-steward update record 2\ninstalling\n",
                          "ks-steward update record 1\nmaybe\n", "ks-steward update record 1\ninstalling\nA\n",
                          "ks-steward update record 1\ninstalling\n../A x\n"}) {
    Put(UpdateRecordPath(cfg_->installDir), bad, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(ReadUpdateRecord(cfg_->installDir).err) << core::Quote(bad);
  }
  fs::remove(UpdateRecordPath(cfg_->installDir));
  auto [none, nerr] = ReadUpdateRecord(cfg_->installDir);
  EXPECT_FALSE(nerr);
  EXPECT_FALSE(none);
}

// Each layout a kill between two steps of an update of A and B leaves, and what the start makes
// of it: both old, or both new, never one of each.
TEST_F(UpdateRecordTest, AStartFinishesWhatTheEndCutOff) {
  struct Case {
    const char* name;
    bool committed;
    std::map<std::string, std::string> before;  // what the kill left; "" names the record's absence
    std::map<std::string, std::string> after;
    bool kept;  // the record stays
    const char* line;
  };
  const std::vector<Case> cases = {
      {"recorded, nothing moved yet", false, {{"A.exe", a1}, {"B.exe", b1}}, {{"A.exe", a1}, {"B.exe", b1}}, false, ""},
      {"A installed, B's backup made", false, {{"A.exe", a2}, {"A.exe.bak", a1}, {"B.exe.bak", b1}},
       {{"A.exe", a1}, {"B.exe", b1}}, false, "rolled back A to its release before the interrupted update"},
      {"A installed, B untouched", false, {{"A.exe", a2}, {"A.exe.bak", a1}, {"B.exe", b1}},
       {{"A.exe", a1}, {"B.exe", b1}}, false, "rolled back A to its release before the interrupted update"},
      {"both installed, not committed", false, {{"A.exe", a2}, {"A.exe.bak", a1}, {"B.exe", b2}, {"B.exe.bak", b1}},
       {{"A.exe", a1}, {"B.exe", b1}}, false, "rolled back B to its release before the interrupted update"},
      {"B's first release installed, not committed", false, {{"A.exe", a2}, {"A.exe.bak", a1}, {"B.exe", b2}},
       {{"A.exe", a1}}, false, "removed B of the interrupted update"},
      {"committed, no backup removed", true, {{"A.exe", a2}, {"A.exe.bak", a1}, {"B.exe", b2}, {"B.exe.bak", b1}},
       {{"A.exe", a2}, {"B.exe", b2}}, false, "removed the backup of A left by its committed update"},
      {"committed, A's backup removed", true, {{"A.exe", a2}, {"B.exe", b2}, {"B.exe.bak", b1}},
       {{"A.exe", a2}, {"B.exe", b2}}, false, "removed the backup of B left by its committed update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg_->installDir);
    fs::create_directory(cfg_->installDir);
    fs::permissions(cfg_->installDir, fs::perms::owner_all);
    for (const auto& [f, bytes] : c.before) {
      Put((fs::path(cfg_->installDir) / f).string(), bytes,
          f.ends_with(".bak") ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::owner_all);
    }
    ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {c.committed, {{"A", core::Md5Hex(a2)}, {"B", core::Md5Hex(b2)}}}));
    LogLines log;
    FinishedUpdate done = FinishInterruptedUpdate(*cfg_, *factory_, known);
    EXPECT_EQ(Layout(), c.after);
    EXPECT_FALSE(done.backupsLeft);
    if (*c.line) EXPECT_TRUE(log.Has(c.line)) << log.text();
    EXPECT_FALSE(log.Has("interrupted install")) << log.text();
    if (!c.committed) {
      EXPECT_EQ(done.cached, (std::vector<std::string>{localFileName(cfg_->downloadDir, "A", core::Md5Hex(a2)),
                                                       localFileName(cfg_->downloadDir, "B", core::Md5Hex(b2))}));
      EXPECT_EQ(Mode(ExeOf("A"), 0700), 0700u);
    }
    // A start cut off in the middle does the same again.
    EXPECT_FALSE(FinishInterruptedUpdate(*cfg_, *factory_, known).backupsLeft);
    EXPECT_EQ(Layout(), c.after);
  }
}

// A rollback step that fails for another reason than a missing file (the new executable held
// open, a read-only disk) keeps the record, so that the backup is not taken for an interrupted
// install's and the next start puts it back.
TEST_F(UpdateRecordTest, AFailedRollbackKeepsTheRecordForTheNextStart) {
  Put(ExeOf("A"), a2);
  Put(ExeOf("A") + ".bak", a1, fs::perms::owner_read | fs::perms::owner_write);
  Put(ExeOf("B"), b2);
  Put(ExeOf("B") + ".bak", b1, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {{"A", core::Md5Hex(a2)}, {"B", core::Md5Hex(b2)}}}));
  {
    const auto rename = file::RenameFile.get();
    core::Hook<core::Error(const std::string&, const std::string&)>::Override held{
        file::RenameFile, [&](const std::string& from, const std::string& to) -> core::Error {
          if (to == ExeOf("A")) return core::Error::New("rename: the file is in use");
          return rename(from, to);
        }};
    LogLines log;
    FinishInterruptedUpdate(*cfg_, *factory_, known);
    EXPECT_TRUE(log.Has("[WARN] unable to roll A back from the interrupted update: rename: the file is in use"))
        << log.text();
    EXPECT_EQ(Layout(), (std::map<std::string, std::string>{{"A.exe", a2}, {"A.exe.bak", a1}, {"B.exe", b1},
                                                            {"update.record", ReadText(UpdateRecordPath(cfg_->installDir))}}));
    EXPECT_TRUE(NamedByUpdateRecord(cfg_->installDir, "A"));
  }
  FinishInterruptedUpdate(*cfg_, *factory_, known);
  EXPECT_EQ(Layout(), (std::map<std::string, std::string>{{"A.exe", a1}, {"B.exe", b1}}));
}

// A rollback that cannot be done at start (the executable mounted over: the rename is refused)
// keeps the update: while its programs are at a mixed set none of them has a release to run; the
// failed step is tried again between polls with a back-off, said once per try, and once it is done
// the record goes and the program's record holds what lies there.
TEST_F(UpdateRecordTest, AKeptUpdateHoldsItsProgramsAndIsTriedAgainWithABackOff) {
  core::FakeClock clock;
  core::ScopedClock scoped(clock);
  Put(ExeOf("A"), a2);
  Put(ExeOf("A") + ".bak", a1, fs::perms::owner_read | fs::perms::owner_write);
  Put(ExeOf("B"), b1);
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {{"A", core::Md5Hex(a2)}, {"B", core::Md5Hex(b2)}}}));
  const auto rename = file::RenameFile.get();
  bool busy = true;
  core::Hook<core::Error(const std::string&, const std::string&)>::Override held{
      file::RenameFile, [&](const std::string& from, const std::string& to) -> core::Error {
        if (busy && to == ExeOf("A")) return core::Error::New("rename: device or resource busy");
        return rename(from, to);
      }};
  LogLines log;
  const std::string failed = "[WARN] unable to roll A back from the interrupted update: rename: device or resource busy";
  FinishInterruptedUpdate(*cfg_, *factory_, known);
  EXPECT_TRUE(log.Has(failed + " (1 time(s)); its agents do not run at a mixed set of releases meanwhile, tried "
                               "again in 10s"))
      << log.text();
  std::shared_ptr<Program> a = NewProgram("A", factory_, cfg_), b = NewProgram("B", factory_, cfg_);
  EXPECT_EQ(a->Sum(), "");
  EXPECT_EQ(b->Sum(), "");
  EXPECT_TRUE(KeptInterruptedUpdate(cfg_->installDir));
  clock.Advance(std::chrono::seconds(9));
  RetryInterruptedUpdate(*cfg_, *factory_);
  EXPECT_EQ(log.Count(failed), 1u) << "held back";
  clock.Advance(std::chrono::seconds(1));
  RetryInterruptedUpdate(*cfg_, *factory_);
  EXPECT_TRUE(log.Has(failed + " (2 time(s)); its agents do not run at a mixed set of releases meanwhile, tried "
                               "again in 20s"))
      << log.text();
  EXPECT_TRUE(fs::exists(UpdateRecordPath(cfg_->installDir)));
  busy = false;
  clock.Advance(std::chrono::seconds(20));
  RetryInterruptedUpdate(*cfg_, *factory_);
  EXPECT_EQ(log.Count(failed), 2u);
  EXPECT_TRUE(log.Has("rolled back A to its release before the interrupted update"));
  EXPECT_TRUE(log.Has("finished the rollback of the interrupted update"));
  EXPECT_EQ(Layout(), (std::map<std::string, std::string>{{"A.exe", a1}, {"B.exe", b1}}));
  EXPECT_EQ(Mode(ExeOf("A"), 0700), 0700u);
  EXPECT_FALSE(KeptInterruptedUpdate(cfg_->installDir));
  EXPECT_EQ(a->Sum(), core::Md5Hex(a1));
  EXPECT_EQ(b->Sum(), core::Md5Hex(b1));
}

// Only a backup refused as not the program's own is removed (one that shares its file with a name
// outside: that file is never changed), and only once it is gone does the update's release go; a
// backup that cannot be put back for another reason (an immutable one, whose mode cannot be set)
// keeps the record and both files, and is tried again; so does a refused one that cannot be
// removed. Nothing is said to be removed that was not.
TEST_F(UpdateRecordTest, OnlyARefusedBackupIsRemovedAndNeverTheOnlyExecutableWhileTheRecordStays) {
  struct Case {
    const char* name;
    bool shared, immutable;
    std::string failed;  // the WARN of the failed step; "": done
  };
  const std::string bak = ExeOf("A") + ".bak";
  std::vector<Case> cases = {{"shares its file with one outside", true, false, ""}};
#ifdef __linux__
  cases.push_back({"immutable", false, true, "chmod " + bak + ": operation not permitted"});
  cases.push_back({"shares its file, immutable", true, true,
                   "refusing " + bak + ": file " + bak + " has 2 names (hard links): a change of it would show under "
                   "each; unable to remove it: remove " + bak + ": operation not permitted"});
#endif
  const std::string outside = (dir_.path() / "outside").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    core::ScopedClock scoped(clock);
    fs::remove_all(cfg_->installDir);
    fs::create_directory(cfg_->installDir);
    fs::permissions(cfg_->installDir, fs::perms::owner_all);
    fs::remove(outside);
    Put(ExeOf("A"), a2);
    if (c.shared) {
      Put(outside, a1, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      fs::create_hard_link(outside, bak);
    } else {
      Put(bak, a1, fs::perms::owner_read | fs::perms::owner_write);
    }
    Put(ExeOf("B"), b1);
    ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {{"A", core::Md5Hex(a2)}, {"B", core::Md5Hex(b2)}}}));
#ifdef __linux__
    if (c.immutable && !file::testing::SetImmutable(bak, true)) {
      std::cout << "skipped: " << c.name << ": no immutable flag on this file system\n";
      continue;
    }
#endif
    const std::map<std::string, std::string> before = Layout();
    LogLines log;
    FinishInterruptedUpdate(*cfg_, *factory_, known);
    if (c.failed.empty()) {
      EXPECT_TRUE(log.Has("[WARN] not rolling A back from the interrupted update's backup: refusing " + bak + ": file " +
                          bak + " has 2 names (hard links): a change of it would show under each; removed it"))
          << log.text();
      EXPECT_TRUE(log.Has("removed A of the interrupted update"));
      EXPECT_EQ(Layout(), (std::map<std::string, std::string>{{"B.exe", b1}}));
    } else {
      EXPECT_TRUE(log.Has("[WARN] unable to roll A back from the interrupted update: " + c.failed + " (1 time(s))"))
          << log.text();
      EXPECT_FALSE(log.Has("removed")) << log.text();
      EXPECT_EQ(Layout(), before) << "the record and both files stay";
      EXPECT_TRUE(HeldByInterruptedUpdate(cfg_->installDir, "A"));
#ifdef __linux__
      // Healed once the flag goes: the next try puts the backup back, or removes the refused one.
      file::testing::SetImmutable(bak, false);
#endif
      clock.Advance(std::chrono::seconds(10));
      RetryInterruptedUpdate(*cfg_, *factory_);
      EXPECT_TRUE(log.Has("finished the rollback of the interrupted update")) << log.text();
      const std::map<std::string, std::string> healed =
          c.shared ? std::map<std::string, std::string>{{"B.exe", b1}}
                   : std::map<std::string, std::string>{{"A.exe", a1}, {"B.exe", b1}};
      EXPECT_EQ(Layout(), healed);
    }
    if (c.shared) {
      EXPECT_EQ(Mode(outside, 0644), 0644u);
      EXPECT_EQ(ReadText(outside), a1);
    }
  }
}

// Whatever becomes of a kept update's record (removed, its lines in another order, made a
// committed one, garbled), the programs stay held and the record is written again, said so; a
// program that has no agents to run is no part of a mixed set.
TEST_F(UpdateRecordTest, AKeptUpdateHoldsWhateverBecomesOfItsRecordAndOnlyOverProgramsInUse) {
  Put(ExeOf("A"), a2);
  Put(ExeOf("A") + ".bak", a1, fs::perms::owner_read | fs::perms::owner_write);
  Put(ExeOf("B"), b1);
  const UpdateRecord record{false, {{"A", core::Md5Hex(a2)}, {"B", core::Md5Hex(b2)}}};
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, record));
  core::Hook<core::Error(const std::string&, const std::string&)>::Override busy{
      file::RenameFile, [](const std::string&, const std::string&) { return core::Error::New("rename: busy"); }};
  LogLines log;
  FinishInterruptedUpdate(*cfg_, *factory_, known);
  std::shared_ptr<Program> a = NewProgram("A", factory_, cfg_), b = NewProgram("B", factory_, cfg_);
  const std::string path = UpdateRecordPath(cfg_->installDir);
  const struct {
    const char* name;
    std::function<void()> edit;
    const char* said;  // "": nothing
  } edits[] = {
      {"removed", [&] { fs::remove(path); }, "the interrupted update's record is gone under this process: written again"},
      {"its lines in another order",
       [&] { ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {record.programs[1], record.programs[0]}})); },
       ""},
      {"made a committed one", [&] { ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {true, record.programs})); },
       "the interrupted update's record was changed under this process: written again"},
      {"garbled", [&] { Put(path, "not a record\n", fs::perms::owner_read | fs::perms::owner_write); },
       "the interrupted update's record cannot be read ("},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    const size_t warnings = log.Count("[WARN]");
    e.edit();
    RetryInterruptedUpdate(*cfg_, *factory_);
    if (*e.said) EXPECT_TRUE(log.Has(e.said)) << log.text();
    EXPECT_EQ(log.Count("[WARN]"), warnings + (*e.said ? 1 : 0)) << log.text();
    EXPECT_FALSE(log.Has("no longer tried again"));
    auto [now, err] = ReadUpdateRecord(cfg_->installDir);
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(now->committed);
    EXPECT_EQ(std::set(now->programs.begin(), now->programs.end()), std::set(record.programs.begin(), record.programs.end()));
    EXPECT_EQ(a->Sum(), "") << "held";
    EXPECT_EQ(b->Sum(), "") << "held";
  }
  // A record that cannot be written again (a directory at its name) is said once while that lasts.
  fs::remove(path);
  fs::create_directory(path);
  RetryInterruptedUpdate(*cfg_, *factory_);
  RetryInterruptedUpdate(*cfg_, *factory_);
  EXPECT_EQ(log.Count(": unable to write it again: "), 2u) << log.text();
  EXPECT_EQ(log.Count("[DEBUG] the interrupted update's record cannot be read ("), 1u) << log.text();
  EXPECT_EQ(a->Sum(), "") << "held";
  fs::remove(path);
  RetryInterruptedUpdate(*cfg_, *factory_);
  EXPECT_TRUE(fs::is_regular_file(path));
  // Only A has agents: nothing can run beside its release; once B has some again, both are held.
  ProgramsInUse(cfg_->installDir, {"A"});
  EXPECT_EQ(a->Sum(), core::Md5Hex(a2));
  ProgramsInUse(cfg_->installDir, {"A", "B"});
  EXPECT_EQ(a->Sum(), "");
  EXPECT_EQ(b->Sum(), "");
}

// A rollback that cannot be done in any program leaves every one at the update's release: a set of
// one release, which is not held (it runs as it is) and is rolled back by the next start.
TEST_F(UpdateRecordTest, ARollbackThatCannotBeDoneAnywhereLeavesASetOfOneRelease) {
  for (const auto& [name, now, before] : {std::tuple{"A", a2, a1}, std::tuple{"B", b2, b1}}) {
    Put(ExeOf(name), now);
    Put(ExeOf(name) + ".bak", before, fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {{"A", core::Md5Hex(a2)}, {"B", core::Md5Hex(b2)}}}));
  LogLines log;
  {
    core::Hook<core::Error(const std::string&, const std::string&)>::Override busy{
        file::RenameFile, [](const std::string&, const std::string&) { return core::Error::New("rename: busy"); }};
    FinishInterruptedUpdate(*cfg_, *factory_, known);
  }
  EXPECT_TRUE(log.Has("[WARN] unable to roll A, B back from the interrupted update: rename: busy; rename: busy; every "
                      "program of it is at its new release, and runs so until the next start rolls it back (no update "
                      "replaces it meanwhile)"))
      << log.text();
  // Kept for the updates to leave alone, neither held nor tried again; its record stays whatever
  // becomes of it.
  ASSERT_TRUE(KeptInterruptedUpdate(cfg_->installDir));
  EXPECT_TRUE(KeptInterruptedUpdate(cfg_->installDir)->oneRelease);
  EXPECT_EQ(NewProgram("A", factory_, cfg_)->Sum(), core::Md5Hex(a2));
  fs::remove(UpdateRecordPath(cfg_->installDir));
  RetryInterruptedUpdate(*cfg_, *factory_);
  EXPECT_EQ(log.Count("unable to roll"), 1u) << log.text();
  EXPECT_TRUE(fs::exists(UpdateRecordPath(cfg_->installDir)));
  FinishInterruptedUpdate(*cfg_, *factory_, known);
  EXPECT_EQ(Layout(), (std::map<std::string, std::string>{{"A.exe", a1}, {"B.exe", b1}}));
}

#ifndef _WIN32
// A backup that is a symbolic link (to a file outside the install directory) is never put in place
// nor has its mode changed through it: refused and said, at the rollback of an interrupted update
// (where the link is removed) and at the restore of an interrupted install (where it stays).
TEST_F(UpdateRecordTest, ABackupThatIsALinkIsRefusedNeverFollowed) {
  const std::string outside = (dir_.path() / "outside").string();
  Put(outside, a1, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  Put(ExeOf("A"), a2);
  fs::create_symlink(outside, ExeOf("A") + ".bak");
  Put(ExeOf("B"), b1);
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {{"A", core::Md5Hex(a2)}, {"B", core::Md5Hex(b2)}}}));
  LogLines log;
  FinishInterruptedUpdate(*cfg_, *factory_, known);
  EXPECT_TRUE(log.Has("[WARN] not rolling A back from the interrupted update's backup: refusing " + ExeOf("A") +
                      ".bak: "))
      << log.text();
  EXPECT_TRUE(log.Has("removed A of the interrupted update"));
  EXPECT_FALSE(log.Has("rolled back A"));
  EXPECT_EQ(Layout(), (std::map<std::string, std::string>{{"B.exe", b1}}));
  EXPECT_EQ(Mode(outside, 0777), 0644u);
  EXPECT_EQ(ReadText(outside), a1);

  fs::create_symlink(outside, ExeOf("A") + ".bak");
  NewProgram("A", factory_, cfg_);
  EXPECT_TRUE(log.Has("[WARN] not restoring A from the backup of an interrupted install: refusing " + ExeOf("A") +
                      ".bak: "))
      << log.text();
  EXPECT_FALSE(fs::exists(ExeOf("A")));
  EXPECT_EQ(Mode(outside, 0777), 0644u);
}
#endif

// What a start drops from a record is said: a program this install does not know, a release no
// file holds; a committed update rolled forward is said in one line.
TEST_F(UpdateRecordTest, WhatARecordNamesInVainIsSaidAndARollForwardToo) {
  Put(ExeOf("A"), a1);
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {{"A", core::Md5Hex(a2)}, {"C", core::Md5Hex(b2)}}}));
  LogLines log;
  FinishInterruptedUpdate(*cfg_, *factory_, known);
  EXPECT_TRUE(log.Has("the interrupted update's record names C, which this install does not know: dropped"));
  // A program whose install had not begun is no mismatch; one whose executable is not its own is.
  EXPECT_FALSE(log.Has("which no file of it holds")) << log.text();
  EXPECT_TRUE(log.Has("[DEBUG] the interrupted update had not installed A")) << log.text();
  EXPECT_FALSE(fs::exists(UpdateRecordPath(cfg_->installDir)));
#ifndef _WIN32
  fs::permissions(ExeOf("A"), fs::perms::all);
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {{"A", core::Md5Hex(a2)}}}));
  FinishInterruptedUpdate(*cfg_, *factory_, known);
  EXPECT_TRUE(log.Has("the interrupted update's record names A " + core::Md5Hex(a2) + ", which no file of it holds (file " +
                      ExeOf("A") + " is writable by group or others (mode 0777)): dropped"))
      << log.text();
#endif
  Put(ExeOf("A"), a2);
  Put(ExeOf("A") + ".bak", a1, fs::perms::owner_read | fs::perms::owner_write);
  Put(ExeOf("B"), b2);
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {true, {{"A", core::Md5Hex(a2)}, {"B", core::Md5Hex(b2)}}}));
  FinishInterruptedUpdate(*cfg_, *factory_, known);
  EXPECT_EQ(log.Count("rolled the committed update forward: A, B keep their new releases"), 1u) << log.text();
  EXPECT_EQ(Layout(), (std::map<std::string, std::string>{{"A.exe", a2}, {"B.exe", b2}}));
}

// A record that names a program this supervisor does not know, or one planted with the wrong
// mode, changes nothing.
TEST_F(UpdateRecordTest, OnlyATrustedRecordOfKnownProgramsIsFollowed) {
  Put(ExeOf("A"), a2);
  Put(ExeOf("A") + ".bak", a1, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {{"A", core::Md5Hex(a2)}}}));
  FinishInterruptedUpdate(*cfg_, *factory_, {"B"});
  EXPECT_EQ(ReadText(ExeOf("A")), a2);
  EXPECT_TRUE(fs::exists(ExeOf("A") + ".bak"));
#ifndef _WIN32
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {false, {{"A", core::Md5Hex(a2)}}}));
  fs::permissions(UpdateRecordPath(cfg_->installDir), fs::perms::all);
  LogLines log;
  FinishInterruptedUpdate(*cfg_, *factory_, known);
  EXPECT_EQ(ReadText(ExeOf("A")), a2);
  EXPECT_TRUE(log.Has("[WARN] ignoring the update record: ")) << log.text();
#endif
}

// The backup of a program that a committed record names is the record's: a program record made
// meanwhile neither puts it back nor calls it an interrupted install's; once the record's clean-up
// removes it, the record goes.
TEST_F(UpdateRecordTest, ACommittedUpdatesBackupIsNotAnInterruptedInstall) {
  Install(v2);
  Put(Exe() + ".bak", v1, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(WriteUpdateRecord(cfg_->installDir, {true, {{kName, sum2}}}));
  LogLines log;
  EXPECT_EQ(Record()->Sum(), sum2);
  EXPECT_TRUE(fs::exists(Exe() + ".bak"));
  EXPECT_FALSE(log.Has("interrupted install")) << log.text();
  EXPECT_TRUE(RemoveCommittedBackups(*cfg_));
  EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{std::string(kName) + ".exe"});
  EXPECT_TRUE(RemoveCommittedBackups(*cfg_)) << "no record: nothing left";
}

}  // namespace
}  // namespace ks::supervisor::program::testing
