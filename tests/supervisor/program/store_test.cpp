// The program store without a network: installs from the cache, commit and rollback, refusals,
// upgrades off, repair, clean-up and names. Downloads from a real server are in download_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "core/clock.h"
#include "core/strings.h"
#include "provider/download/download.h"
#include "supervisor/program/support.h"

namespace ks::supervisor::program::testing {
namespace {

namespace file = provider::file;

// Counts the downloads asked for; each fails.
class NoNetwork {
 public:
  // The override lasts as long as this object, so a test declares it before the calls it wants
  // kept off the network. The lambda captures this to reach count, so the object must not move.
  // count is declared before override_, hence it is built before the first download can be counted
  // and destroyed after the override.
  NoNetwork()
      : override_(file::DownloadFile, [this](const std::string&, const std::string&, const std::string&, file::ByteSink) {
          ++count;
          return core::Result<file::Downloaded>{{}, core::Error::New("no network in this test")};
        }) {}
  std::atomic<int> count{0};

 private:
  core::Hook<core::Result<file::Downloaded>(const std::string&, const std::string&, const std::string&,
                                            file::ByteSink)>::Override override_;
};

using Store = StoreTest;

// A record takes its checksum from the installed file when it is created, while the download path
// stays empty until a release or FixCDNPath sets it. The second Record() sees the same file and
// reads the same checksum, and the one made after the removal gets an empty checksum instead of an
// error.
TEST_F(Store, RecordReadsTheInstalledChecksumAndNamesItsFiles) {
  Install(v1);
  auto p = Record();
  EXPECT_EQ(p->Name(), kName);
  EXPECT_EQ(p->FilePath(), Exe());
  EXPECT_EQ(p->Sum(), sum1);
  EXPECT_EQ(p->CDNPath(), "");
  EXPECT_EQ(Record()->Sum(), sum1);
  fs::remove(Exe());
  EXPECT_EQ(Record()->Sum(), "") << "no readable executable: no checksum";
  // The cache name carries just the first six characters of the checksum, here 012345, so the name
  // alone cannot prove which release a file holds. A checksum shorter than that, such as abc on
  // the next line, is used whole.
  EXPECT_EQ(Cached("0123456789abcdef"), (fs::path(cfg_->downloadDir) / "ks-test-agent.012345").string());
  EXPECT_EQ(localFileName("d", "n", "abc"), (fs::path("d") / "n.abc").string());
}

// When the requested checksum is the installed one, SetRelease reports "required false" and asks
// the controller neither to install nor to commit. It still stores the download path, and both
// directories and the network stay untouched.
TEST_F(Store, TheInstalledChecksumOnlyRecordsTheRelease) {
  Install(v1);
  NoNetwork net;
  auto p = Record();
  auto ctl = std::make_shared<Recorder>();
  auto [told, err] = p->SetRelease("1.0.0", sum1, "a/1.0.0/agent", ctl);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(ctl->calls, std::vector<std::string>{"required false"});
  EXPECT_EQ(p->CDNPath(), "a/1.0.0/agent");
  EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{"ks-test-agent.exe"});
  EXPECT_TRUE(Entries(cfg_->downloadDir).empty());
  EXPECT_EQ(net.count, 0);
}

// One record goes through an update that is committed and then one that is refused at the commit.
// The second half depends on the first: release two is what the rollback has to bring back, in
// content, mode, checksum and download path.
TEST_F(Store, CommitKeepsTheNewReleaseAndRollbackPutsTheOldOneBack) {
  Install(v1);
  Cache(v2);
  Cache(v3);
  auto p = Record();
  auto sub = std::make_shared<Subscriber>();
  p->AddSubscriber(sub);
  // Adding the same subscriber twice must count once, otherwise the update below would tell it
  // twice and told would hold two entries.
  p->AddSubscriber(sub);
  EXPECT_EQ(p->SubscriberCount(), 1);

  LogLines log;
  auto ctl = std::make_shared<Recorder>();
  auto [told, err] = p->SetRelease("2.0.0", sum2, "a/2", ctl);
  ASSERT_FALSE(err) << err.message();
  // The controller is called in a fixed order: whether an install is required, whether to install
  // once the release is at hand, and whether to commit once the file is in place. <nil> stands for
  // a step reached without an error.
  EXPECT_EQ(ctl->calls, (std::vector<std::string>{"required true", "install <nil>", "commit <nil>"}));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(sub->told, 1);
  EXPECT_EQ(ReadText(Exe()), v2);
  EXPECT_EQ(Mode(Exe(), 0700), 0700u);
  EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{"ks-test-agent.exe"}) << "backup removed";
  EXPECT_FALSE(fs::exists(Cached(sum2))) << "moved into the install directory";
  EXPECT_EQ(p->Sum(), sum2);
  EXPECT_EQ(p->CDNPath(), "a/2");
  EXPECT_TRUE(log.Has("using cached ks-test-agent version 2.0.0"));
  EXPECT_TRUE(log.Has("updated ks-test-agent to 2.0.0 (" + sum2 + ")"));

