/*
 * Runs the rotating log writer on real files: each test opens one in a directory of its own,
 * writes through Put and compares names and contents. A write that would take the file past
 * MaxSize first renames it to a backup named after the minute, numbered .1, .2 and so on when that
 * minute has one, and then backups beyond MaxBackups are removed. The fake clock drives both the
 * names and the once-a-second check of the path, so no test has to sleep.
 */
#include "log/logfile/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/clock.h"
#include "log/os.h"

namespace ks::log::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2018-05-02 05:03:07 UTC: backups of this minute are named F.20180502.0503.
core::Time TestTime() {
  using namespace std::chrono;
  return sys_days{year{2018} / 5 / 2} + 5h + 3min + 7s;
}

// A fresh directory for the log, a clock at the test time.
class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() : clock_(TestTime()), scoped_(clock_) {
    dir_ = fs::temp_directory_path() / ("ks-logfile-test-" + std::to_string(ks::log::os::Pid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "ks-steward.log").string();
  }
  // The writers are locals of the tests and already gone, so none of them holds a file open here.
  ~LogFileTest() override { fs::remove_all(dir_); }

  std::unique_ptr<LogFileWriter> Open(Options opts) {
    auto [w, err] = New(file_, opts);
    EXPECT_FALSE(err) << err.message();
    // A structured binding is not moved from implicitly, and a unique_ptr cannot be copied.
    return std::move(w);
  }
  // Returns nothing because the ASSERT macros need a void function.
  static void Put(LogFileWriter& w, const std::string& data) {
    auto [n, err] = w.Write(data);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(n, data.size());
  }
  // The names in the directory.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order; sorted, the names can be compared with
    // ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Content(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Touch(const std::string& name, const std::string& content = "") const {
    // The temporary stream closes at the end of the statement, so the content is in the file on
    // return.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  core::FakeClock clock_;
  core::ScopedClock scoped_;
  fs::path dir_;
  std::string file_;
};

// A MaxSize of 0 means no limit, so nothing rotates and MaxBackups has nothing to act on.
TEST_F(LogFileTest, WithoutALimitTheFileJustGrows) {
  auto w = Open({.MaxSize = 0, .MaxBackups = 1});
  for (int i = 0; i < 3; i++) Put(*w, std::string(1000, 'x'));
  EXPECT_THAT(Names(), ElementsAre("ks-steward.log"));
  EXPECT_EQ(Content("ks-steward.log").size(), 3000u);
}

TEST_F(LogFileTest, RotatesOnlyWhenTheWriteWouldPassTheLimit) {
  auto w = Open({.MaxSize = 100});
  Put(*w, std::string(90, 'a'));
  Put(*w, std::string(10, 'b'));  // 100: still within
  EXPECT_THAT(Names(), ElementsAre("ks-steward.log"));
  Put(*w, "c");  // 101
  EXPECT_THAT(Names(), ElementsAre("ks-steward.log", "ks-steward.log.20180502.0503"));
  EXPECT_EQ(Content("ks-steward.log.20180502.0503"), std::string(90, 'a') + std::string(10, 'b'));
  EXPECT_EQ(Content("ks-steward.log"), "c");
}

// 150 bytes pass the limit even in an empty file, so that file becomes an empty backup, and the
// write is not split to fit. The next byte would make 151 and rotates again within the same
// minute, hence .1.
TEST_F(LogFileTest, AWriteLargerThanTheLimitRotatesTheEmptyFileAndIsWrittenWhole) {
  auto w = Open({.MaxSize = 100});
  Put(*w, std::string(150, 'a'));
  EXPECT_EQ(Content("ks-steward.log.20180502.0503"), "");
  EXPECT_EQ(Content("ks-steward.log"), std::string(150, 'a'));
  Put(*w, "b");
  EXPECT_EQ(Content("ks-steward.log.20180502.0503.1"), std::string(150, 'a'));
  EXPECT_EQ(Content("ks-steward.log"), "b");
}

