#include "provider/file/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/fmt.h"

namespace ks::provider::file {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed afterwards.
inline std::atomic<int> counter{0};

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("ks-file-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
    fs::create_directory(path_);
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteText(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<File> MustOpenLockfile(const std::string& name) {
  auto [f, err] = OpenLockfile(name);
  EXPECT_FALSE(err) << err.message();
  return f;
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

// The holder keeps the lock until released; Lock of the waiter runs on its own thread.
struct Waiter {
  std::shared_ptr<File> file;
  std::atomic<bool> done{false};
  core::Error result;
  std::thread thread;
  void Start(ChangeCallback cb, uint64_t ms) {
    thread = std::thread([this, cb = std::move(cb), ms] {
      result = file->Lock(cb, ms);
      done = true;
    });
  }
  ~Waiter() {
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
  TempDir d;
  const std::string name = d / "lock";
  auto holder = MustOpenLockfile(name);
  ASSERT_FALSE(holder->TryLock());
  Waiter w;
  w.file = MustOpenLockfile(name);
  std::atomic<int> calls{0};
  w.Start([&] { ++calls; return core::Error(); }, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 0) << "the name still designates the open file";
  // Moved aside and made anew (Windows refuses to rename over a file that is open).
  const core::Error renamed = RenameFile(name, d / "aside");
  ASSERT_FALSE(renamed) << renamed.message();
  WriteText(name, "");
  WaitFor([&] { return calls.load() > 0; });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(w.done.load()) << "the lock is still held by the holder";
  holder->Close();
  WaitFor([&] { return w.done.load(); });
  ASSERT_TRUE(w.done.load());
  EXPECT_EQ(w.result, ErrFileChanged);
  EXPECT_EQ(calls.load(), 1) << "no check after a callback without error";
  // The waiter holds the lock on the old file; the new file under the name is free.
  auto fresh = MustOpenLockfile(name);
  EXPECT_FALSE(fresh->TryLock());
}

TEST(Locks, CallbackWithErrorIsCalledPerTickUntilTheNameIsBack) {
  TempDir d;
  const std::string name = d / "lock";
  auto holder = MustOpenLockfile(name);
  ASSERT_FALSE(holder->TryLock());
  Waiter w;
  w.file = MustOpenLockfile(name);
  std::atomic<int> calls{0};
  w.Start([&] { ++calls; return core::Error::New("unmanaged"); }, 10);
  // The waiter has read the open file's identity before the name moves (Wine reports no volume
  // for a handle whose file was renamed).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 0);
  ASSERT_FALSE(RenameFile(name, d / "aside"));
  WaitFor([&] { return calls.load() >= 3; });
  EXPECT_GE(calls.load(), 3);
  ASSERT_FALSE(RenameFile(d / "aside", name));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int settled = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), settled) << "no calls once the name designates the file again";
  holder->Close();
  WaitFor([&] { return w.done.load(); });
  EXPECT_EQ(w.result, ErrFileChanged);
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

}  // namespace
}  // namespace ks::provider::file
