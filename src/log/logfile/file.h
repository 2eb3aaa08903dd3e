// The operating-system side of the log file: the open file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ks::log::logfile::os {

// A file descriptor or a handle.
using Handle = intptr_t;

// Opens path for writing only, appending, creating it with the permission bits 0640 when missing.
// A link at path is refused, not followed, and so is anything but a regular file ("open <path>:
// not a regular file"). The handle is not inherited by child processes. Errors read "open <path>:
// <reason>".
core::Result<Handle> OpenAppend(const std::string& path);

// Writes all of data (less on an error, with the count written).
core::Result<size_t> WriteAll(Handle h, std::string_view data, const std::string& path);

core::Error Close(Handle h, const std::string& path);

// The size of the open file in bytes.
core::Result<int64_t> Size(Handle h);

// Whether path no longer names the open file: it was removed or moved away (and perhaps another
// file made under its name), or is being deleted.
bool Replaced(Handle h, const std::string& path);

// Whether the open file has been deleted while its name may still show (Windows keeps the name of
// a file deleted by another program until its last handle closes).
bool DeletePending(Handle h);

// The process's standard error.
Handle Stderr();

}  // namespace ks::log::logfile::os
