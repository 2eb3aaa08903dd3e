// The instance manager's restart pauses.
#pragma once

#include <array>
#include <chrono>

#include "core/duration.h"

namespace ks::supervisor::instance {

// The pause before the next start, by the number of quick restarts so far (an agent that ended
// less than kQuickRun after its start); from the last entry on, every pause is the last entry.
// Changed only by tests and benchmarks, before any manager runs.
extern std::array<core::Duration, 10> restartBackoff;

// An agent that ran this long is started again at once and its count of quick restarts is reset.
inline constexpr core::Duration kQuickRun = std::chrono::seconds(120);
// A pause is slept in steps of at most this length, so that Unmanage ends a manager soon.
inline constexpr core::Duration kBackoffStep = std::chrono::seconds(10);
// The pause after the lock file could not be opened or locked, the first time; it grows with the
// restart back-off while the failure lasts, up to kLockRetryMost.
inline constexpr core::Duration kLockRetry = std::chrono::seconds(1);
inline constexpr core::Duration kLockRetryMost = std::chrono::seconds(5);
// How often a lock file that another open holds is tried again (real time).
inline constexpr core::Duration kLockAttempt = std::chrono::milliseconds(200);

}  // namespace ks::supervisor::instance
