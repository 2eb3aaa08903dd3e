// Configuration files as the program takes them: one that another user could have written, or
// that lies where another user could swap it, is refused; one that is not there is no refusal,
// whatever lies above it.
#include "app/config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace ks::app::config {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("ks_config_file_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "open");
    fs::permissions(dir_, fs::perms::owner_all);
    fs::permissions(dir_ / "open", fs::perms::all);  // 0777: anyone may swap what lies in it
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, mode_t mode) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << R"({"log-level": 6})";
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  fs::path dir_;
};

TEST_F(ConfigFile, OnlyOneNoOtherUserCouldHaveWrittenIsTaken) {
  const std::string own = Write("own.conf", 0600), shared = Write("shared.conf", 0666),
                    below = Write("open/below.conf", 0600), dir = dir_.string();
  fs::create_symlink(own, dir_ / "link.conf");
  struct Case {
    std::string name, path;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"the superuser's or the running user's, 0600", own, ""},
      {"writable by others", shared, "file " + shared + " is writable by group or others (mode 0666)"},
      {"in a directory others may write", below,
       "directory " + dir + "/open is writable by group or others (mode 0777)"},
      {"a link at the name", dir + "/link.conf", "open " + dir + "/link.conf: too many levels of symbolic links"},
  };
  if (::geteuid() == 0) {
    const std::string other = Write("other.conf", 0600);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    cases[0] = {"another user's", other, "file " + other + " is owned by uid 65534, not by uid 0"};
    ASSERT_FALSE(ReadConfigFile(own).err);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [contents, err] = ReadConfigFile(c.path);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(contents, R"({"log-level": 6})");
      continue;
    }
    EXPECT_TRUE(err.Is(::ks::config::ErrUntrustedFile)) << err.message();
    EXPECT_EQ(err.message(), "refusing configuration file " + c.path + ": " + c.refusal);
    EXPECT_EQ(contents, "");
  }
}

// What is not there, or holds no file's bytes, is passed over in the default list as before: the
// start goes on without it, even below a directory that is not to be trusted.
TEST_F(ConfigFile, NoFileToTakeIsNoRefusal) {
  fs::create_directories(dir_ / "dir.conf");
  for (const std::string& path : {dir_ / "missing.conf", dir_ / "open/missing.conf", dir_ / "no/such/dir.conf",
                                  dir_ / "dir.conf"}) {
    SCOPED_TRACE(path);
    auto [contents, err] = ReadConfigFile(path);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Is(::ks::config::ErrUntrustedFile)) << err.message();
    EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace ks::app::config
