#include "provider/file/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/fmt.h"
#include "provider/file/support.h"

namespace ks::provider::file {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A fresh directory under the system's temporary directory, removed afterwards.
std::shared_ptr<File> MustOpenLockfile(const std::string& name) {
  auto [f, err] = OpenLockfile(name);
  EXPECT_FALSE(err) << err.message();
  return f;
}

// Names are joined with this platform's separator, once; on Windows a drive alone takes none.
TEST(JoinPath, OneSeparatorOfThisPlatform) {
#ifdef _WIN32
  const char* const cases[][3] = {{"C:\\x", "n", "C:\\x\\n"},
                                  {"\\\\?\\C:\\x", "n", "\\\\?\\C:\\x\\n"},
                                  {"C:\\x\\", "n", "C:\\x\\n"},
                                  {"C:/x/", "n", "C:/x/n"},
                                  {"C:", "n", "C:n"},
                                  {"", "n", "n"}};
#else
  const char* const cases[][3] = {{"/x", "n", "/x/n"}, {"/x/", "n", "/x/n"}, {"/x:", "n", "/x:/n"}, {"", "n", "n"}};
#endif
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c[0], c[1]), c[2]) << c[0];
}

TEST(OpenFile, LockfileCreatesDirectoriesAndKeepsContents) {
  TempDir d;
  const std::string name = d / "a/b/lock";
  auto f = MustOpenLockfile(name);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name(), name);
  EXPECT_TRUE(fs::is_directory(d / "a/b"));
  f->Close();

  WriteText(name, "keep");
  auto g = MustOpenLockfile(name);
  ASSERT_TRUE(g);
  g->Close();
  EXPECT_EQ(ReadText(name), "keep");
}

// 0400 is read-only on every platform (on Windows the read-only attribute); the file still
// opens again, locks and can be removed, and an existing file keeps its mode when opened with one.
TEST(OpenFile, LockfileIsCreatedReadOnly) {
  TempDir d;
  const std::string name = d / "lock";
  auto f = MustOpenLockfile(name);
  ASSERT_TRUE(f);
  auto [info, err] = f->Stat();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.mode & 0222, 0u) << std::oct << info.mode;
  EXPECT_NE(info.mode & 0400, 0u) << std::oct << info.mode;
  auto again = MustOpenLockfile(name);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->TryLock()) << "a read-only open can hold the lock";
  again->Close();
  f->Close();
  EXPECT_FALSE(RemoveFile(name));
  EXPECT_FALSE(fs::exists(name));

  const std::string plain = d / "plain";
  WriteText(plain, "x");
  auto [g, gerr] = OsOpenFile(plain, kOWronly | kOCreate | kOTrunc, 0444);
  ASSERT_FALSE(gerr) << gerr.message();
  auto [ginfo, gserr] = g->Stat();
  EXPECT_NE(ginfo.mode & 0200, 0u) << std::oct << ginfo.mode;
  EXPECT_EQ(ginfo.size, 0);
  g->Close();
  auto [h, herr] = OsOpenFile(d / "fresh", kOWronly | kOCreate | kOTrunc, 0444);
  ASSERT_FALSE(herr) << herr.message();
  EXPECT_FALSE(h->Write("y", 1).err) << "the creating open may write";
  auto [hinfo, hserr] = h->Stat();
  EXPECT_EQ(hinfo.mode & 0222, 0u) << std::oct << hinfo.mode;
  h->Close();
  EXPECT_FALSE(RemoveFile(d / "fresh"));
}

TEST(OpenFile, OpenOfMissingFileFailsAndMakesNothing) {
  TempDir d;
  const std::string name = d / "missing/file";
  auto [f, err] = Open(name);
  EXPECT_FALSE(f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("error opening " + name + ": ", 0), 0u) << err.message();
  EXPECT_FALSE(fs::exists(d / "missing"));
}

TEST(OpenFile, DirectoryOpensAndListsItsNames) {
  TempDir d;
  for (const char* n : {"x", "y", "z"}) WriteText(d / n, "");
  auto [dir, err] = Open(d.path().string());
  ASSERT_FALSE(err) << err.message();
  auto [first, e1] = dir->Readdirnames(2);
  EXPECT_FALSE(e1);
  EXPECT_EQ(first.size(), 2u);
  auto [rest, e2] = dir->Readdirnames(0);
  EXPECT_FALSE(e2);
  EXPECT_EQ(rest.size(), 1u);
  auto [none, e3] = dir->Readdirnames(5);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(e3.Is(ErrEOF));
  dir->Close();
}