  ctl = std::make_shared<Recorder>();
  // The refusal comes at the last step, when release three is already in the install directory, so
  // SetRelease has to undo a finished move and not just skip one.
  ctl->commit = false;
  auto [none, rerr] = p->SetRelease("3.0.0", sum3, "a/3", ctl);
  ASSERT_TRUE(rerr);
  EXPECT_TRUE(rerr.Is(ErrInstallAborted));
  EXPECT_EQ(rerr.message(), "aborted");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(sub->told, 1) << "a rollback tells nobody";
  EXPECT_EQ(ReadText(Exe()), v2) << "the previous release, byte for byte";
  EXPECT_EQ(Mode(Exe(), 0700), 0700u);
  EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{"ks-test-agent.exe"});
  EXPECT_EQ(ReadText(Cached(sum3)), v3) << "the new release back in the cache";
  // The mode changes with the place: 0700 for the installed program, 0600 for the file in the
  // cache. A rollback that only moved the file back would leave the cached copy executable.
  EXPECT_EQ(Mode(Cached(sum3), 0600), 0600u);
  EXPECT_EQ(p->Sum(), sum2);
  EXPECT_EQ(p->CDNPath(), "a/2");

  p->RemoveSubscriber(sub);
  // Removing a subscriber that is already gone has no effect; the count stays at zero.
  p->RemoveSubscriber(sub);
  EXPECT_EQ(p->SubscriberCount(), 0);
}

// The process ended between the backup and the move of an install: the next record puts the
// backup back; a backup beside a readable executable (the process ended after the move) goes.
TEST_F(Store, ABackupWithoutItsExecutableIsPutBack) {
  Install(v1);
  fs::rename(Exe(), Exe() + ".bak");
  // The backup loses its execute permission here, so the 0700 expected below shows that the
  // restore sets the mode itself and does not rely on what the backup had.
  fs::permissions(Exe() + ".bak", fs::perms::owner_read | fs::perms::owner_write);
  LogLines log;
  // Creating the record does the repair, before the checksum is read: the result is sum1 and not
  // the empty checksum of a missing executable.
  EXPECT_EQ(Record()->Sum(), sum1);
  EXPECT_EQ(ReadText(Exe()), v1);
  EXPECT_EQ(Mode(Exe(), 0700), 0700u);
  EXPECT_FALSE(fs::exists(Exe() + ".bak"));
  EXPECT_NE(log.text().find("restored ks-test-agent from the backup of an interrupted install"), std::string::npos);

  Install(v2);
  // Now both files exist. The executable wins although the backup is the older release: putting
  // the backup back here would undo an install whose file had already arrived.
  WriteText(Exe() + ".bak", v1);
  EXPECT_EQ(Record()->Sum(), sum2);
  EXPECT_FALSE(fs::exists(Exe() + ".bak"));
  EXPECT_EQ(ReadText(Exe()), v2);
}

// A leftover copy is recognised by its full name: a dot, the program's file name, ".tmp-" and then
// at least one digit with nothing after it. The names in others each miss one part of that, such
// as no digits, a trailing letter, a further extension, no leading dot or another program, and
// have to survive.
TEST_F(Store, ARecordRemovesOnlyItsOwnInterruptedCopies) {
  Install(v1);
  const std::vector<std::string> others{".ks-test-agent.exe.tmp-",        ".ks-test-agent.exe.tmp-12x",
                                        ".ks-test-agent.exe.tmp-12.bak",  "ks-test-agent.exe.tmp-123",
                                        ".ks-test-agentX.exe.tmp-123",    ".ks-other.exe.tmp-123",
                                        "ks-other.exe.bak",               ".ks-test-agent.exe.bak"};
  for (const std::string& f : others) WriteText((fs::path(cfg_->installDir) / f).string(), "x");
  for (const char* f : {".ks-test-agent.exe.tmp-123456789", ".ks-test-agent.exe.tmp-1"}) {
    WriteText((fs::path(cfg_->installDir) / f).string(), "partial");
  }
  LogLines log;
  EXPECT_EQ(Record()->Sum(), sum1);
  std::vector<std::string> want = others;
  want.push_back("ks-test-agent.exe");
  // The expected names are sorted because the whole listing is compared in order, so a wrongly
  // removed file and a wrongly kept one both show up.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(cfg_->installDir), want);
  EXPECT_TRUE(log.Has("removed .ks-test-agent.exe.tmp-123456789, left by an interrupted install of ks-test-agent"));
}

