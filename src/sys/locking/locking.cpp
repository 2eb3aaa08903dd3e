/*
 * Defines the two fixed errors that the platform lock functions return.
 */
#include "sys/locking/locking.h"

namespace ks::locking {

const core::Error ErrCannotLock = core::Error::Sentinel("Cannot lock file");
const core::Error ErrCannotUnlock = core::Error::Sentinel("Cannot unlock file");

}  // namespace ks::locking
