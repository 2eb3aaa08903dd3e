// The pid file and the stop event's text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/startup/agent.h"

namespace ks::app {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as "", so a comparison with expected text fails instead of
// throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Pidfile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("ks_pidfile_" + std::to_string(::getpid()));
    // An earlier process with the same pid may have left the directory behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Repeats the name writeCustomPidfile gives its temporary. The two must agree, or the checks
  // that no temporary is left would pass without testing anything.
  std::string Temp(const fs::path& pidfile) { return pidfile.string() + ".tmp." + std::to_string(::getpid()); }
  fs::path dir_;
};

TEST_F(Pidfile, WrittenIntoAMissingDirectoryAndReplacedInOneRename) {
  const fs::path pidfile = dir_ / "run" / "ks-steward.pid";
  // The result is an error that is true on failure, so false means the file was written.
  ASSERT_FALSE(writeCustomPidfile(pidfile.string(), 4242));
  EXPECT_EQ(Read(pidfile), "4242\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The second number is shorter on purpose: written over the old bytes without truncation, the
  // file would read "17\n2\n".
  ASSERT_FALSE(writeCustomPidfile(pidfile.string(), 17));
  EXPECT_EQ(Read(pidfile), "17\n");
  EXPECT_FALSE(fs::exists(Temp(pidfile)));
  // Counts the entries, so a leftover under any other name is noticed too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "run"), fs::directory_iterator()), 1);
}

TEST_F(Pidfile, ALinkPlantedAtTheTemporaryIsNotFollowed) {
  const fs::path pidfile = dir_ / "ks-steward.pid";
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  // Writing through this link would replace "keep" in the victim with the pid.
  fs::create_symlink(victim, Temp(pidfile));
  ASSERT_FALSE(writeCustomPidfile(pidfile.string(), 99));
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_EQ(Read(pidfile), "99\n");
  EXPECT_FALSE(fs::is_symlink(pidfile));
  // symlink_status looks at the link itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Temp(pidfile))));
}

TEST_F(Pidfile, FailuresLeaveNoTemporary) {
  const fs::path blocked = dir_ / "file";
  { std::ofstream(blocked) << "x"; }
  EXPECT_TRUE(writeCustomPidfile((blocked / "ks-steward.pid").string(), 1));  // a file where the directory goes
  const fs::path intoDir = dir_ / "dir.pid";
  fs::create_directories(intoDir / "inside");
  EXPECT_TRUE(writeCustomPidfile(intoDir.string(), 1));  // the rename cannot replace a directory
  EXPECT_FALSE(fs::exists(Temp(intoDir)));
}

// The flag chooses between "ks-steward" and "service" as the first word. A missing reason and an
// empty one both drop the colon and what follows it.
TEST(StopMessage, FlagAndReasonMakeTheText) {
  std::shared_ptr<config::AppOptions> opts = config::Defaults();
  const std::string v = opts->Version();
  EXPECT_EQ(stopMessage(*opts, false, "signal received (interrupt)"),
            "ks-steward " + v + " stopped: signal received (interrupt)");
  EXPECT_EQ(stopMessage(*opts, true, "signal received (terminated)"),
            "service " + v + " stopped: signal received (terminated)");
  EXPECT_EQ(stopMessage(*opts, false, std::nullopt), "ks-steward " + v + " stopped");
  EXPECT_EQ(stopMessage(*opts, true, ""), "service " + v + " stopped");
}

}  // namespace
}  // namespace ks::app
