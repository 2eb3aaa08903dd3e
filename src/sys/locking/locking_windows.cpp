// Whole-file locks on Windows through the bindings: LockFile fails at once, LockFileEx with only
// the exclusive flag waits.
#include "sys/locking/locking.h"
#include "w32/w32.h"

namespace ks::locking {

core::Error LockFile_NoBlock(provider::file::PlatformFile& f) {
  return w32::LockFile(f.handle(), kLockOffset, kLockLength) ? core::Error() : ErrCannotLock;
}

core::Error LockFile_Block(provider::file::PlatformFile& f) {
  return w32::LockFileEx(f.handle(), kLockOffset, kLockLength) ? core::Error() : ErrCannotLock;
}

core::Error UnlockFile(provider::file::PlatformFile& f) {
  return w32::UnlockFile(f.handle(), kLockOffset, kLockLength) ? core::Error() : ErrCannotUnlock;
}

}  // namespace ks::locking
