// Durations: nanoseconds in 64 bits, as Go's time.Duration, with Go's compact text form.
//
//   FormatDuration(10s) == "10s", 60s -> "1m0s", 90s -> "1m30s", 1h -> "1h0m0s",
//   1.5ms -> "1.5ms", 350us -> "350µs" (U+00B5), 0 -> "0s", -2s -> "-2s"
//
// ParseDuration takes Go's notation: a sequence of decimal numbers with optional fraction, each
// with a unit (ns, us, µs, μs, ms, s, m, h), an optional sign in front; "0" alone is allowed. Its
// errors are Go's: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ks::core {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);
Result<Duration> ParseDuration(std::string_view s);

// Seconds with fraction, as Go's Duration.Seconds().
inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace ks::core