// With a release installed, an install that cannot keep a backup moves nothing: a rollback
// would have nothing to put back.
TEST_F(Store, NoBackupNoInstall) {
  Install(v1);
  Cache(v2);
  auto p = Record();
  // Only a rename to a .bak name fails; other renames are really carried out. The failure is
  // thereby pinned to the backup step, and a move of the new release made in spite of it would
  // succeed and be seen in the checks below.
  core::Hook<core::Error(const std::string&, const std::string&)>::Override noBackup(
      file::RenameFile, [](const std::string& from, const std::string& to) {
        if (fs::path(to).extension() == ".bak") return core::Error::New("permission denied");
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec ? core::Error::New(ec.message()) : core::Error();
      });
  LogLines log;
  auto ctl = std::make_shared<Recorder>();
  auto [told, err] = p->SetRelease("2.0.0", sum2, "a/2", ctl);
  ASSERT_TRUE(err.Is(ErrInstallAborted));
  EXPECT_EQ(err.message(), "backup failed for ks-test-agent: permission denied");
  // The commit step is called even though nothing was moved, and it receives the backup error. A
  // controller that took part in the install step thus learns how the attempt ended.
  EXPECT_EQ(ctl->calls, (std::vector<std::string>{"required true", "install <nil>",
                                                  "commit backup failed for ks-test-agent: permission denied"}));
  EXPECT_TRUE(log.Has("[WARN]"));
  EXPECT_EQ(ReadText(Exe()), v1);
  EXPECT_EQ(Mode(Exe(), 0700), 0700u);
  EXPECT_EQ(ReadText(Cached(sum2)), v2) << "the release stays in the cache";
  EXPECT_EQ(p->Sum(), sum1);
}

// A failed install is held back as a refused download is: not tried again for 10 s, then 20 s,
// ..., each step said once; a committed install ends the hold, another release is tried at once.
TEST_F(Store, AFailedInstallIsHeldBackWithADoublingPause) {
  // The pauses are measured on this fake clock, so the test steps through them exactly and without
  // waiting. It starts at a fixed time and moves only through Advance.
  core::FakeClock clock(core::FromUnixNano(1'700'000'000'000'000'000));
  core::ScopedClock scoped(clock);
  Install(v1);
  Cache(v2);
  Cache(v3);
  auto p = Record();
  bool refuse = true;
  int backups = 0;
  core::Hook<core::Error(const std::string&, const std::string&)>::Override noBackup(
      file::RenameFile, [&](const std::string& from, const std::string& to) {
        if (fs::path(to).extension() == ".bak") {
          // The count goes up before the refusal, so it tells how many installs got as far as the
          // backup. A step that is held back leaves it unchanged.
          ++backups;
          if (refuse) return core::Error::New("permission denied");
        }
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec ? core::Error::New(ec.message()) : core::Error();
      });
  LogLines log;
  // Traced in seconds from the start: the failure at 0 holds release two until 10, so the try at 9
  // has 1 s left. The failure at 10 holds it until 30, so the try at 29 again has 1 s left, and
  // the one at 30 fails for the third time. Release three has no failures yet and is tried at 30
  // without a pause.
  struct Step {
    int advance;  // seconds, first
    const char* version;
    int backups;       // tried in all, after the step
    std::string want;  // the start of SetRelease's error
  } steps[] = {
      {0, "2.0.0", 1, "backup failed for ks-test-agent: permission denied"},
      {9, "2.0.0", 1, "not installing ks-test-agent version 2.0.0 again for 1s: its install failed 1 time(s)"},
      {1, "2.0.0", 2, "backup failed for ks-test-agent: permission denied"},
      {19, "2.0.0", 2, "not installing ks-test-agent version 2.0.0 again for 1s: its install failed 2 time(s)"},
      {1, "2.0.0", 3, "backup failed for ks-test-agent: permission denied"},
      {0, "3.0.0", 4, "backup failed for ks-test-agent: permission denied"},  // another release: at once
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    clock.Advance(std::chrono::seconds(s.advance));
    const std::string& sum = std::string(s.version) == "2.0.0" ? sum2 : sum3;
    auto [told, err] = p->SetRelease(s.version, sum, std::string("a/") + s.version, nullptr);
    EXPECT_EQ(backups, s.backups);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(s.want, 0), 0u) << err.message();
    // Only the expected texts of held steps begin with "not", so this also checks that a real
    // backup failure is never reported as ErrReleaseHeld.
    EXPECT_EQ(err.Is(ErrReleaseHeld), s.want.rfind("not", 0) == 0);
  }
  for (const char* step : {"1 time(s); not installed again for 10s", "2 time(s); not installed again for 20s",
                           "3 time(s); not installed again for 40s"}) {
    const std::string line = std::string("[WARN] install of ks-test-agent version 2.0.0 failed ") + step;
    // Exactly one line for each step: the tries at 9 s and 29 s fall inside a hold and must not
    // repeat the warning.
    EXPECT_EQ(log.Count(line), 1u) << line << "\n" << log.text();
  }
  // Four attempts reached the backup, three for release two and one for release three; the two
  // held tries add nothing.
  EXPECT_EQ(log.Count("[DEBUG] backup failed for ks-test-agent"), 4u) << "once an attempt, at DEBUG: the hold is the WARN";
  EXPECT_EQ(ReadText(Exe()), v1);

  refuse = false;
  // Ten seconds are enough because release three has failed once. Had it inherited the three
  // failures of release two, its pause would be longer than that and this install would still be
  // held.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(p->SetRelease("3.0.0", sum3, "a/3.0.0", nullptr).err);
  EXPECT_EQ(ReadText(Exe()), v3);
}