TEST_F(LogFileTest, RotationsInOneMinuteCountUpAcrossRestarts) {
  auto w = Open({.MaxSize = 1});
  // "0" fits, and each later write pushes out the one before: 0503 gets "0", .1 gets "1" and .2
  // gets "2". After the minute has passed, "4" sends "3" to 0504.
  for (const char* data : {"0", "1", "2", "3"}) Put(*w, data);
  clock_.Advance(1min);
  Put(*w, "4");
  // Closes the first writer before another opens the same file.
  w.reset();
  auto restarted = Open({.MaxSize = 1});
  Put(*restarted, "5");  // the file holds "4": the count of the newest backup goes on
  EXPECT_THAT(Names(), ElementsAre("ks-steward.log", "ks-steward.log.20180502.0503", "ks-steward.log.20180502.0503.1",
                                   "ks-steward.log.20180502.0503.2", "ks-steward.log.20180502.0504",
                                   "ks-steward.log.20180502.0504.1"));
  EXPECT_EQ(Content("ks-steward.log.20180502.0503"), "0");
  EXPECT_EQ(Content("ks-steward.log.20180502.0503.2"), "2");
  EXPECT_EQ(Content("ks-steward.log.20180502.0504.1"), "4");
}

TEST_F(LogFileTest, AClockSetBackNeverReplacesABackup) {
  auto w = Open({.MaxSize = 1});
  Put(*w, "0");
  Put(*w, "1");  // ...0503 holds "0"
  clock_.Advance(1min);
  Put(*w, "2");  // ...0504 holds "1"
  core::FakeClock back(TestTime());
  // Takes over from the fixture's clock until the end of the test.
  core::ScopedClock set_back(back);
  Put(*w, "3");  // ...0503 again: taken, so ...0503.1
  EXPECT_EQ(Content("ks-steward.log.20180502.0503"), "0");
  EXPECT_EQ(Content("ks-steward.log.20180502.0504"), "1");
  EXPECT_EQ(Content("ks-steward.log.20180502.0503.1"), "2");
  EXPECT_EQ(Content("ks-steward.log"), "3");
}

TEST_F(LogFileTest, PruningKeepsTheNewestAndLeavesOtherFilesAlone) {
  const std::vector<std::string> backups = {"ks-steward.log.20180501.1200", "ks-steward.log.20180501.1200.1",
                                            "ks-steward.log.20180501.1300", "ks-steward.log.20180502.0000",
                                            "ks-steward.log.20180502.0000.2"};
  // Each misses the pattern of a backup in one way: no time, an index that is no number, a date
  // one digit short, another base name. Pruning must not touch them.
  const std::vector<std::string> others = {"ks-steward.log.old", "ks-steward.log.20180501.1200.x",
                                           "ks-steward.log.2018050.11200", "other.log.20180501.1200"};
  // The backup made by this rotation counts too: a limit of 3 leaves room for two old ones, a
  // limit of 1 for none, and 0 turns pruning off.
  struct Case {
    int max_backups;
    std::vector<std::string> kept;  // of the backups above
  } cases[] = {
      {3, {"ks-steward.log.20180502.0000", "ks-steward.log.20180502.0000.2"}},
      {1, {}},
      {0, backups},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_backups);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    for (const std::string& name : backups) Touch(name);
    for (const std::string& name : others) Touch(name);
    auto w = Open({.MaxSize = 1, .MaxBackups = c.max_backups});
    // Two bytes against a limit of 1, so this single write rotates the empty file and sets off the
    // pruning.
    Put(*w, "xy");
    std::vector<std::string> want = c.kept;
    want.insert(want.end(), others.begin(), others.end());
    want.push_back("ks-steward.log");
    want.push_back("ks-steward.log.20180502.0503");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(), want);
  }
}

