// The delays of a supervised process's kill.
#pragma once

#include <chrono>

#include "core/duration.h"

namespace ks::supervisor::process {

// How long a terminate request is given before the forced kill.
inline constexpr core::Duration kKillDelay = std::chrono::seconds(6);
// How often a process that is not a child is polled while it is being killed, unless
// FindProcessFunc is given another interval.
inline constexpr core::Duration kDefaultPollInterval = std::chrono::milliseconds(20);

}  // namespace ks::supervisor::process