// With no executable to begin with there is no backup to put back. Rolling back therefore means
// taking the new file out again: it returns to the cache, the install directory is empty and the
// checksum stays blank.
TEST_F(Store, FirstInstallRolledBackLeavesNoExecutable) {
  Cache(v1);
  auto p = Record();
  auto ctl = std::make_shared<Recorder>();
  ctl->commit = false;
  auto [told, err] = p->SetRelease("1.0.0", sum1, "a/1", ctl);
  EXPECT_TRUE(err.Is(ErrInstallAborted));
  EXPECT_TRUE(Entries(cfg_->installDir).empty());
  EXPECT_EQ(ReadText(Cached(sum1)), v1);
  EXPECT_EQ(p->Sum(), "");
}

TEST_F(Store, RefusedInstallChangesNothing) {
  Install(v1);
  Cache(v2);
  NoNetwork net;
  auto p = Record();
  auto ctl = std::make_shared<Recorder>();
  // This controller says no at the install step. The release is already in the cache by then but
  // nothing has been moved, so no commit call follows and there is nothing to roll back.
  ctl->install = false;
  auto [told, err] = p->SetRelease("2.0.0", sum2, "a/2", ctl);
  EXPECT_TRUE(err.Is(ErrInstallAborted));
  EXPECT_EQ(err.message(), "aborted") << "no cause: another program's download failed";
  EXPECT_EQ(ctl->calls, (std::vector<std::string>{"required true", "install <nil>"}));
  EXPECT_EQ(ReadText(Exe()), v1);
  EXPECT_TRUE(fs::exists(Cached(sum2)));

  // A download that failed is the cause, and its text the error's.
  auto [told3, err3] = p->SetRelease("3.0.0", sum3, "a/3", ctl);
  EXPECT_TRUE(err3.Is(ErrInstallAborted));
  EXPECT_EQ(err3.message(), "error downloading ks-test-agent: no network in this test");
  // Release two came from the cache, so the single download counted is the one tried for release
  // three.
  EXPECT_EQ(net.count, 1);

  // The default controller goes ahead only without an error.
  auto [told4, err4] = p->SetRelease("3.0.0", sum3, "a/3", nullptr);
  EXPECT_EQ(err4.message(), "error downloading ks-test-agent: no network in this test");
  EXPECT_EQ(ReadText(Exe()), v1);
  EXPECT_EQ(p->Sum(), sum1);
}