TEST(OsOpenFile, EmptyNameIsAMissingFile) {
  auto [f, err] = OsOpenFile("", kORdonly, 0);
  EXPECT_FALSE(f);
  EXPECT_TRUE(err.Is(ErrNotExist)) << err.message();
}

TEST(OsOpenFile, CreateTruncateEmptiesAndStaysShared) {
  TempDir d;
  const std::string name = d / "shared";
  WriteText(name, "old contents");
  auto [f, err] = OsOpenFile(name, kORdwr | kOCreate | kOTrunc, 0644);
  ASSERT_FALSE(err) << err.message();
  auto [info, serr] = f->Stat();
  ASSERT_FALSE(serr);
  EXPECT_EQ(info.size, 0);
  for (int flag : {kORdonly, kOWronly, kORdwr}) {
    auto [g, gerr] = OsOpenFile(name, flag, 0);
    EXPECT_FALSE(gerr) << flag << ": " << gerr.message();
    if (g) g->Close();
  }
  EXPECT_FALSE(RenameFile(name, d / "renamed")) << "renaming an open file";
  EXPECT_FALSE(RemoveFile(d / "renamed")) << "removing an open file";
  f->Close();
}

TEST(Locks, TryLockConflictsBetweenTwoOpensOfOneProcess) {
  TempDir d;
  const std::string name = d / "lock";
  auto a = MustOpenLockfile(name);
  auto b = MustOpenLockfile(name);
  ASSERT_FALSE(a->TryLock());
  const core::Error err = b->TryLock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Cannot lock file");
  a->Close();
  EXPECT_FALSE(b->TryLock());
  EXPECT_FALSE(b->Unlock());
  auto c = MustOpenLockfile(name);
  EXPECT_FALSE(c->TryLock());
}

TEST(Locks, LockWithCallbackOnDirectoryIsRefused) {
  TempDir d;
  auto [dir, err] = Open(d.path().string());
  ASSERT_FALSE(err);
  bool called = false;
  EXPECT_EQ(dir->Lock([&] { called = true; return core::Error(); }, 10), ErrNotRegular);
  EXPECT_FALSE(called);
  EXPECT_EQ(ErrNotRegular.message(), "only regular files supported");
}

TEST(Locks, LockGrantedBeforeAnyTickNeverCallsBack) {
  TempDir d;
  auto f = MustOpenLockfile(d / "lock");
  std::atomic<int> calls{0};
  EXPECT_FALSE(f->Lock([&] { ++calls; return core::Error(); }, 0));
  EXPECT_EQ(calls.load(), 0);
}

// A holder with the lock and a waiter blocked in Lock on its own thread, with a callback that
// counts its calls and answers `answer`; started once the waiter has set up its watcher.
struct Contended {
  TempDir d;
  std::string name = d / "lock";
  std::shared_ptr<File> holder, waiter;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false}, locking{false};
  core::Error result;
  std::thread thread;
  explicit Contended(core::Error answer) {
    holder = MustOpenLockfile(name);
    EXPECT_FALSE(holder->TryLock());
    waiter = MustOpenLockfile(name);
    thread = std::thread([this, answer] {
      locking = true;
      result = waiter->Lock([this, answer] { ++calls; return answer; }, 10);
      done = true;
    });
    // The waiter reads the open file's identity before the name moves (Wine reports no volume
    // for a handle whose file was renamed): its thread has started (which took over 50 ms under
    // Wine on a loaded machine), and the read is the first thing the wait does.
    while (!locking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 0) << "the name still designates the open file";
  }
  ~Contended() {
    if (thread.joinable()) thread.join();
  }
};

void WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(Locks, ReplacedWhileWaitingGivesFileChangedWithLockHeld) {
  Contended c{core::Error()};
  // Moved aside and made anew (Windows refuses to rename over a file that is open).
  const core::Error renamed = RenameFile(c.name, c.d / "aside");
  ASSERT_FALSE(renamed) << renamed.message();
  WriteText(c.name, "");
  WaitFor([&] { return c.calls.load() > 0; });
  EXPECT_EQ(c.calls.load(), 1);
  EXPECT_FALSE(c.done.load()) << "the lock is still held by the holder";
  c.holder->Close();
  WaitFor([&] { return c.done.load(); });
  ASSERT_TRUE(c.done.load());
  EXPECT_EQ(c.result, ErrFileChanged);
  EXPECT_EQ(c.calls.load(), 1) << "no check after a callback without error";
  // The waiter holds the lock on the old file; the new file under the name is free.
  auto fresh = MustOpenLockfile(c.name);
  EXPECT_FALSE(fresh->TryLock());
}

