// Whole-file locks on Linux: flock(2) on the open file description. The region of the other
// platform is the whole of a lock file, which is what flock covers.
#include <sys/file.h>

#include <cerrno>

#include "sys/locking/locking.h"

namespace ks::locking {

namespace {

core::Error Flock(provider::file::PlatformFile& f, int op, const core::Error& failure) {
  if (f.handle() == provider::file::PlatformFile::kInvalid) return failure;
  for (;;) {
    if (flock(static_cast<int>(f.handle()), op) == 0) return {};
    if (errno != EINTR) return failure;
  }
}

}  // namespace

core::Error LockFile_NoBlock(provider::file::PlatformFile& f) { return Flock(f, LOCK_EX | LOCK_NB, ErrCannotLock); }

core::Error LockFile_Block(provider::file::PlatformFile& f) { return Flock(f, LOCK_EX, ErrCannotLock); }

core::Error UnlockFile(provider::file::PlatformFile& f) { return Flock(f, LOCK_UN, ErrCannotUnlock); }

}  // namespace ks::locking