TEST_F(Store, MalformedChecksumsAndDownloadPathsAreRefusedBeforeAnyFetch) {
  Install(v1);
  NoNetwork net;
  auto p = Record();
  // A SHA-1 digest is valid lower-case hexadecimal but has 40 characters, so it shows that the
  // length is checked as well as the alphabet.
  const std::string sha1 = core::Sha1Hex(v2);
  // want is a part of the expected error. With both texts empty the path is what gets reported, so
  // an empty path is checked before the checksum. The escaped rows show that escapes are decoded
  // before the rules apply: %2e%2e counts as ".." and %2F%2F as "//". In the long rows the line
  // feed counts as one character of the 200, which leaves 198 of the 300 letters f after "x" and
  // the line feed.
  struct Case {
    std::string sum, path, want;
  } cases[] = {
      {"", "a/2", "checksum \"\" is not a lower-case hexadecimal digest of 32 characters"},
      {sum2.substr(0, 6), "a/2", "is not a lower-case"},
      {core::ToUpper(sum2), "a/2", "is not a lower-case"},
      {sha1, "a/2", "is not a lower-case hexadecimal digest of 32 characters"},
      {std::string(31, 'a') + "g", "a/2", "is not a lower-case"},
      {"", "", "locate(ks-test-agent 2.0.0) with empty path"},
      {sum2, "https://elsewhere.invalid/agent", "refusing download path \"https://elsewhere.invalid/agent\": it names a scheme"},
      {sum2, "//elsewhere.invalid/agent", "it starts with \"//\""},
      {sum2, "user@elsewhere.invalid/agent", "it holds \"@\""},
      {sum2, "a\\..\\b", "it holds a backslash"},
      {sum2, "a/../../b", "it holds a \"..\" segment"},
      {sum2, "..", "it holds a \"..\" segment"},
      {sum2, "a/%2e%2e/b", "it holds a \"..\" segment"},
      {sum2, "%2F%2Felsewhere.invalid/x", "it starts with \"//\""},
      {sum2, "a/%zz", "bad %-escape"},
      // The API's texts quoted and cut to 200 characters: no line feed or long text in the line.
      {"x\n" + std::string(300, 'f'), "a/2", "checksum \"x\\n" + std::string(198, 'f') + "\" is not"},
      {sum2, "../\n" + std::string(300, 'p'), "refusing download path \"../\\n" + std::string(196, 'p') + "\": it"},
  };
  for (const Case& c : cases) {
    auto ctl = std::make_shared<Recorder>();
    auto [told, err] = p->SetRelease("2.0.0", c.sum, c.path, ctl);
    ASSERT_TRUE(err) << c.sum << " " << c.path;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    // Two calls mean "required" and then "install" with the error; a refused release never gets as
    // far as the commit step.
    ASSERT_EQ(ctl->calls.size(), 2u);
    EXPECT_EQ(ctl->calls[1], "install " + err.message()) << "the controller learns of the refusal";
  }
  EXPECT_EQ(net.count, 0);
  EXPECT_EQ(ReadText(Exe()), v1);
  EXPECT_EQ(p->Sum(), sum1);
}

TEST(ReleaseURL, StaysOnTheDownloadBaseAddress) {
  // A base without a trailing slash is the delicate case, since the path follows it directly.
  // ".evil.invalid/x" would extend the host name to cdn.example.invalid.evil.invalid, "x" would
  // make it cdn.example.invalidx, and ":444/x" would choose another port. "/ks-agent" starts a
  // path and is accepted. "HTTPS:x" shows that a scheme is found in upper case too.
  struct Case {
    std::string base, path, want;  // want: the address, or a part of the error
  } cases[] = {
      {"https://cdn.example.invalid/", "ks/1.0/ks-agent", "https://cdn.example.invalid/ks/1.0/ks-agent"},
      {"https://cdn.example.invalid:8443/base/", "ks-agent?v=1", "https://cdn.example.invalid:8443/base/ks-agent?v=1"},
      {"https://cdn.example.invalid", "/ks-agent", "https://cdn.example.invalid/ks-agent"},
      {"https://cdn.example.invalid", ".evil.invalid/x", "it leaves the download base address"},
      {"https://cdn.example.invalid", ":444/x", "refusing download path \":444/x\""},
      {"https://cdn.example.invalid", "x", "it leaves the download base address"},
      {"http://cdn.example.invalid/", "HTTPS:x", "it names a scheme"},
      {"://bad", "x", "bad download base address"},
  };
  for (const Case& c : cases) {
    auto [url, err] = releaseURL(c.base, c.path);
    if (err) {
      EXPECT_NE(err.message().find(c.want), std::string::npos) << c.base << " + " << c.path << ": " << err.message();
    } else {
      // A row that expects a refusal fails here if releaseURL accepts it, because its want is an
      // error text and not an address.
      EXPECT_EQ(url, c.want) << c.base << " + " << c.path;
    }
  }
}

