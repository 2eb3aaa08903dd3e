// What the program store trusts: only regular files of the program's own, in directories no one
// else can change, count as installed executables and cached releases.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "provider/download/download.h"
#include "supervisor/program/support.h"

namespace ks::supervisor::program::testing {
namespace {

namespace file = provider::file;

constexpr uid_t kNobody = 65534;

using Trust = StoreTest;

// An executable with the right bytes that is a link, another user's file or writable by others
// is never taken as installed: the record reads no checksum from it, says so, and the release is
// installed again from the cache as a file of the program's own, mode 0700.
TEST_F(Trust, AnExecutableNotOwnedByTheProgramIsInstalledAgain) {
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string refusal;
  } cases[] = {
      {"link", [&] {
         WriteText(dir_ / "elsewhere", v1);
         fs::create_symlink(dir_ / "elsewhere", Exe());
       }, "open " + Exe() + ": too many levels of symbolic links"},
      {"another user's", [&] {
         Install(v1);
         ASSERT_EQ(chown(Exe().c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(chmod(Exe().c_str(), 0777), 0);
       }, "file " + Exe() + " is owned by uid 65534, not by uid 0"},
      {"writable by others", [&] {
         Install(v1);
         ASSERT_EQ(chmod(Exe().c_str(), 0757), 0);
       }, "file " + Exe() + " is writable by group or others (mode 0757)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Exe());
    c.plant();
    std::shared_ptr<program> p;
    {
      LogLines log;
      p = Record();
      EXPECT_TRUE(log.Has("[WARN] refusing installed ks-test-agent: " + c.refusal)) << log.text();
    }
    EXPECT_EQ(p->Sum(), "");
    Cache(v1);
    ASSERT_FALSE(p->SetRelease("1.0.0", sum1, "a/1", nullptr).err);
    struct stat st;
    ASSERT_EQ(lstat(Exe().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadText(Exe()), v1);
    EXPECT_EQ(p->Sum(), sum1);

    // Planted again after the install: refused at the next start's check and put back.
    fs::remove(Exe());
    c.plant();
    Cache(v1);
    LogLines log;
    std::lock_guard<std::mutex> lock(p->mu);
    ASSERT_FALSE(p->checkExe());
    EXPECT_TRUE(log.Has("[WARN] refusing installed ks-test-agent: " + c.refusal)) << log.text();
    ASSERT_EQ(lstat(Exe().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700);
    EXPECT_EQ(ReadText(Exe()), v1);
  }
  EXPECT_EQ(ReadText(dir_ / "elsewhere"), v1) << "the link's target was never written";
}

// An installed executable that shares its file with a name outside (a hard link) is never
// changed through it: the update's backup is a copy, and whether the update is committed or
// rolled back, the outside file keeps its bytes and mode; a backup of an interrupted install that
// shares its file is refused, never given the executable's mode.
TEST_F(Trust, AFileWithOtherNamesIsNeverChangedThroughThem) {
  const std::string outside = (dir_.path() / "outside").string();
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    fs::remove(Exe());
    fs::remove(outside);
    WriteText(outside, v1);
    ASSERT_EQ(chmod(outside.c_str(), 0755), 0);
    fs::create_hard_link(outside, Exe());
    auto p = Record();
    EXPECT_EQ(p->Sum(), sum1);
    Cache(v2);
    auto ctl = std::make_shared<Recorder>();
    ctl->commit = commit;
    LogLines log;
    p->SetRelease("2.0.0", sum2, "a/2", ctl);
    EXPECT_TRUE(log.Has("installed ks-test-agent has other names (hard links): its backup is a copy")) << log.text();
    EXPECT_EQ(ReadText(Exe()), commit ? v2 : v1);
    EXPECT_EQ(fs::hard_link_count(Exe()), 1u);
    EXPECT_EQ(Mode(Exe(), 0700), 0700u);
    EXPECT_EQ(Mode(outside, 0755), 0755u);
    EXPECT_EQ(ReadText(outside), v1);
    EXPECT_FALSE(fs::exists(Exe() + ".bak"));
  }
  fs::remove(Exe());
  ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
  fs::create_hard_link(outside, Exe() + ".bak");
  LogLines log;
  EXPECT_EQ(Record()->Sum(), "");
  EXPECT_TRUE(log.Has("[WARN] not restoring ks-test-agent from the backup of an interrupted install: refusing " + Exe() +
                      ".bak: file " + Exe() + ".bak has 2 names (hard links)"))
      << log.text();
  EXPECT_FALSE(fs::exists(Exe()));
  EXPECT_EQ(Mode(outside, 0644), 0644u);
}

// A link at the cache name, even to a file with the right bytes, is no cached release: the
// release is fetched, and the download replaces the link.
TEST_F(Trust, ALinkAtTheCacheNameIsNotACachedRelease) {
  Install(v1);
  auto p = Record();
  fs::create_directories(cfg_->downloadDir);
  WriteText(dir_ / "planted", v2);
  fs::create_symlink(dir_ / "planted", Cached(sum2));
  int fetches = 0;
  core::Hook<core::Result<file::Downloaded>(const std::string&, const std::string&, const std::string&,
                                            file::ByteSink)>::Override net(
      file::DownloadFile, [&](const std::string&, const std::string&, const std::string&, file::ByteSink) {
        ++fetches;
        return core::Result<file::Downloaded>{{}, core::Error::New("no network in this test")};
      });
  auto [told, err] = p->SetRelease("2.0.0", sum2, "a/2", nullptr);
  EXPECT_EQ(err.message(), "error downloading ks-test-agent: no network in this test");
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(ReadText(Exe()), v1);
}

// An install directory that another user owns or anyone may write is never installed into.
TEST_F(Trust, AnInstallDirectoryOthersCanChangeIsNotUsed) {
  Cache(v2);
  ASSERT_EQ(chmod(cfg_->installDir.c_str(), 0777), 0);
  ASSERT_EQ(chown(cfg_->installDir.c_str(), kNobody, kNobody), 0);
  // What another user left there as the "backup of an interrupted install" is not put back (the
  // mode set on it would have gone to the link's target).
  WriteText(dir_ / "victim", "precious");
  ASSERT_EQ(chmod((dir_ / "victim").c_str(), 0644), 0);
  fs::create_symlink(dir_ / "victim", Exe() + ".bak");
  auto p = Record();
  EXPECT_EQ(Mode(dir_ / "victim", 0644), 0644u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Exe())));
  fs::remove(Exe() + ".bak");
  auto [told, err] = p->SetRelease("2.0.0", sum2, "a/2", nullptr);
  ASSERT_TRUE(err.Is(ErrInstallAborted));
  EXPECT_EQ(err.message(), "error installing ks-test-agent version 2.0.0: directory " + cfg_->installDir +
                               " is owned by uid 65534, not by uid 0");
  EXPECT_TRUE(Entries(cfg_->installDir).empty());
  EXPECT_EQ(p->Sum(), "");
}

// The clean-up at start removes names only in a download directory no one else can change: in
// another user's, the names could lead anywhere by the time they are removed.
TEST_F(Trust, TheCleanUpLeavesADirectoryOthersCanChangeAlone) {
  fs::create_directories(cfg_->downloadDir);
  WriteText(cfg_->downloadDir + "/ks-os-metrics.0a1b2c", "old");
  ASSERT_EQ(chown(cfg_->downloadDir.c_str(), kNobody, kNobody), 0);
  CleanupDownloadDir(*cfg_, {"ks-os-metrics"});
  EXPECT_EQ(Entries(cfg_->downloadDir), std::vector<std::string>{"ks-os-metrics.0a1b2c"});
  ASSERT_EQ(chown(cfg_->downloadDir.c_str(), 0, 0), 0);
  CleanupDownloadDir(*cfg_, {"ks-os-metrics"});
  EXPECT_TRUE(Entries(cfg_->downloadDir).empty());
}

}  // namespace
}  // namespace ks::supervisor::program::testing
