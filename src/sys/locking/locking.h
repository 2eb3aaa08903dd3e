// Whole-file locks: an exclusive lock over bytes 0 to 2^32 of a file, held by one open of it.
//
// The lock excludes every other open of the same file, in this process or another, until it is
// released, the open is closed or the process ends. Linux: flock(2), which belongs to the open
// file description (so two opens in one process conflict). Windows: LockFile / LockFileEx over
// the region. The error texts are fixed; the system's own code is not kept.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "provider/file/platform_file.h"

namespace ks::locking {

// The locked region: offset 0, length 4 GiB.
inline constexpr uint64_t kLockOffset = 0;
inline constexpr uint64_t kLockLength = uint64_t{1} << 32;

// "Cannot lock file" at once when another open holds the lock.
core::Error LockFile_NoBlock(provider::file::PlatformFile& f);
// Waits until the lock is granted; "Cannot lock file" when the call fails.
core::Error LockFile_Block(provider::file::PlatformFile& f);
// "Cannot unlock file" when the release fails.
core::Error UnlockFile(provider::file::PlatformFile& f);

extern const core::Error ErrCannotLock;
extern const core::Error ErrCannotUnlock;

}  // namespace ks::locking