// With upgrades off SetRelease succeeds without installing: the path of release two is stored
// while the checksum stays that of release one. From then on the two fields describe different
// releases, which the repair below has to take into account.
TEST_F(Store, UpgradesOffRecordsTheReleaseButNeverFetchesIt) {
  Install(v1);
  cfg_->noUpgrades = true;
  NoNetwork net;
  auto p = Record();
  auto ctl = std::make_shared<Recorder>();
  auto [told, err] = p->SetRelease("2.0.0", sum2, "a/2", ctl);
  ASSERT_FALSE(err);
  EXPECT_EQ(ctl->calls, std::vector<std::string>{"required false"});
  EXPECT_EQ(p->Sum(), sum1);
  EXPECT_EQ(p->CDNPath(), "a/2");
  EXPECT_EQ(ReadText(Exe()), v1);

  // checkExe is called with mu held by the caller, here and in the other tests that use it.
  // SetRelease and the getters are called before the lock is taken, and no other method of the
  // record is used while it is held.
  std::lock_guard<std::mutex> lock(p->mu);
  EXPECT_FALSE(p->checkExe()) << "the installed file matches its checksum";
  // Damaged: the recorded path holds release two, which can never repair release one, so it is
  // not fetched (at every start, for ever); only the cache can repair.
  WriteText(Exe(), "damaged");
  // Repeating the call shows that a failed repair does not lead to a download on a later try
  // either.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p->checkExe());
  EXPECT_EQ(net.count, 0);
  Cache(v1);
  ASSERT_FALSE(p->checkExe());
  EXPECT_EQ(ReadText(Exe()), v1);
  EXPECT_EQ(net.count, 0);
}

TEST_F(Store, CheckExeRepairsFromTheCacheWithoutTheNetwork) {
  Install(v2);
  NoNetwork net;
  auto p = Record();
  // The installed file already is release two, so this only gives the record its download path.
  // The last part of the test needs one, as it expects a download to be tried.
  ASSERT_FALSE(p->SetRelease("2.0.0", sum2, "a/2", nullptr).err);
  std::lock_guard<std::mutex> lock(p->mu);
  LogLines log;
  WriteText(Exe(), "damaged");
  Cache(v2);
  ASSERT_FALSE(p->checkExe());
  EXPECT_TRUE(log.Has("[WARN] wrong signature for ks-test-agent: " + core::Md5Hex("damaged")));
  EXPECT_EQ(ReadText(Exe()), v2);
  EXPECT_EQ(Mode(Exe(), 0700), 0700u);
  // The repair uses up the cached file, so the next part has to write its own.
  EXPECT_TRUE(Entries(cfg_->downloadDir).empty());
  EXPECT_EQ(net.count, 0);

  // A cache file with another content is not used: the endpoint is asked.
  fs::remove(Exe());
  // The name is right for release two but the content is not. Since the name holds only part of
  // the checksum, the content must be verified before the file is installed.
  WriteText(Cached(sum2), "stale");
  core::Error err = p->checkExe();
  EXPECT_EQ(err.message(), "error downloading ks-test-agent: no network in this test");
  EXPECT_EQ(net.count, 1);
}

