// Linux: the mount through which a file is reached, as statx tells it.
#pragma once

#include <cstdint>

#include "core/hook.h"

namespace ks::provider::ps::platform {

// The id of the mount through which name under the open directory dir is reached (a file mounted
// over a path is a mount of its own); 0 when the system does not tell it (STATX_MNT_ID came with
// Linux 5.8). Tests replace it to take the way of a kernel without it.
extern core::Hook<uint64_t(int dir, const char* name)> MountID;

}  // namespace ks::provider::ps::platform