TEST(Locks, CallbackWithErrorIsCalledPerTickUntilTheNameIsBack) {
  Contended c{core::Error::New("unmanaged")};
  ASSERT_FALSE(RenameFile(c.name, c.d / "aside"));
  WaitFor([&] { return c.calls.load() >= 3; });
  EXPECT_GE(c.calls.load(), 3);
  ASSERT_FALSE(RenameFile(c.d / "aside", c.name));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int settled = c.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c.calls.load(), settled) << "no calls once the name designates the file again";
  c.holder->Close();
  WaitFor([&] { return c.done.load(); });
  EXPECT_EQ(c.result, ErrFileChanged);
}

TEST(Temp, NewFilesWithNineDigitsAndMode0600) {
  TempDir d;
  const std::string dir = d / "downloads/new";
  auto [f, err] = temp(dir, "prog.tmp-");
  ASSERT_FALSE(err) << err.message();
  const std::string base = fs::path(f->Name()).filename().string();
  ASSERT_EQ(base.size(), 9u + 9u) << base;
  EXPECT_EQ(base.substr(0, 9), "prog.tmp-");
  EXPECT_EQ(base.find_first_not_of("0123456789", 9), std::string::npos) << base;
  auto [g, gerr] = temp(dir, "prog.tmp-");
  ASSERT_FALSE(gerr);
  EXPECT_NE(f->Name(), g->Name());
  EXPECT_FALSE(f->Write("abc", 3).err);
  f->Close();
  g->Close();
  EXPECT_EQ(ReadText(f->Name()), "abc");
}

