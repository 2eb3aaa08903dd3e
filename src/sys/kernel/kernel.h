// The operating system's release, whether it is supported, and the fork lock.
//
// The fork lock is one process-wide mutex (not re-entrant) that brackets every file open of the
// file provider. A process start is not made under it: the start itself gives the child its three
// standard files alone (every other descriptor closed in the child on Linux, the list of handles
// to inherit on Windows), so no handle opened at the same moment can pass to it, and a start that
// hangs holds up no open. It is real from the start: SetRelease only records the release, since
// swapping lock operations while other threads hold the lock would pair a lock with another
// lock's unlock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ks::kernel {

// The dotted components of a release, trailing zero components dropped (6.1.7600.0 is 6.1.7600;
// a release of only zeros, or one that does not parse, is the empty version).
class version {
 public:
  version() = default;
  explicit version(std::vector<uint64_t> parts);

  // Component by component over the shorter length; a proper prefix is older. Equal is not older.
  bool OlderThan(const version& other) const;
  // The components in decimal joined by "."; "" for the empty version.
  std::string String() const;
  const std::vector<uint64_t>& parts() const { return parts_; }
  bool operator==(const version&) const = default;

 private:
  std::vector<uint64_t> parts_;
};

// The leading run of digits and dots, dots at its end removed, split at ".", each piece an
// unsigned 64-bit decimal; any empty or too large piece gives the empty version.
version newVersion(std::string_view text);

// Records the release and whether it is supported. Called once by start-up with the host's
// release text, whatever it holds.
void SetRelease(std::string_view release);

// The recorded release; empty before SetRelease.
version Release();
// Whether the recorded release is not older than the oldest one this program supports; false
// before SetRelease.
bool Supported();
// The oldest supported release of this platform: 6.1.7600 on Windows, 3.10 on Linux.
version MinimumRelease();

// Has the C library's allocator keep one heap for all threads rather than one per thread
// (Linux; nothing on Windows, whose process heap is one already), so that the pages an idle
// thread once used are not kept apart for it. Called by main before any other thread starts.
void ShareOneHeap();

void ForkLock();
void ForkUnlock();

// Holds the fork lock for a scope.
class ForkGuard {
 public:
  ForkGuard() { ForkLock(); }
  ~ForkGuard() { ForkUnlock(); }
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;
};

namespace platform {
// The text of the oldest supported release (kernel_windows.cpp, kernel_linux.cpp).
extern const char* const kMinimumRelease;
}  // namespace platform

}  // namespace ks::kernel
