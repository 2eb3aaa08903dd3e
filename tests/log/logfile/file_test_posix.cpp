/*
 * Checks that the descriptor from OpenAppend is closed on exec and that a new file gets mode 0640.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "log/logfile/file.h"

namespace ks::log::logfile::os {
namespace {

TEST(OpenAppend, IsCloseOnExecWithMode0640) {
  std::string path = (std::filesystem::temp_directory_path() / ("ks-file-test-" + std::to_string(getpid()))).string();
  ::unlink(path.c_str());
  // The umask would take bits from the mode, so it is zero just for the open.
  mode_t saved = ::umask(0);
  auto [h, err] = OpenAppend(path);
  ::umask(saved);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(::fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(Close(h, path));
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace ks::log::logfile::os
