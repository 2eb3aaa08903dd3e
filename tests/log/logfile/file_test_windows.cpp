/*
 * Checks that the handle OpenAppend returns on Windows is not passed on to child processes.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "log/logfile/file.h"

namespace ks::log::logfile::os {
namespace {

TEST(OpenAppend, IsNotInherited) {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("ks-file-test-" + std::to_string(GetCurrentProcessId()));
  // A file left by an earlier process with the same id would otherwise be opened again.
  std::filesystem::remove(path);
  auto [h, err] = OpenAppend(path.string());
  ASSERT_FALSE(err) << err.message();
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  EXPECT_FALSE(Close(h, path.string()));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ks::log::logfile::os