// A start checks the installed file without reading it while the file is the one last found to
// hold the release; any change of the file (its times, a copy renamed over it, bytes of the same
// length written with the old modification time put back) has it read again.
TEST_F(Store, CheckExeReadsTheInstalledFileAgainOnlyWhenItChanged) {
  using namespace std::chrono_literals;
  Install(v1);
  NoNetwork net;
  auto p = Record();
  ASSERT_FALSE(p->SetRelease("1.0.0", sum1, "a/1", nullptr).err);
  std::atomic<int> reads{0};
  // The real function is fetched before the override is in place; fetched inside the lambda, it
  // would be the lambda itself and call itself without end.
  const auto real = file::SumOwnedFile.get();
  core::Hook<core::Result<std::vector<uint8_t>>(const std::string&, core::Hasher&, std::shared_ptr<file::File>*)>::Override
      counted(file::SumOwnedFile, [&](const std::string& path, core::Hasher& h, std::shared_ptr<file::File>* opened) {
        // Only reads of the installed file count, so reading the cached release during a repair
        // does not disturb the numbers.
        if (path == Exe()) ++reads;
        return real(path, h, opened);
      });
  std::lock_guard<std::mutex> lock(p->mu);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(p->checkExe());
  // The first check reads the file and remembers it as good; the other two rely on that.
  EXPECT_EQ(reads.load(), 1);

  const std::string copy = Exe() + ".copy";
  const struct {
    const char* change;
    std::function<void()> apply;
    bool damaged;
  } cases[] = {
      {"modification time", [&] { fs::last_write_time(Exe(), fs::last_write_time(Exe()) + 1s); }, false},
      {"copy renamed over it", [&] { fs::copy_file(Exe(), copy); fs::rename(copy, Exe()); }, false},
      {"same length, time put back",
       [&] {
         const auto t = fs::last_write_time(Exe());
         // The replacement has as many bytes as v1 and gets its old modification time back, so a
         // comparison of size and modification time alone would miss the damage.
         WriteText(Exe(), std::string(v1.size(), 'x'));
         fs::last_write_time(Exe(), t);
       },
       true},
  };
  for (const auto& c : cases) {
    LogLines log;
    // The damaged case needs a source for the repair, as every download fails in this test.
    if (c.damaged) Cache(v1);
    const int before = reads.load();
    c.apply();
    ASSERT_FALSE(p->checkExe()) << c.change;
    EXPECT_EQ(log.Has("wrong signature"), c.damaged) << c.change;
    EXPECT_EQ(ReadText(Exe()), v1) << c.change;
    // A repaired file is read once more at the next start, then no more.
    ASSERT_FALSE(p->checkExe());
    ASSERT_FALSE(p->checkExe());
    // For the damaged case the first check reads the bad bytes and repairs them, the second reads
    // the repaired file and the third reads nothing, which makes 2. An undamaged file is read by
    // the first check only, which makes 1.
    EXPECT_EQ(reads.load() - before, c.damaged ? 2 : 1) << c.change;
  }
  EXPECT_EQ(net.count, 0);
}

TEST_F(Store, AnInstalledFileThatDoesNotMatchIsRolledBack) {
  Install(v1);
  Cache(v2);
  auto p = Record();
  // The copy lands other bytes than those verified in the cache (a full or failing disk).
  auto real = file::InstallFile.get();
  core::Hook<core::Error(file::File&, const std::string&, file::FileMode)>::Override corrupt(
      file::InstallFile, [real](file::File& from, const std::string& to, file::FileMode mode) {
        core::Error err = real(from, to, mode);
        // The bytes are spoiled after the real copy has succeeded and no error is returned, so
        // only a checksum of the installed file can reveal it. Limiting this to .exe targets
        // leaves copies to other names intact.
        if (!err && fs::path(to).extension() == ".exe") WriteText(to, "truncated");
        return err;
      });
  auto [told, err] = p->SetRelease("2.0.0", sum2, "a/2", nullptr);
  ASSERT_TRUE(err.Is(ErrInstallAborted));
  EXPECT_EQ(err.message(),
            "bad signature for installed ks-test-agent: " + core::Md5Hex("truncated") + " wanted: " + sum2);
  EXPECT_EQ(ReadText(Exe()), v1);
  EXPECT_EQ(Entries(cfg_->installDir), std::vector<std::string>{"ks-test-agent.exe"});
  EXPECT_EQ(Entries(cfg_->downloadDir), std::vector<std::string>{fs::path(Cached(sum2)).filename().string()})
      << "the damaged copy does not go to the cache";
  EXPECT_EQ(ReadText(Cached(sum2)), v2) << "the cache keeps the verified release";
  EXPECT_EQ(p->Sum(), sum1);
}