// The durable write replaces the whole target or leaves it as it was, and leaves no file beside it.
TEST(WriteFileDurably, ReplacesTheTargetWholeOrNotAtAll) {
  TempDir d;
  const std::string target = d / "record";
  ASSERT_FALSE(WriteFileDurably(target, "first\n", 0600));
  EXPECT_EQ(ReadText(target), "first\n");
  ASSERT_FALSE(WriteFileDurably(target, "second, longer\n", 0600));
  EXPECT_EQ(ReadText(target), "second, longer\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d / "")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"record"});
  // A directory that is not there: the error, nothing made.
  EXPECT_TRUE(WriteFileDurably(d / "missing/record", "x", 0600));
  EXPECT_FALSE(fs::exists(d / "missing"));
}

// A file with another name (a hard link, perhaps outside the directory) is not the program's to
// change: the backup of one is a copy, which leaves the shared file as it was, and a backup with
// another name is refused, never put in place. A file of one name is moved, as asked; a missing
// one is no refusal.
TEST(OwnFiles, AFileWithOtherNamesIsCopiedOrRefusedNeverChanged) {
  // The names of a file as this platform tells them (the C library's stat gives 1 on Windows).
  const auto links = [](const std::string& name) { return StatName(name).value.links; };
  TempDir d;
  WriteText(d / "outside", "shared bytes");
  fs::permissions(d / "outside", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  const fs::perms shared = fs::status(d / "outside").permissions();
  fs::create_hard_link(d / "outside", d / "prog.exe");
  auto [copied, err] = BackUpFile(d / "prog.exe", d / "prog.exe.bak", 0600);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(copied);
  EXPECT_EQ(ReadText(d / "prog.exe.bak"), "shared bytes");
  EXPECT_EQ(links(d / "prog.exe.bak"), 1u) << "a file of its own";
  EXPECT_EQ(links(d / "outside"), 2u) << "the shared file stays where it was";

  fs::remove(d / "prog.exe.bak");
  fs::create_hard_link(d / "outside", d / "prog.exe.bak");
  const core::Error refused = RestoreFile(d / "prog.exe.bak", d / "target.exe", 0700);
  EXPECT_TRUE(refused.Is(ErrRefusedFile));
  EXPECT_EQ(refused.message(), "refusing " + d / "prog.exe.bak" + ": file " + d / "prog.exe.bak" +
                                   " has 3 names (hard links): a change of it would show under each");
  EXPECT_FALSE(fs::exists(d / "target.exe"));
  EXPECT_EQ(fs::status(d / "outside").permissions(), shared);
  EXPECT_EQ(ReadText(d / "outside"), "shared bytes");

  WriteText(d / "own.exe", "own bytes");
  auto [moved, merr] = BackUpFile(d / "own.exe", d / "own.exe.bak", 0600);
  ASSERT_FALSE(merr) << merr.message();
  EXPECT_FALSE(moved);
  EXPECT_FALSE(fs::exists(d / "own.exe"));
  ASSERT_FALSE(RestoreFile(d / "own.exe.bak", d / "own.exe", 0700));
  EXPECT_EQ(ReadText(d / "own.exe"), "own bytes");
  EXPECT_FALSE(fs::exists(d / "own.exe.bak"));
  for (const core::Error& missing : {RestoreFile(d / "none.bak", d / "none.exe", 0700),
                                     BackUpFile(d / "none.exe", d / "none.exe.bak", 0600).err}) {
    EXPECT_TRUE(missing.Is(ErrNotExist)) << missing.message();
    EXPECT_FALSE(missing.Is(ErrRefusedFile)) << missing.message();
  }
}

TEST(Download, BodyLongerThanItsLimitFailsAndLeavesNothing) {
  TempDir d;
  const std::string dir = d / "dl";
  const int64_t gib = int64_t{1} << 30;
  struct Case {
    const char* name;
    int64_t stated;  // -1: none
    size_t sent;     // bytes the body holds
    int64_t limit;
    std::string want;         // "" for success
    int64_t statedSent = -1;  // the stated length as sent, of a compressed body; -1: none
  } cases[] = {
      {"unstated, over the limit", -1, 100000, 70000, "download body exceeds the limit of 70000 bytes"},
      {"unstated, exactly the limit", -1, 70000, 70000, ""},
      {"longer than stated", 10, 20, gib, "download body exceeds the limit of 10 bytes"},
      {"stated above the limit", 2 * gib, 1, gib, "download body exceeds the limit of 1 GiB"},
      {"stated, within the limit", 20, 20, gib, ""},
      {"compressed, stated above the limit as sent", -1, 1, gib, "download body exceeds the limit of 1 GiB", 2 * gib},
      {"compressed, stated within the limit as sent, longer as read", -1, 20, gib, "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t served = 0;
    HttpGet get = [&](const std::string&, core::Duration) -> core::Result<std::shared_ptr<HttpResponse>> {
      auto r = std::make_shared<HttpResponse>();
      r->status = 200;
      r->contentLength = c.stated;
      r->statedLength = c.statedSent >= 0 ? c.statedSent : c.stated;
      r->body = [&](void* buf, size_t n) -> core::Result<size_t> {
        if (served == c.sent) return {0, ErrEOF};
        size_t k = std::min(n, c.sent - served);
        std::memset(buf, 'x', k);
        served += k;
        return {k, {}};
      };
      return {r, {}};
    };
    int64_t seen = 0;
    auto [got, err] = download("https://example.invalid/p", dir, "p.tmp-", [&](const void*, size_t n) { seen += n; },
                               get, c.limit);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(got.bytes, static_cast<int64_t>(c.sent));
      got.file->Close();
      fs::remove(got.file->Name());
      continue;
    }
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.Is(ErrDownloadTooLarge));
    EXPECT_FALSE(got.file);
    EXPECT_LE(seen, c.limit) << "the sink sees nothing past the limit";
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

// A failure of any kind leaves no temporary file: an error of the request, of the body, and an
// exception out of the body's read (which a caller may recover from and try again).
TEST(Download, EveryFailureRemovesItsTemporaryFile) {
  TempDir d;
  const std::string dir = d / "dl";
  enum class Fault { request, status, body, exception };
  for (Fault fault : {Fault::request, Fault::status, Fault::body, Fault::exception}) {
    SCOPED_TRACE(static_cast<int>(fault));
    HttpGet get = [&](const std::string&, core::Duration) -> core::Result<std::shared_ptr<HttpResponse>> {
      if (fault == Fault::request) return {nullptr, core::Error::New("connection refused")};
      auto r = std::make_shared<HttpResponse>();
      r->status = fault == Fault::status ? 503 : 200;
      r->body = [fault](void* buf, size_t n) -> core::Result<size_t> {
        if (fault == Fault::exception) throw std::length_error("field value too large");
        std::memset(buf, 'x', std::min<size_t>(n, 3));
        return {std::min<size_t>(n, 3), core::Error::New("connection reset")};
      };
      return {r, {}};
    };
    if (fault == Fault::exception) {
      EXPECT_THROW(download("https://example.invalid/p", dir, "p.tmp-", nullptr, get), std::length_error);
    } else {
      EXPECT_TRUE(download("https://example.invalid/p", dir, "p.tmp-", nullptr, get).err);
    }
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
}  // namespace ks::provider::file
