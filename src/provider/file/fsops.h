// The platform's operations on names that the file provider builds on (fsops_posix.cpp,
// fsops_windows.cpp). Errors are PathError / LinkError texts.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "provider/file/platform_file.h"

namespace ks::provider::file::platform {

// Makes dir and every missing directory above it with perm (existing ones are fine).
core::Error MkdirAll(const std::string& dir, uint32_t perm);

// Refuses a directory that someone else could plant files in: one owned by another user than the
// running one or the superuser, or writable by group or others. A symbolic link is judged as
// itself and as its target. Windows: directories are protected by their access lists; nothing is
// refused here.
core::Error CheckPrivateDir(const std::string& dir);

core::Error Remove(const std::string& name);
core::Error Rename(const std::string& from, const std::string& to);
core::Error Chmod(const std::string& name, FileMode mode);

}  // namespace ks::provider::file::platform

namespace ks::provider::file::internal {
// Nine random decimal digits, leading zeros kept: the tail of a temporary file's name.
std::string NineDigits();
}  // namespace ks::provider::file::internal