// The index is compared as a number, so 10 comes before 2, and a name without one counts as index
// 0. The .old file is not listed.
TEST_F(LogFileTest, BackupsAreListedNewestFirst) {
  for (const char* name : {"ks-steward.log.20180501.1200", "ks-steward.log.20180501.1200.10",
                           "ks-steward.log.20180501.1200.2", "ks-steward.log.20180502.0000",
                           "ks-steward.log.20180501.1200.1", "ks-steward.log.old"}) {
    Touch(name);
  }
  auto w = Open({});
  std::vector<std::string> order;
  for (const BackupInfo& b : w->backups()) order.push_back(b.ts + "/" + std::to_string(b.index));
  EXPECT_THAT(order, ElementsAre("20180502.0000/0", "20180501.1200/10", "20180501.1200/2", "20180501.1200/1",
                                 "20180501.1200/0"));
}

// The path is checked once a second at most: within the second the writer goes on in its file.
TEST_F(LogFileTest, AFileMovedAwayIsRecreatedAtTheNextCheck) {
  auto w = Open({});
  Put(*w, "a");
  fs::rename(file_, dir_ / "moved.log");
  // Still in the same second, so this goes into the file now called moved.log.
  Put(*w, "b");
  clock_.Advance(1s);
  Put(*w, "c");
  EXPECT_EQ(Content("ks-steward.log"), "c");
  EXPECT_EQ(Content("moved.log"), "ab");
}

// Another file made under the name is not the writer's: it writes there from the next check on.
TEST_F(LogFileTest, AFileReplacedUnderItsNameIsTakenUpAtTheNextCheck) {
  auto w = Open({.MaxSize = 8});
  Put(*w, "aaaa");
  fs::rename(file_, dir_ / "moved.log");
  Touch("ks-steward.log", "123456");
  clock_.Advance(1s);
  // The file found has 6 bytes, and 6 + 2 = 8 is just within the limit.
  Put(*w, "bb");
  EXPECT_EQ(Content("ks-steward.log"), "123456bb");
  Put(*w, "c");  // the size came with the file: 9 bytes would pass the limit
  EXPECT_THAT(Names(), ElementsAre("ks-steward.log", "ks-steward.log.20180502.0503", "moved.log"));
  EXPECT_EQ(Content("ks-steward.log"), "c");
}

TEST_F(LogFileTest, AFileRemovedIsRecreated) {
  auto w = Open({});
  Put(*w, "a");
  fs::remove(file_);
  if (fs::exists(file_)) {
    GTEST_SKIP() << "this system keeps the name of a removed file until its last handle closes and does not "
                    "report the deletion on the handle, so the writer cannot see it";
  }
  clock_.Advance(1s);
  Put(*w, "b");
  EXPECT_EQ(Content("ks-steward.log"), "b");
}

TEST_F(LogFileTest, AFailedRenameKeepsTheFileAndRotatesAgainLater) {
  std::vector<std::string> renames;
  // Stands in for the rename until the end of the test and notes each name tried.
  core::Hook<core::Error(const std::string&, const std::string&)>::Override fail(
      renameFunc, [&](const std::string&, const std::string& to) {
        renames.push_back(fs::path(to).filename().string());
        return core::Error::New("rename refused");
      });
  auto w = Open({.MaxSize = 2});
  Put(*w, "ab");
  // The third byte asks for a rotation; the rename fails, yet the write succeeds and goes into the
  // old file. The next write tries again under the next index, although the first name was never
  // taken.
  Put(*w, "c");
  Put(*w, "d");
  EXPECT_THAT(renames, ElementsAre("ks-steward.log.20180502.0503", "ks-steward.log.20180502.0503.1"));
  EXPECT_EQ(Content("ks-steward.log"), "abcd");
}

TEST_F(LogFileTest, NewFailsWhenTheFileCannotBeOpened) {
  std::string path = (dir_ / "missing" / "ks-steward.log").string();
  auto [w, err] = New(path, {});
  EXPECT_EQ(w, nullptr);
  ASSERT_TRUE(err);
  // rfind from position 0 gives 0 only when the message begins with this text.
  EXPECT_EQ(err.message().rfind("open " + path + ": ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace ks::log::logfile
