/*
 * Converts a time to local calendar fields, undoing tm's 1900 year offset and zero-based month.
 */
#include <ctime>

#include "core/clock.h"

namespace ks::core {

LocalTm ToLocal(Time t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &s);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace ks::core
