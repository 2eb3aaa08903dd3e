/*
 * Windows counterpart: _putenv_s must come first, because _tzset reads TZ.
 */
#include <cstdlib>
#include <ctime>

#include "log/tz.h"

namespace ks::log::testing {

void SetTimeZone(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}

}  // namespace ks::log::testing