// A file that cannot be read (too many open files) is not taken for a damaged or missing one:
// nothing is downloaded or installed over it, and it is read again later.
TEST_F(Store, AFailedReadIsNotDamage) {
  Install(v1);
  NoNetwork net;
  // The lambda below holds this variable by reference, so assigning another path moves the failure
  // to another file without a new override.
  std::string unreadable = Exe();
  const auto real = file::SumOwnedFile.get();
  core::Hook<core::Result<std::vector<uint8_t>>(const std::string&, core::Hasher&, std::shared_ptr<file::File>*)>::Override
      failing(file::SumOwnedFile,
              [&](const std::string& path, core::Hasher& h,
                  std::shared_ptr<file::File>* opened) -> core::Result<std::vector<uint8_t>> {
                if (path == unreadable) {
                  return {{}, core::Error::Wrap("open " + path + ": too many open files", file::ErrNoResources)};
                }
                return real(path, h, opened);
              });
  auto p = Record();
  // The record's checksum is blank, just as for a missing file. SetRelease must therefore read the
  // file itself and not take the blank for a reason to install.
  EXPECT_EQ(p->Sum(), "");
  auto ctl = std::make_shared<Recorder>();
  auto [told, err] = p->SetRelease("1.0.0", sum1, "a/1", ctl);
  const std::string readErr = "error reading " + Exe() + ": open " + Exe() + ": too many open files";
  EXPECT_EQ(err.message(), readErr);
  EXPECT_EQ(ctl->calls, (std::vector<std::string>{"required true", "install " + readErr}));

  unreadable = "";  // readable again: the installed release is the one asked for
  ctl = std::make_shared<Recorder>();
  EXPECT_FALSE(p->SetRelease("1.0.0", sum1, "a/1", ctl).err);
  // The same record now finds the release in place: the file was read afresh, and the earlier
  // failure left nothing behind that forces an install.
  EXPECT_EQ(ctl->calls, std::vector<std::string>{"required false"});
  EXPECT_EQ(p->Sum(), sum1);

  unreadable = Exe();  // before a start
  std::lock_guard<std::mutex> lock(p->mu);
  EXPECT_EQ(p->checkExe().message(), readErr);
  unreadable = "";
  fs::remove(Exe());
  Cache(v1);
  // The executable is really missing now and the only copy is in the cache but cannot be read.
  // Taking that for a bad cache file would start a download; instead the read error is returned
  // and the cached file is kept for a later try.
  unreadable = Cached(sum1);  // the cache
  EXPECT_EQ(p->checkExe().message(), "error reading " + Cached(sum1) + ": open " + Cached(sum1) + ": too many open files");
  EXPECT_EQ(net.count, 0);
  EXPECT_EQ(ReadText(Cached(sum1)), v1);
}

TEST_F(Store, FixCDNPathSetsOnlyAMissingPath) {
  auto p = Record();
  LogLines log;
  p->FixCDNPath("a/1");
  EXPECT_EQ(p->CDNPath(), "a/1");
  EXPECT_TRUE(log.Has("[DEBUG] set ks-test-agent cdnPath to \"a/1\""));
  // A second path is refused with a warning and the first one stays, so this call can fill a gap
  // but cannot redirect a record that already has a path.
  p->FixCDNPath("a/2");
  EXPECT_EQ(p->CDNPath(), "a/1");
  EXPECT_TRUE(log.Has("[WARN] cdnPath non-blank for ks-test-agent"));
}

TEST_F(Store, CleanupRemovesOnlyTheListedProgramsDownloads) {
  CleanupDownloadDir(*cfg_, {"ks-steward"});  // no directory: nothing happens
  fs::create_directories(cfg_->downloadDir);
  // A file belongs to a listed program when its name is the program's name followed by a dot.
  // "ks-os-metricsX.1a2b3c" has another letter there, ".ks-os-metrics" starts with a dot and
  // "ks-other.abcdef" is not listed, so all three stay. Both a finished download and a temporary
  // one of a listed program go.
  for (const char* n : {"ks-os-metrics.1a2b3c", "ks-os-metrics.tmp-123", "ks-os-metricsX.1a2b3c", ".ks-os-metrics",
                        "notes", "ks-steward.abcdef", "ks-other.abcdef"}) {
    WriteText(cfg_->downloadDir + "/" + n, "x");
  }
  LogLines log;
  CleanupDownloadDir(*cfg_, {"ks-steward", "ks-os-metrics"});
  EXPECT_TRUE(log.Has("cleaning up downloads directory"));
  EXPECT_EQ(Entries(cfg_->downloadDir),
            (std::vector<std::string>{".ks-os-metrics", "ks-os-metricsX.1a2b3c", "ks-other.abcdef", "notes"}));
}

TEST(ExecutableToAgentname, LowerCasesAndDropsTheExtension) {
  EXPECT_EQ(ExecutableToAgentname("KS-MYSQL-QUERY.EXE"), "ks-mysql-query");
  EXPECT_EQ(ExecutableToAgentname("ks-os-metrics"), "ks-os-metrics");
  // Only the extension .exe is dropped, in either case; another one is kept as part of the name. A
  // name that is nothing but the extension becomes empty.
  EXPECT_EQ(ExecutableToAgentname("A.E"), "a.e");
  EXPECT_EQ(ExecutableToAgentname(".exe"), "");
}

}  // namespace
}  // namespace ks::supervisor::program::testing
