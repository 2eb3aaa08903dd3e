/*
 * Overwrites TZ first, because tzset reads the zone from it.
 */
#include <cstdlib>
#include <ctime>

#include "log/tz.h"

namespace ks::log::testing {

void SetTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

}  // namespace ks::log::testing
